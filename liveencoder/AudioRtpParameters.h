#pragma once
#include "liveencoder/AudioRtpHooks.h"

#include <cstdint>

class CAudioProfile;

// Hooks of the audio RTP payload formats (see AudioRtpHooks.h for each one's contract).
using AudioPacketBuilderHook = int (*)(CMediaFrame* const* frames, int count, RtpIovec* iov, uint8_t* header,
                                       int* marker);
using AudioHeaderHook = bool (*)(RtpIovec* iov, int count, uint8_t* header, int* marker);
using AudioFragmentHook = bool (*)(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                                   uint8_t* header);

// How one audio encoding travels as RTP.
struct AudioRtpParameters {
    uint16_t frameType = 0;
    uint32_t clockRate = 0;
    uint8_t payloadType = 97;
    uint8_t headerBytesPerPacket = 0;
    uint8_t headerBytesPerFrame = 0;
    uint8_t framesPerPacket = 1;
    AudioPacketBuilderHook packetBuilder = nullptr;
    AudioHeaderHook header = nullptr;
    AudioFragmentHook fragment = nullptr;
    uint32_t userDataBytes = 0;  // room the hooks write their header into (zeroed)
};

// The parameters of the profile's encoder and encoding; false (parameters untouched) for a
// combination the encoders do not know. AAC as LATM counts the PayloadLengthInfo of its largest
// frame in the fit and spans packets with a longer element; AAC-hbr fragments each carry the AU
// header of the whole frame.
bool GetAudioRtpParameters(const CAudioProfile& profile, AudioRtpParameters& parameters);
