/*
 * Packs encoded audio frames into RTP payloads and hands each payload to every destination of the
 * sender. Push collects frames, Flush sends the collected ones as one packet, and SendAlone cuts
 * up a frame too long for a packet; Push flushes before it calls SendAlone, so packets leave in
 * frame order. Both sending paths let the hooks write into the same m_userData, so SendTo must be
 * done with the header when it returns.
 */
#include "liveencoder/CAudioRtpPacketQueue.h"

#include "liveencoder/CMediaFrame.h"
#include "liveencoder/LiveLog.h"

#include <algorithm>

CAudioRtpPacketQueue::CAudioRtpPacketQueue(const AudioRtpParameters& parameters, uint16_t payloadSize,
                                           CRtpPayloadSender& sender, uint32_t timestampOffset, ReportStep reportStep)
    : m_parameters(parameters), m_payloadSize(payloadSize), m_sender(sender), m_offset(timestampOffset),
      m_reportStep(std::move(reportStep)), m_userData(std::max<uint32_t>(parameters.userDataBytes, 1), 0) {
    m_parameters.framesPerPacket = std::max<uint8_t>(m_parameters.framesPerPacket, 1);
}

// Frames still waiting are released unsent; call Flush first if they should go out.
CAudioRtpPacketQueue::~CAudioRtpPacketQueue() {
    for (CMediaFrame* f : m_pending) ReleaseMediaFrame(f);
}

uint32_t CAudioRtpPacketQueue::RtpTimestamp(uint64_t timeUs) {
    if (!m_haveFirst) {
        m_haveFirst = true;
        m_first = timeUs;
    }
    // The 128-bit product cannot overflow, and halves round away from zero. At 44100 Hz a frame
    // 23220 µs after the first gives 1024.002, so 1024 ticks. A time before the first gives a
    // negative step that wraps modulo 2^32, as RTP timestamps do.
    const __int128 d = static_cast<__int128>(static_cast<int64_t>(timeUs - m_first)) * m_parameters.clockRate;
    const __int128 q = d >= 0 ? (d + 500000) / 1000000 : -((-d + 500000) / 1000000);
    return m_offset + static_cast<uint32_t>(static_cast<uint64_t>(q));
}

void CAudioRtpPacketQueue::Push(CMediaFrame* frame) {
    const uint32_t hp = m_parameters.headerBytesPerPacket, hf = m_parameters.headerBytesPerFrame;
    const uint32_t length = frame->GetDataLength();
    // The per-packet bytes are counted with each frame, so the sum is an upper estimate: three
    // AAC-hbr frames of 100 bytes count as 312, while their packet holds 308.
    if (hp + hf + length + m_pendingBytes > m_payloadSize) {
        Flush();
        if (hp + hf + length > m_payloadSize) {
            SendAlone(frame);
            return;
        }
    }
    m_pending.push_back(frame);
    m_pendingBytes += hp + hf + length;
    if (m_pending.size() >= m_parameters.framesPerPacket) Flush();
}

void CAudioRtpPacketQueue::Flush() {
    if (m_pending.empty()) return;
    const uint64_t t = m_pending.front()->GetTimestamp();
    const uint32_t ts = RtpTimestamp(t);
    if (m_reportStep) m_reportStep(ts, t);
    const int n = static_cast<int>(m_pending.size());
    // Entry 0 is kept free for a header. Without one the packet starts at entry 1, which is what
    // first selects.
    std::vector<RtpIovec> iov(static_cast<size_t>(n) + 1);
    int marker = 1, first = 1, count = n;
    if (m_parameters.packetBuilder) {
        first = 0;
        // The builder returns how many entries it adds to the n frames.
        count = n + m_parameters.packetBuilder(m_pending.data(), n, iov.data(), m_userData.data(), &marker);
    } else {
        for (int i = 0; i < n; ++i) iov[static_cast<size_t>(i) + 1] = {m_pending[static_cast<size_t>(i)]->GetData(),
                                                                       m_pending[static_cast<size_t>(i)]->GetDataLength()};
        if (m_parameters.header && m_parameters.header(iov.data(), n, m_userData.data(), &marker)) {
            first = 0;
            count = n + 1;
        }
    }
    for (int d = 0; d < m_sender.DestinationCount(); ++d)
        m_sender.SendTo(d, ts, marker != 0, iov.data() + first, count);
    // The entries point into the frames' own data, so the references go only after the last
    // destination was served.
    for (CMediaFrame* f : m_pending) ReleaseMediaFrame(f);
    m_pending.clear();
    m_pendingBytes = 0;
}

void CAudioRtpPacketQueue::SendAlone(CMediaFrame* frame) {
    const uint32_t length = frame->GetDataLength();
    if (!m_parameters.fragment) {
        LogError("rtp transmitter: audio frame of %u bytes does not fit a packet of %u", length, m_payloadSize);
        ReleaseMediaFrame(frame);
        return;
    }
    const uint64_t t = frame->GetTimestamp();
    const uint32_t ts = RtpTimestamp(t);
    if (m_reportStep) m_reportStep(ts, t);
    const auto* bytes = static_cast<const uint8_t*>(frame->GetData());
    for (uint32_t offset = 0; offset < length;) {
        RtpIovec iov[2];
        // The hook is offered the whole rest and shortens the entry to what fits. An AAC-hbr frame
        // of 3000 bytes with a payload size of 1400 goes as 1396, 1396 and 208 bytes, all with the
        // same timestamp.
        iov[1].base = bytes + offset;
        iov[1].length = length - offset;
        int marker = 0;
        const bool header = m_parameters.fragment(iov, offset, length, m_payloadSize, &marker, m_userData.data());
        if (iov[1].length == 0) break;  // a hook that carries nothing would never end
        for (int d = 0; d < m_sender.DestinationCount(); ++d)
            m_sender.SendTo(d, ts, marker != 0, header ? iov : iov + 1, header ? 2 : 1);
        offset += static_cast<uint32_t>(iov[1].length);
    }
    ReleaseMediaFrame(frame);
}
