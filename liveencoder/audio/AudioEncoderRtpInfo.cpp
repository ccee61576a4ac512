/*
 * Finds the RTP payload description of an audio profile in two stages. The first function fills a
 * local record for AAC, AMR and MPEG audio and moves it to the caller only on success. The second
 * asks it first and, when it refuses, passes the encoder, encoding and sampling rate to the lookup
 * by name, which covers G.711.
 */
#include "liveencoder/audio/AudioEncoderRtpInfo.h"

#include "liveencoder/audio/AudioRtpHooks.h"

#include "liveencoder/audio/AudioEncodings.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/ConfigTables.h"

#include <algorithm>
#include <utility>

bool GetEncoderAudioRtpPayloadInfo(const CAudioProfile& profile, AudioRtpPayloadInfo& p) {
    AudioMediaInfo info;
    const uint16_t type = GetAudioMediaInfo(profile, info);
    if (type == 0) return false;
    const uint32_t rate = static_cast<uint32_t>(profile.GetIntegerValue(AudioVar::audioSampleRate));
    const uint32_t channels = static_cast<uint32_t>(profile.GetIntegerValue(AudioVar::audioChannels));
    AudioRtpPayloadInfo r;
    r.frameType = type;
    r.clockRate = rate;
    switch (type) {
    case FRAME_TYPE_AAC:
        // In stereo the largest frame is 1536 bytes; its length info is six bytes of 255 and a 6,
        // so 7 bytes are counted.
        if (profile.GetBoolValue(AudioVar::rtpRFC3016)) {
            // The largest frame is 768 bytes per channel: its length info is the header to fit.
            r.perFrameHeaderBytes = static_cast<uint8_t>(LatmLengthInfoBytes(768 * std::max(channels, 1u)));
            r.packetBuilder = &LatmPacketBuilder;
            r.fragment = &LatmFragmentHeader;
            // The header memory belongs to the record itself and must be large enough for the
            // hooks chosen beside it.
            r.hooksUserData.assign(kLatmHeaderRoom, 0);
        } else {
            r.perPacketHeaderBytes = 2;
            r.perFrameHeaderBytes = 2;
            r.maxFramesPerPacket = 8;
            r.header = &AacAuHeaderSection;
            r.fragment = &AacFragmentHeader;
            r.hooksUserData.assign(kAacAuHeaderRoom, 0);
        }
        break;
    case FRAME_TYPE_AMR_NB:
    case FRAME_TYPE_AMR_WB:
        // The builder adds one mode request byte and moves each frame's header byte into a table,
        // so five frames of 32 bytes become 161 bytes, well within the 4 extra bytes counted.
        r.perPacketHeaderBytes = 4;
        r.maxFramesPerPacket = 5;
        r.packetBuilder = &AmrPacketBuilder;
        r.hooksUserData.assign(kAmrHeaderRoom, 0);
        break;
    case FRAME_TYPE_MP3:
        if (profile.GetBoolValue(AudioVar::rtpUseMp3RtpPayload14)) {
            // Payload type 14 is static and its clock is fixed at 90 kHz; without the option the
            // sampling rate stays the clock.
            r.clockRate = 90000;
            r.payloadType = 14;
        }
        r.perPacketHeaderBytes = 4;
        r.maxFramesPerPacket = 8;
        r.header = &MpegAudioHeader;
        r.fragment = &MpegAudioFragmentHeader;
        r.hooksUserData.assign(kMpegAudioHeaderRoom, 0);
        break;
    default:  // G.711 has its rows beside the transmitter
        return false;
    }
    p = std::move(r);
    return true;
}

bool GetAudioRtpPayloadInfo(const CAudioProfile& profile, AudioRtpPayloadInfo& info) {
    // A refusal leaves info as the caller passed it, so the second lookup starts from an unchanged
    // record.
    if (GetEncoderAudioRtpPayloadInfo(profile, info)) return true;  // AAC, AMR, MPEG audio
    return GetAudioRtpPayloadInfo(profile.GetStringValue(AudioVar::audioEncoder),
                                  profile.GetStringValue(AudioVar::audioEncoding),
                                  static_cast<uint32_t>(profile.GetIntegerValue(AudioVar::audioSampleRate)), info);
}
