#pragma once
#include "liveencoder/AudioRtpParameters.h"
#include "liveencoder/lib/rtp/CRtpPayloadSender.h"

#include <cstdint>
#include <functional>
#include <vector>

class CMediaFrame;

// Gathers short audio frames into RTP packets after the encoding's parameters: frames wait until
// the packet is full (frames per packet) or the next would not fit the payload size; a frame
// longer than a packet goes alone in pieces through the fragment hook (without one it is dropped
// with an error line). Packets carry the RTP timestamp of their first frame. Holds one reference
// of each waiting frame. One thread.
class CAudioRtpPacketQueue {
public:
    // Called before each packet with the frame's RTP timestamp and its time (µs), for the
    // sessions' reports.
    using ReportStep = std::function<void(uint32_t rtpTimestamp, uint64_t timeUs)>;

    CAudioRtpPacketQueue(const AudioRtpParameters& parameters, uint16_t payloadSize, CRtpPayloadSender& sender,
                         uint32_t timestampOffset, ReportStep reportStep = nullptr);
    ~CAudioRtpPacketQueue();
    CAudioRtpPacketQueue(const CAudioRtpPacketQueue&) = delete;
    CAudioRtpPacketQueue& operator=(const CAudioRtpPacketQueue&) = delete;

    // Takes over the caller's reference of frame.
    void Push(CMediaFrame* frame);
    // Sends the waiting frames as one packet.
    void Flush();

    // offset + round((t - first) x clock / 10^6), the first frame's t being first.
    uint32_t RtpTimestamp(uint64_t timeUs);

private:
    void SendAlone(CMediaFrame* frame);

    AudioRtpParameters m_parameters;
    uint16_t m_payloadSize;
    CRtpPayloadSender& m_sender;
    uint32_t m_offset;
    ReportStep m_reportStep;
    bool m_haveFirst = false;
    uint64_t m_first = 0;
    std::vector<CMediaFrame*> m_pending;
    uint32_t m_pendingBytes = 0;
    std::vector<uint8_t> m_userData;
};
