/*
 * Gathers encoded audio frames into RTP packets and sends them to the destinations that have a
 * session. SendFrame holds frames in m_pending until the next one would not fit or the frame limit
 * is reached; Flush then stamps the packet with the first frame's time, lets the encoding's hooks
 * add headers, sends it and releases the frames. A frame too large for a packet of its own goes
 * through SendFragmented, after a Flush that keeps the frames in order.
 */
#include "liveencoder/lib/rtp/CAudioRtpTransmitter.h"

#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

CAudioRtpTransmitter::CAudioRtpTransmitter(long payloadSize, const AudioRtpPayloadInfo& info, bool known,
                                           int rtpMaxFramesPerPacket, bool disableTimestampOffset,
                                           const char* encodingName)
    : CRtpTransmitter(payloadSize, disableTimestampOffset) {
    Init(info, known, rtpMaxFramesPerPacket, encodingName);
}

void CAudioRtpTransmitter::Init(const AudioRtpPayloadInfo& info, bool known, int rtpMaxFramesPerPacket,
                                const char* encodingName) {
    m_payloadType = 97;
    if (!known) {
        LogError("rtp transmitter: unknown audio encoding %s", encodingName ? encodingName : "(null)");
        // Frame type 0 makes SendFrame release whatever it is given, so an unknown encoding sends
        // nothing.
        m_frameType = 0;
        return;
    }
    m_info = info;
    m_frameType = info.frameType;
    m_clockRate = info.clockRate;
    m_payloadType = info.payloadType;
    if (m_info.maxFramesPerPacket == 0) m_info.maxFramesPerPacket = 1;
    // The caller can only lower the encoding's limit: with a maximum of 10, a request for 4 gives
    // 4, while 0 or 20 keep 10.
    if (rtpMaxFramesPerPacket > 0 && rtpMaxFramesPerPacket < m_info.maxFramesPerPacket)
        m_info.maxFramesPerPacket = static_cast<uint8_t>(rtpMaxFramesPerPacket);
    m_pending.reserve(m_info.maxFramesPerPacket);
}

CAudioRtpTransmitter::~CAudioRtpTransmitter() {
    // The thread uses m_pending and this class's SendFrame, so it is stopped before the frames are
    // flushed and dropped.
    StopNodeThread();
    Flush();
    DropPending();
}

void CAudioRtpTransmitter::SendFrame(CMediaFrame* frame) {
    if (!m_started || !m_destinations || frame->GetType() != m_frameType || m_frameType == 0) {
        ReleaseMediaFrame(frame);
        return;
    }
    uint32_t header = m_info.perPacketHeaderBytes + m_info.perFrameHeaderBytes;
    uint32_t length = frame->GetDataLength();
    // The per-packet header is counted again with each frame, so the sum for several frames errs
    // on the high side. With 1400 bytes pending, a frame of 160 and a limit of 1460, the pending
    // frames go out first and this one starts the next packet.
    if (header + length + m_pendingBytes > m_payloadSize) {
        Flush();
        if (header + length > m_payloadSize) {
            SendFragmented(frame);
            return;
        }
    }
    m_pending.push_back(frame);
    m_pendingBytes += header + length;
    if (m_pending.size() >= m_info.maxFramesPerPacket) Flush();
}

void CAudioRtpTransmitter::SendToAll(uint32_t ts, bool marker, const RtpIovec* entries, int count) {
    for (CRtpDestination* d = m_destinations; d; d = d->next)
        if (d->session) RtpSendGathered(d->session, ts, d->payloadType, marker, entries, count);
}

void CAudioRtpTransmitter::Flush() {
    if (m_pending.empty()) return;
    uint64_t t = m_pending.front()->GetTimestamp();
    uint32_t ts = RtpTimestampFor(t);
    uint32_t ntpSeconds, ntpFraction;
    NtpTimeFor(t, ntpSeconds, ntpFraction);
    // Reported before the packet, with the RTP and NTP forms of the same frame time, as a sender
    // report must pair the two clocks.
    ReportStep(ts, ntpSeconds, ntpFraction);

    int n = static_cast<int>(m_pending.size());
    // Room for a header entry, every frame and what a packet builder adds.
    std::vector<RtpIovec> entries(static_cast<size_t>(m_info.maxFramesPerPacket) * 2 + 2);
    int marker = 1;
    // Entry 0 is kept free for a header; without one the packet is sent from entry 1 and nothing
    // has to be shifted.
    const RtpIovec* first = entries.data() + 1;
    int count = n;
    if (m_info.packetBuilder) {
        int extra = m_info.packetBuilder(m_pending.data(), n, entries.data(), m_info.hooksUserData.data(), &marker);
        first = entries.data();
        // The builder returns only what it added: 3 frames and one header make 3 + 1 = 4 entries.
        count = n + (extra > 0 ? extra : 0);
        if (count > static_cast<int>(entries.size())) count = static_cast<int>(entries.size());
    } else {
        for (int i = 0; i < n; ++i)
            entries[static_cast<size_t>(i) + 1] = RtpIovec{m_pending[static_cast<size_t>(i)]->GetData(),
                                                           m_pending[static_cast<size_t>(i)]->GetDataLength()};
        if (m_info.header && m_info.header(entries.data(), n, m_info.hooksUserData.data(), &marker)) {
            first = entries.data();
            count = n + 1;
        }
    }
    SendToAll(ts, marker != 0, first, count);
    DropPending();
}

void CAudioRtpTransmitter::SendFragmented(CMediaFrame* frame) {
    if (!m_info.fragment) {
        LogError("audio frame of %u bytes does not fit a packet of %u and its encoding cannot fragment it: dropped",
                 frame->GetDataLength(), m_payloadSize);
        ReleaseMediaFrame(frame);
        return;
    }
    uint64_t t = frame->GetTimestamp();
    uint32_t ts = RtpTimestampFor(t);
    uint32_t ntpSeconds, ntpFraction;
    NtpTimeFor(t, ntpSeconds, ntpFraction);
    ReportStep(ts, ntpSeconds, ntpFraction);
    const auto* bytes = static_cast<const uint8_t*>(frame->GetData());
    uint32_t length = frame->GetDataLength();
    uint32_t offset = 0;
    while (offset < length) {
        RtpIovec entries[2];
        entries[1].base = bytes + offset;
        // Set again for each fragment; the hook clears it where the packet must go without the
        // marker. All fragments share the frame's timestamp.
        int marker = 1;
        bool header = m_info.fragment(entries, offset, length, m_payloadSize, &marker, m_info.hooksUserData.data());
        uint32_t piece = static_cast<uint32_t>(entries[1].length);
        if (piece == 0 || piece > length - offset) break;  // a hook that makes no progress ends the frame
        SendToAll(ts, marker != 0, header ? entries : entries + 1, header ? 2 : 1);
        LogDebug("data offset %d len %d max %d", static_cast<int>(offset), static_cast<int>(piece),
                 static_cast<int>(length));
        offset += piece;
    }
    ReleaseMediaFrame(frame);
}

void CAudioRtpTransmitter::DropPending() {
    for (CMediaFrame* f : m_pending) ReleaseMediaFrame(f);
    m_pending.clear();
    // Reset together with the list, or the next frame would be measured against bytes already
    // sent.
    m_pendingBytes = 0;
}

void CAudioRtpTransmitter::StopTransmit() {
    // The base class deletes the destinations, so pending frames have to go out before it is
    // called.
    if (m_started) Flush();
    CRtpTransmitter::StopTransmit();
}
