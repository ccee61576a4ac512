/*
 * Turns an audio profile into the packing rules of its RTP payload format. GetAudioMediaInfo
 * settles the encoding, the switch fills a local record with clock, header sizes, frame limit and
 * hooks, and the record reaches the caller only when a row was found. The hooks write into scratch
 * memory whose size is set here, so a row's hooks and its room must be changed together.
 */
#include "liveencoder/AudioRtpParameters.h"

#include "liveencoder/AudioEncodings.h"
#include "liveencoder/CAudioProfile.h"
#include "liveencoder/CMediaFrame.h"
#include "liveencoder/ConfigTables.h"

#include <algorithm>

bool GetAudioRtpParameters(const CAudioProfile& profile, AudioRtpParameters& p) {
    AudioMediaInfo info;
    const uint16_t type = GetAudioMediaInfo(profile, info);
    if (type == 0) return false;
    const uint32_t rate = static_cast<uint32_t>(profile.GetIntegerValue(AudioVar::audioSampleRate));
    const uint32_t channels = static_cast<uint32_t>(profile.GetIntegerValue(AudioVar::audioChannels));
    AudioRtpParameters r;
    r.frameType = type;
    r.clockRate = rate;
    switch (type) {
    case FRAME_TYPE_AAC:
        if (profile.GetBoolValue(AudioVar::rtpRFC3016)) {
            // The largest frame is 768 bytes per channel: its length info is the header to fit.
            r.headerBytesPerFrame = static_cast<uint8_t>(LatmLengthInfoBytes(768 * std::max(channels, 1u)));
            r.packetBuilder = &LatmPacketBuilder;
            r.fragment = &LatmFragmentHeader;
            r.userDataBytes = kLatmHeaderRoom;
        } else {
            // Two bytes of AU-headers-length once, then two per AU header: 8 frames take 18 header
            // bytes.
            r.headerBytesPerPacket = 2;
            r.headerBytesPerFrame = 2;
            r.framesPerPacket = 8;
            r.header = &AacAuHeaderSection;
            r.fragment = &AacFragmentHeader;
            r.userDataBytes = kAacAuHeaderRoom;
        }
        break;
    case FRAME_TYPE_AMR_NB:
    case FRAME_TYPE_AMR_WB:
        r.headerBytesPerPacket = 4;
        r.framesPerPacket = 5;
        r.packetBuilder = &AmrPacketBuilder;
        r.userDataBytes = kAmrHeaderRoom;
        break;
    case FRAME_TYPE_MP3:
        if (profile.GetBoolValue(AudioVar::rtpUseMp3RtpPayload14)) {
            // Static payload type 14 runs at 90 kHz whatever the sampling rate; otherwise type 97
            // and the profile's rate stay.
            r.clockRate = 90000;
            r.payloadType = 14;
        }
        r.headerBytesPerPacket = 4;
        r.framesPerPacket = 8;
        r.header = &MpegAudioHeader;
        r.fragment = &MpegAudioFragmentHeader;
        r.userDataBytes = kMpegAudioHeaderRoom;
        break;
    case FRAME_TYPE_ALAW:
    case FRAME_TYPE_ULAW:
        // No hooks: frames travel bare, one per packet, and the clock is 8 kHz whatever rate the
        // profile holds.
        r.clockRate = 8000;
        r.payloadType = type == FRAME_TYPE_ALAW ? 8 : 0;
        break;
    default:
        return false;
    }
    p = r;
    return true;
}
