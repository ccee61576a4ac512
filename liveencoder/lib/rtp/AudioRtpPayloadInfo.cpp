#include "liveencoder/lib/rtp/AudioRtpPayloadInfo.h"

#include "liveencoder/AudioEncoderRtpInfo.h"
#include "liveencoder/CAudioProfile.h"
#include "liveencoder/CMediaFrame.h"
#include "liveencoder/ConfigTables.h"

#include <strings.h>

bool GetAudioRtpPayloadInfo(const char* audioEncoder, const char* audioEncoding, uint32_t, AudioRtpPayloadInfo& info) {
    if (!audioEncoder || !audioEncoding) return false;
    bool g711Encoder = strcasecmp(audioEncoder, "ffmpeg") == 0 || strcasecmp(audioEncoder, "g711") == 0;
    if (g711Encoder && (strcasecmp(audioEncoding, "ALAW") == 0 || strcasecmp(audioEncoding, "ULAW") == 0)) {
        bool ulaw = strcasecmp(audioEncoding, "ULAW") == 0;
        info = AudioRtpPayloadInfo{};
        info.frameType = ulaw ? FRAME_TYPE_ULAW : FRAME_TYPE_ALAW;
        info.clockRate = 8000;
        info.payloadType = ulaw ? 0 : 8;
        info.perPacketHeaderBytes = 0;
        info.perFrameHeaderBytes = 0;
        info.maxFramesPerPacket = 1;
        return true;
    }
    return false;
}

bool GetAudioRtpPayloadInfo(const CAudioProfile& profile, AudioRtpPayloadInfo& info) {
    if (GetEncoderAudioRtpPayloadInfo(profile, info)) return true;  // AAC, AMR, MPEG audio
    return GetAudioRtpPayloadInfo(profile.GetStringValue(AudioVar::audioEncoder),
                                  profile.GetStringValue(AudioVar::audioEncoding),
                                  static_cast<uint32_t>(profile.GetIntegerValue(AudioVar::audioSampleRate)), info);
}
