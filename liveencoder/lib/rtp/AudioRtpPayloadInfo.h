#pragma once
#include "liveencoder/lib/rtp/UdpNet.h"

#include <cstdint>
#include <vector>

class CAudioProfile;
class CMediaFrame;

// Payload header builders of an audio encoding, called by the audio RTP transmitter with the
// encoding's header buffer (userData). marker starts at 1.
// Packet builder: fills the entries for the header and the frames from entry 0; returns the
// number of entries beyond one per frame.
using RtpPacketBuilderHook = int (*)(CMediaFrame* const* frames, int count, RtpIovec* entries, uint8_t* userData,
                                     int* marker);
// Header: writes entry 0 (the header before the frames in entries 1..count); true when used.
using RtpHeaderHook = bool (*)(RtpIovec* entries, int count, uint8_t* userData, int* marker);
// Fragment: entry 1 starts at the frame's bytes + offset; sets entry 0 (its header) and the
// fragment length in entry 1, at most room bytes with the header; true when entry 0 is used.
using RtpFragmentHook = bool (*)(RtpIovec* entries, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                                 uint8_t* userData);

// What the audio transmitter needs of an encoding.
struct AudioRtpPayloadInfo {
    uint16_t frameType = 0;
    uint32_t clockRate = 0;
    uint8_t payloadType = 97;
    uint8_t perPacketHeaderBytes = 0;
    uint8_t perFrameHeaderBytes = 0;
    uint8_t maxFramesPerPacket = 1;
    RtpPacketBuilderHook packetBuilder = nullptr;
    RtpHeaderHook header = nullptr;
    RtpFragmentHook fragment = nullptr;
    std::vector<uint8_t> hooksUserData;
};

// The payload information of an encoder and encoding by name (G.711); false (info untouched) for
// a combination without one. The profile's form, which knows every encoder, is in
// liveencoder/audio/AudioEncoderRtpInfo.h.
bool GetAudioRtpPayloadInfo(const char* audioEncoder, const char* audioEncoding, uint32_t audioSampleRate,
                            AudioRtpPayloadInfo& info);
