#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// AAC configuration bytes (ISO/IEC 14496-3): the AudioSpecificConfig of AAC LC and the LATM
// StreamMuxConfig around it.

// The sampling frequency index of rate: 0 (96000) to 12 (7350), or 15 for any other rate.
int AacSamplingFrequencyIndex(uint32_t sampleRate);

// 2 bytes: object type 2, the rate's index, the channel configuration, three zero flags.
std::vector<uint8_t> MakeAudioSpecificConfig(uint32_t sampleRate, uint32_t channels);

// 6 bytes: StreamMuxConfig of one program and layer around MakeAudioSpecificConfig's bytes.
std::vector<uint8_t> MakeStreamMuxConfig(uint32_t channels, uint32_t sampleRate);

// StreamMuxConfig (audioMuxVersion 0, same time framing, frameLengthType 0, buffer fullness 0xFF,
// no other data, no CRC) around any AudioSpecificConfig: size + 4 bytes.
std::vector<uint8_t> MakeStreamMuxConfigFromAsc(const uint8_t* asc, size_t size);
