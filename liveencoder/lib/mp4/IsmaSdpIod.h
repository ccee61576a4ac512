#pragma once
// The ISMA initial object descriptor line of a session description, and the base16/base64 texts
// it is written with.
#include <cstdint>
#include <string>

// Lower-case hex of the bytes, two digits each.
std::string MP4ToBase16(const uint8_t* data, uint32_t length);
// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string MP4ToBase64(const uint8_t* data, uint32_t length);

// The descriptor bytes: an initial object descriptor holding one ES descriptor per medium given
// (a medium is given when its configuration is not null or its profile is not 0xFF).
std::string MP4MakeIsmaIodBytes(uint8_t videoProfile, uint32_t videoBitrate, const uint8_t* videoConfig,
                                uint32_t videoConfigLength, uint8_t audioProfile, uint32_t audioBitrate,
                                const uint8_t* audioConfig, uint32_t audioConfigLength);

// a=mpeg4-iod: "data:application/mpeg4-iod;base64,..." with the descriptor above; empty when a
// configuration is longer than a descriptor can carry.
std::string MP4MakeIsmaSdpIod(uint8_t videoProfile, uint32_t videoBitrate, const uint8_t* videoConfig,
                              uint32_t videoConfigLength, uint8_t audioProfile, uint32_t audioBitrate,
                              const uint8_t* audioConfig, uint32_t audioConfigLength);
