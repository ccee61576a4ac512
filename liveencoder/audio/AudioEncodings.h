#pragma once
#include "liveencoder/lib/sdp/SdpKit.h"

#include <cstdint>
#include <vector>

class CAudioProfile;

// What the recorder and the session description need to know of an audio profile's encoder and
// encoding (audioEncoder / audioEncoding, compared without case).

struct AudioMediaInfo {
    uint8_t objectType = 0;       // MP4 object type (0x40 AAC, 0x6B MPEG audio, 0xE3 A-law, 0xE4 u-law)
    bool iod = false;             // may appear in the initial object descriptor
    bool isma = false;            // ISMA compliant
    uint8_t profileLevel = 0;     // MP4 audio profile-level
    std::vector<uint8_t> config;  // AudioSpecificConfig or StreamMuxConfig; empty for the others
};

// The frame type of the encoded frames, and info; 0 (info untouched) for a combination the
// encoders do not know.
uint16_t GetAudioMediaInfo(const CAudioProfile& profile, AudioMediaInfo& info);

// The audio medium's payload format (media "audio", protocol "RTP/AVP", one format with its
// rtpmap, fmtp and attributes); the caller adds port, connection and bandwidth. openRange is
// true for AAC and AMR. False for a combination the encoders do not know.
bool CreateAudioSdpMedia(const CAudioProfile& profile, SdpMedia& media, bool& openRange);

// The bit rate (bit/s) the encoder of the profile sends: for AMR the mode rate its request moves
// to, else the profile's audioBitRateBps.
uint32_t AudioBitRateSent(const CAudioProfile& profile);

// Lower-case hexadecimal of bytes.
std::string HexText(const std::vector<uint8_t>& bytes);
