#pragma once
// In: encoded frames (MEDIA_MSG_FRAME), MEDIA_MSG_START/STOP/STOP_THREAD, MEDIA_MSG_ADD_RTP_DEST and
//     MEDIA_MSG_REMOVE_RTP_DEST (data: address text, data length: destination port)
// Out: RTP packets and RTCP reports to every destination, over UDP
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/lib/rtp/CRtpDestination.h"
#include "liveencoder/lib/rtp/CRtpPayloadSender.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class CMediaFrame;

// The RTP sink of one encoder: its own node thread turns frames into RTP packets for every
// destination. Destinations are added on the flow's thread (under the list mutex) before the
// flow starts; from MEDIA_MSG_START on only the node thread walks the list and sends.
class CRtpTransmitter : public CMediaSink, public CRtpPayloadSender {
public:
    // A payload size outside 64..65495 becomes 1460 (error line). With disableTimestampOffset the
    // first frame is stamped 0, else a random offset.
    CRtpTransmitter(long payloadSize, bool disableTimestampOffset);
    ~CRtpTransmitter() override;

    // Posts MEDIA_MSG_STOP; a session being retried gives way at once.
    void Stop() override;

    // Adds a destination or a reference to the same one (address without regard to case, and
    // destination port). False when the same destination is asked with another source port.
    bool AddRtpDestination(const RtpStreamParams& params);

    // RTP timestamp and NTP time of a frame time in µs (the first call fixes the first time).
    uint32_t RtpTimestampFor(uint64_t timeUs);
    static void NtpTimeFor(uint64_t timeUs, uint32_t& seconds, uint32_t& fraction);

    // CRtpPayloadSender over the destination list (node thread).
    int DestinationCount() const override;
    int SendTo(int index, uint32_t rtpTimestamp, bool marker, const RtpIovec* entries, int count) override;

    uint16_t GetPayloadSize() const { return m_payloadSize; }
    uint32_t GetTimestampOffset() const { return m_timestampOffset; }
    CRtpDestination* GetDestinations() { return m_destinations; }

protected:
    void ThreadMain() override;
    // Deletes the destinations (node thread).
    virtual void StopTransmit();
    // Takes over one reference of the frame.
    virtual void SendFrame(CMediaFrame* frame) = 0;

    // Opens the destination's session, retrying with back-off until it opens or a stop comes.
    void OpenRtpSession(CRtpDestination* destination);
    // RtpControlStep and RtpUpdate for every destination with a session.
    void ReportStep(uint32_t rtpTimestamp, uint32_t ntpSeconds, uint32_t ntpFraction);
    CRtpDestination* FindDestination(const char* address, uint16_t port);
    void DeleteDestinations();

    std::mutex m_listMutex;
    CRtpDestination* m_destinations = nullptr;
    uint16_t m_frameType = 0;
    uint32_t m_clockRate = 90000;
    bool m_firstFrame = true;
    uint64_t m_firstFrameTime = 0;
    uint32_t m_timestampOffset = 0;
    uint16_t m_payloadSize = 1460;
    uint16_t m_configuredPayloadSize = 1460;
    uint8_t m_payloadType = 96;

private:
    std::atomic<bool> m_stopPosted{false};
};
