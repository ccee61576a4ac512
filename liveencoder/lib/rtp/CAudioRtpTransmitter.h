#pragma once
// In: encoded audio frames of the profile's encoding (MEDIA_MSG_FRAME), node messages
// Out: RTP packets of one or more frames (or fragments of one), RTCP reports
#include "liveencoder/lib/rtp/AudioRtpPayloadInfo.h"
#include "liveencoder/lib/rtp/CRtpTransmitter.h"

#include <vector>

class CAudioProfile;

// Gathers short frames into one packet; frames stay referenced (not copied) until it is sent.
class CAudioRtpTransmitter : public CRtpTransmitter {
public:
    // With the encoding's payload information (the audio encoder looks it up from its profile).
    // maxFramesPerPacket of 0 in
    // rtpMaxFramesPerPacket keeps the encoding's maximum. known false: no encoding, no frames.
    CAudioRtpTransmitter(long payloadSize, const AudioRtpPayloadInfo& info, bool known, int rtpMaxFramesPerPacket,
                         bool disableTimestampOffset, const char* encodingName = "");
    ~CAudioRtpTransmitter() override;

protected:
    void SendFrame(CMediaFrame* frame) override;
    void StopTransmit() override;

private:
    void Init(const AudioRtpPayloadInfo& info, bool known, int rtpMaxFramesPerPacket, const char* encodingName);
    void Flush();
    void SendFragmented(CMediaFrame* frame);
    void SendToAll(uint32_t ts, bool marker, const RtpIovec* entries, int count);
    void DropPending();

    AudioRtpPayloadInfo m_info;
    std::vector<CMediaFrame*> m_pending;  // at most m_info.maxFramesPerPacket
    uint32_t m_pendingBytes = 0;
};
