/*
 * Turns encoded video frames into RTP packets at a 90 kHz clock. The constructor picks a
 * packetiser by encoding name; SendFrame stamps the frame, gives RTCP its turn and calls the
 * packetiser, which sends through this object's CRtpPayloadSender methods.
 */
#include "liveencoder/lib/rtp/CVideoRtpTransmitter.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

CVideoRtpTransmitter::CVideoRtpTransmitter(long payloadSize, const CVideoProfile& profile, bool disableTimestampOffset)
    : CVideoRtpTransmitter(payloadSize, profile.GetStringValue(VideoVar::videoEncoding), disableTimestampOffset) {}

CVideoRtpTransmitter::CVideoRtpTransmitter(long payloadSize, const char* videoEncoding, bool disableTimestampOffset)
    : CRtpTransmitter(payloadSize, disableTimestampOffset) {
    m_clockRate = 90000;
    // Done in the constructor because each destination copies m_payloadType when it is added.
    m_packetiser = ChooseVideoPacketiser(videoEncoding, m_payloadType, m_frameType);
}

CVideoRtpTransmitter::~CVideoRtpTransmitter() { StopNodeThread(); }

void CVideoRtpTransmitter::SendFrame(CMediaFrame* frame) {
    if (!m_started || !m_destinations) {
        LogDebug("video frame, sink %d dest %p", m_started ? 1 : 0, static_cast<void*>(m_destinations));
        ReleaseMediaFrame(frame);
        return;
    }
    if (frame->GetType() != m_frameType) {
        ReleaseMediaFrame(frame);
        return;
    }
    // With reordered frames this time can step back, which RtpTimestampFor allows for.
    uint64_t t = frame->GetPresentationTime();
    uint32_t ts = RtpTimestampFor(t);
    uint32_t ntpSeconds, ntpFraction;
    NtpTimeFor(t, ntpSeconds, ntpFraction);
    ReportStep(ts, ntpSeconds, ntpFraction);
    m_packetiser(static_cast<const uint8_t*>(frame->GetData()), frame->GetDataLength(), *this, ts, m_payloadSize);
    // The packetiser reads the frame's bytes in place, so the reference is given back only after
    // it returns.
    ReleaseMediaFrame(frame);
}
