/*
 * Maps an encoder and encoding name, compared without regard to case, to the RTP settings of G.711
 * audio.
 */
#include "liveencoder/lib/rtp/AudioRtpPayloadInfo.h"

#include "liveencoder/media/CMediaFrame.h"

#include <strings.h>

bool GetAudioRtpPayloadInfo(const char* audioEncoder, const char* audioEncoding, uint32_t, AudioRtpPayloadInfo& info) {
    if (!audioEncoder || !audioEncoding) return false;
    bool g711Encoder = strcasecmp(audioEncoder, "ffmpeg") == 0 || strcasecmp(audioEncoder, "g711") == 0;
    if (g711Encoder && (strcasecmp(audioEncoding, "ALAW") == 0 || strcasecmp(audioEncoding, "ULAW") == 0)) {
        bool ulaw = strcasecmp(audioEncoding, "ULAW") == 0;
        // Starts from the defaults, so hooks and user data of an earlier encoding do not stay in
        // info.
        info = AudioRtpPayloadInfo{};
        info.frameType = ulaw ? FRAME_TYPE_ULAW : FRAME_TYPE_ALAW;
        info.clockRate = 8000;
        // 0 and 8 are the static payload types of PCMU and PCMA in RFC 3551.
        info.payloadType = ulaw ? 0 : 8;
        info.perPacketHeaderBytes = 0;
        info.perFrameHeaderBytes = 0;
        info.maxFramesPerPacket = 1;
        return true;
    }
    return false;
}
