#pragma once
// In: encoded video frames of the profile's videoEncoding (MEDIA_MSG_FRAME), node messages
// Out: RTP packets at 90 kHz through the encoding's packetiser, RTCP reports
#include "liveencoder/lib/rtp/CRtpTransmitter.h"
#include "liveencoder/lib/rtp/RtpVideoPacketisers.h"

class CVideoProfile;

class CVideoRtpTransmitter : public CRtpTransmitter {
public:
    CVideoRtpTransmitter(long payloadSize, const CVideoProfile& profile, bool disableTimestampOffset);
    // By the encoding name alone.
    CVideoRtpTransmitter(long payloadSize, const char* videoEncoding, bool disableTimestampOffset);
    ~CVideoRtpTransmitter() override;

protected:
    void SendFrame(CMediaFrame* frame) override;

private:
    VideoPacketiser m_packetiser = &DropVideoFrame;
};
