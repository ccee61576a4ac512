// The RTCP side of an RTP session: interval, compound reports (looped back into the session's
// own parser), and the once-a-second time-outs.
#include "engine/base/ByteOrder.h"
#include "engine/base/Clock.h"
#include "liveencoder/lib/rtp/RtpEventReport.h"
#include "liveencoder/lib/rtp/RtpLog.h"
#include "liveencoder/lib/rtp/RtpSession.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Holds one whole compound report; an APP packet passed to the event callback is copied into a
// buffer of this size too.
constexpr int kRtcpBufferBytes = 1500;
constexpr int kReportBlockBytes = 24;
// The count field of the common header has five bits.
constexpr int kMaxReportBlocks = 31;
constexpr double kCompensation = 2.71828 - 1.5;  // e - 3/2, RFC 3550 A.7
constexpr uint8_t RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203, RTCP_APP = 204;

double Seconds(int64_t micros) { return static_cast<double>(micros) / 1e6; }


// Byte 0 of a sub-packet: version 2, no padding, the count.
void PutCommonHeader(uint8_t* p, int count, uint8_t type, int totalBytes) {
    p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
    p[1] = type;
    // A sender report with one block has 28 + 24 = 52 bytes and stores 52 / 4 - 1 = 12, so
    // totalBytes has to be a multiple of 4.
    PutBE16(p + 2, static_cast<uint16_t>(totalBytes / 4 - 1));  // length in words minus one
}

// Report blocks for the sources marked as senders, as room allows. Returns the count written.
int WriteReportBlocks(RtpSession* s, uint8_t* out, int room) {
    int count = 0;
    int64_t now = RtpWallMicros();
    for (auto& bucket : s->sources) {
        for (auto& source : bucket) {
            // s->senders has to match the number of marked sources: it ends this walk early and
            // decides in RtcpSendReport whether further receiver reports follow.
            if (s->senders <= 0 || count >= kMaxReportBlocks || room < kReportBlockBytes) return count;
            if (!source.sender) continue;
            uint32_t extendedMax = source.cycles + source.maxSequence;
            // Both ends count: a first sequence number of 100 and a highest of 199 make 100
            // packets expected.
            uint32_t expected = extendedMax - source.baseSequence + 1;
            int32_t expectedInterval = static_cast<int32_t>(expected - source.expectedPrior);
            int32_t receivedInterval = static_cast<int32_t>(source.received - source.receivedPrior);
            int32_t lostInterval = expectedInterval - receivedInterval;
            uint8_t fraction = 0;
            // The fraction covers only the time since the last block about this source. 50
            // expected and 45 received give (5 << 8) / 50 = 25, meaning 25/256. Duplicates can
            // make the loss negative, and the fraction then stays 0.
            if (expectedInterval > 0 && lostInterval > 0)
                fraction = static_cast<uint8_t>((static_cast<int64_t>(lostInterval) << 8) / expectedInterval);
            // A 24-bit two's complement number: one packet more than expected gives 0xFFFFFF,
            // which ProcessReportBlocks reads back as -1.
            uint32_t cumulative = (expected - source.received) & 0xFFFFFF;
            uint32_t lastSr = 0, delay = 0;
            if (source.lastSr) {
                // The middle 32 bits of the 64-bit NTP time. The delay is in units of 1/65536 s,
                // so 1.5 s gives 98304; both stay 0 while no sender report has come from the
                // source.
                lastSr = (source.lastSr->ntpSeconds << 16) | (source.lastSr->ntpFraction >> 16);
                delay = static_cast<uint32_t>(Seconds(now - source.lastSrArrival) * 65536.0);
            }
            uint8_t* b = out + count * kReportBlockBytes;
            PutBE32(b + 0, source.ssrc);                                           // SSRC of the source
            PutBE32(b + 4, (static_cast<uint32_t>(fraction) << 24) | cumulative);  // fraction, cumulative lost
            PutBE32(b + 8, extendedMax);                                           // extended highest sequence
            PutBE32(b + 12, source.jitter / 16);                                   // interarrival jitter
            PutBE32(b + 16, lastSr);                                               // last SR
            PutBE32(b + 20, delay);                                                // delay since last SR
            // The priors move on only when a block is written, so a source left out for lack of
            // room has its whole interval covered by its next block.
            source.expectedPrior = expected;
            source.receivedPrior = source.received;
            // Unmarked once reported, so the next call for the same compound packet goes on with
            // the sources still left.
            source.sender = false;
            s->senders -= 1;
            ++count;
            room -= kReportBlockBytes;
        }
    }
    return count;
}

// Appends one item when it is set and fits; true when written.
bool PutSdesItem(RtpSession* s, std::vector<uint8_t>& chunk, int type, size_t room) {
    const char* value = RtpGetSdes(s, s->ssrc, type);
    if (!value) {
        RtpLog(3, "Cannot format SDES item. type=%d val=%p", type, static_cast<const void*>(value));
        return false;
    }
    size_t length = strlen(value);
    // The length field of an item is a single byte.
    if (length > 255) length = 255;
    // Two bytes for type and length, and one for the zero that has to end the list.
    if (chunk.size() + 2 + length + 1 > room) return false;
    chunk.push_back(static_cast<uint8_t>(type));
    chunk.push_back(static_cast<uint8_t>(length));
    chunk.insert(chunk.end(), value, value + length);
    return true;
}

bool SdesIsSet(RtpSession* s, int type) {
    RtpSource* own = RtpFindSource(s, s->ssrc);
    // Item types start at 1, as 0 is the end marker, so the index is one lower.
    return own && own->sdes[static_cast<size_t>(type - 1)].has_value();
}

// The SDES packet of the own SSRC; 0 when there is no room.
int WriteSdes(RtpSession* s, uint8_t* out, int room) {
    // Header and SSRC alone take 8 bytes.
    if (room <= 8) return 0;
    std::vector<uint8_t> body;  // SSRC and items
    body.resize(4);
    PutBE32(body.data(), s->ssrc);
    // Room for the header and at least one terminating zero byte.
    size_t itemRoom = static_cast<size_t>(room - 4);
    if (SdesIsSet(s, RTCP_SDES_CNAME)) PutSdesItem(s, body, RTCP_SDES_CNAME, itemRoom);
    if (SdesIsSet(s, RTCP_SDES_NOTE)) PutSdesItem(s, body, RTCP_SDES_NOTE, itemRoom);
    // CNAME and NOTE are tried in each report. Every third report has room for one more item: NAME
    // seven times out of eight, and the eighth time one from the cycle, which is once in 24
    // reports.
    if (s->sdesPrimary % 3 == 0) {
        s->sdesSecondary += 1;
        if (s->sdesSecondary % 8 == 0) {
            static const int cycle[5] = {RTCP_SDES_TOOL, RTCP_SDES_EMAIL, RTCP_SDES_PHONE, RTCP_SDES_LOC,
                                         RTCP_SDES_PRIV};
            for (int i = 0; i < 5; ++i) {
                // Starts at this turn's item and takes the first one that is set and fits;
                // sdesTertiary moves on by one whichever was taken.
                int type = cycle[(s->sdesTertiary + i) % 5];
                if (SdesIsSet(s, type) && PutSdesItem(s, body, type, itemRoom)) break;
            }
            s->sdesTertiary += 1;
        } else if (SdesIsSet(s, RTCP_SDES_NAME)) {
            PutSdesItem(s, body, RTCP_SDES_NAME, itemRoom);
        }
    }
    s->sdesPrimary += 1;
    // 1 to 4 zero bytes: the list ends with a zero and the packet on a 32-bit boundary.
    size_t total = 4 + body.size();
    // 19 bytes get one zero and become 20, but 20 get four and become 24, because a list without a
    // closing zero would be malformed.
    size_t pad = 4 - total % 4;
    body.insert(body.end(), pad, 0);
    total += pad;
    // Nothing has been written to out yet, so the caller can add the 0 to its length and go on.
    if (total > static_cast<size_t>(room)) return 0;
    PutCommonHeader(out, 1, RTCP_SDES, static_cast<int>(total));
    memcpy(out + 4, body.data(), body.size());
    return static_cast<int>(total);
}

}  // namespace

uint32_t RtpMinStdRandom() {
    static std::atomic<int32_t> state{20061118};
    int32_t current = state.load();
    int32_t next;
    do {
        // The Park-Miller generator, 16807 * x mod 2^31 - 1. Splitting x by 127773, the quotient
        // of 2147483647 / 16807, with 2836 as remainder, keeps both products within 32 bits. A
        // state of 1 gives 16807.
        int32_t hi = current / 127773;
        int32_t lo = current % 127773;
        next = 16807 * lo - 2836 * hi;
        if (next <= 0) next += 2147483647;
    } while (!state.compare_exchange_weak(current, next));
    return static_cast<uint32_t>(next);
}

double RtcpInterval(RtpSession* s) {
    double minimum = s->initialRtcp ? 2.5 : 5.0;
    double n = s->members;
    double bandwidth = s->rtcpBandwidth;
    // Senders fewer than a quarter of the members share a quarter of the bandwidth among
    // themselves. With 2 senders in 20 members, a sender counts n = 2 on 25 percent and a receiver
    // n = 18 on 75 percent.
    if (s->senders > 0 && s->senders < 0.25 * n) {
        if (s->weSent) {
            bandwidth *= 0.25;
            n = s->senders;
        } else {
            bandwidth *= 0.75;
            n -= s->senders;
        }
    }
    double t = bandwidth > 0 ? s->averageRtcpSize * n / bandwidth : minimum;
    // Also covers a negative averageRtcpSize, which stands for no packet counted yet.
    if (t < minimum) t = minimum;
    // Kept without the random factor, because RtpUpdate measures its time-outs against it.
    s->rtcpInterval = t;
    // A factor from 0.5 to 1.5 keeps members from reporting in step. After the compensation, 5 s
    // becomes a wait between about 2.05 and 6.16 s.
    double f = static_cast<double>(RtpRandom32()) / 4294967295.0 + 0.5;
    return t * f / kCompensation;
}

void RtpControlStep(RtpSession* s, uint32_t rtpTimestamp, uint32_t ntpSeconds, uint32_t ntpFraction) {
    if (!s) return;
    int64_t now = RtpWallMicros();
    if (!(now > s->nextRtcpSend)) return;
    // The interval is drawn again once the planned time has passed, counted from the last report.
    // If the members have grown meanwhile, the new time may still lie ahead, and the report is
    // only put off.
    int64_t newSend = s->lastRtcpSend + static_cast<int64_t>(RtcpInterval(s) * 1e6);
    if (now > newSend) {
        RtcpSendReport(s, rtpTimestamp, ntpSeconds, ntpFraction);
        s->initialRtcp = false;
        s->lastRtcpSend = now;
        // Computed after initialRtcp is cleared, so the full minimum applies, and before senders
        // is reset, as RtcpInterval needs that count.
        s->nextRtcpSend = now + static_cast<int64_t>(RtcpInterval(s) * 1e6);
        // A source has to send again to count in the next report. This also removes the mark the
        // session's own sender report left when it was looped back.
        s->senders = 0;
        for (auto& bucket : s->sources)
            for (auto& source : bucket) source.sender = false;
    } else {
        s->nextRtcpSend = newSend;
    }
    s->previousMembers = s->members;
}

void RtcpSendReport(RtpSession* s, uint32_t rtpTimestamp, uint32_t ntpSeconds, uint32_t ntpFraction) {
    uint8_t packet[kRtcpBufferBytes];
    int length = 0;
    // A session that has sent RTP lately opens with a sender report, others with a receiver
    // report; ValidCompound accepts only these two at the start.
    if (s->weSent) {
        uint8_t* p = packet;
        PutBE32(p + 4, s->ssrc);          // sender SSRC
        PutBE32(p + 8, ntpSeconds);       // NTP seconds
        PutBE32(p + 12, ntpFraction);     // NTP fraction
        PutBE32(p + 16, rtpTimestamp);    // RTP timestamp
        PutBE32(p + 20, s->packetCount);  // sender's packet count
        PutBE32(p + 24, s->octetCount);   // sender's octet count
        // The blocks come before the common header, because the header needs their count and the
        // total length.
        int blocks = WriteReportBlocks(s, p + 28, kRtcpBufferBytes - 28);
        length = 28 + blocks * kReportBlockBytes;
        PutCommonHeader(p, blocks, RTCP_SR, length);
    } else {
        uint8_t* p = packet;
        PutBE32(p + 4, s->ssrc);
        int blocks = WriteReportBlocks(s, p + 8, kRtcpBufferBytes - 8);
        length = 8 + blocks * kReportBlockBytes;
        PutCommonHeader(p, blocks, RTCP_RR, length);
    }
    length += WriteSdes(s, packet + length, kRtcpBufferBytes - length);
    // Further receiver reports while senders remain; none that would carry no block.
    while (s->senders > 0 && kRtcpBufferBytes - length >= 8 + kReportBlockBytes) {
        uint8_t* p = packet + length;
        PutBE32(p + 4, s->ssrc);
        int blocks = WriteReportBlocks(s, p + 8, kRtcpBufferBytes - length - 8);
        // Ends the loop if the count of senders is above 0 but no source is marked, where it would
        // otherwise add empty reports.
        if (blocks == 0) break;
        PutCommonHeader(p, blocks, RTCP_RR, 8 + blocks * kReportBlockBytes);
        length += 8 + blocks * kReportBlockBytes;
    }
    // The loopback adds the report to averageRtcpSize and raises the same events as a received
    // one. It happens even with a bandwidth of 0, which only holds back the sending.
    RtcpProcess(s, packet, length);
    if (s->rtcpBandwidth != 0.0) {
        if (s->rtcpSend)
            s->rtcpSend(s, packet, length);
        else if (s->rtcpSocket && s->rtcpSocket->kind == 4)
            UdpSend(s->rtcpSocket, packet, static_cast<size_t>(length));
    }
}

namespace {

// Keeps the latest block for each pair of reporter and reported source. The caller has to cut
// count down to the blocks present, as no length is checked here.
void ProcessReportBlocks(RtpSession* s, uint32_t reporter, const uint8_t* p, int count) {
    int64_t now = RtpWallMicros();
    if (count == 0) ReportRtpEvent(s, reporter, RTP_EVENT_RR_EMPTY, nullptr);
    for (int i = 0; i < count; ++i, p += kReportBlockBytes) {
        RtcpReportBlock block;
        block.ssrc = GetBE32(p);
        block.fractionLost = p[4];
        uint32_t lost = GetBE32(p + 4) & 0xFFFFFF;
        // Extends the sign of the 24-bit loss count: 0xFFFFFF becomes -1, meaning more packets
        // arrived than were expected.
        block.cumulativeLost =
            (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000u) : static_cast<int32_t>(lost);
        block.highestSequence = GetBE32(p + 8);
        block.jitter = GetBE32(p + 12);
        block.lastSr = GetBE32(p + 16);
        block.delaySinceLastSr = GetBE32(p + 20);
        RtpGetOrCreateSource(s, block.ssrc);
        // The table is 11 by 11: reporter 25 and source 13 fall into list 3 * 11 + 2 = 35. Other
        // pairs can share it, so the entries are compared in full.
        auto& list = s->reports[(reporter % 11) * 11 + block.ssrc % 11];
        RtpReportEntry* entry = nullptr;
        for (auto& e : list)
            if (e.reporter == reporter && e.block.ssrc == block.ssrc) entry = &e;
        if (!entry) {
            list.emplace_back();
            entry = &list.back();
            entry->reporter = reporter;
            RtpLog(6, "Created new rr entry for 0x%08x from source 0x%08x", block.ssrc, reporter);
        }
        entry->block = block;
        // Refreshed with each block; RtpUpdate drops the entry after three intervals without one.
        entry->arrival = now;
        ReportRtpEvent(s, reporter, RTP_EVENT_RR, &entry->block);
    }
}

// The SDES chunks of one sub-packet; every item is bounded by the sub-packet.
void ProcessSdes(RtpSession* s, const uint8_t* p, int length) {
    int chunks = p[0] & 0x1F;
    int at = 4;
    int found = 0;
    while (found < chunks && at + 4 <= length) {
        uint32_t ssrc = GetBE32(p + at);
        at += 4;
        ++found;
        RtpGetOrCreateSource(s, ssrc);
        bool ended = false;
        while (at < length) {
            uint8_t type = p[at];
            if (type == RTCP_SDES_END) {
                ended = true;
                break;
            }
            // The first test makes sure the length byte is there before the second one reads it.
            if (at + 2 > length || at + 2 + p[at + 1] > length) {
                RtpLog(6, "Invalid RTCP SDES packet, some items ignored.");
                return;
            }
            int itemLength = p[at + 1];
            const char* value = reinterpret_cast<const char*>(p + at + 2);
            if (RtpSetSdes(s, ssrc, type, value, itemLength)) {
                // Lives only for the callback, and value points into the packet without a closing
                // zero, so a receiver has to go by length and copy what it keeps.
                struct {
                    int type;
                    const char* value;
                    int length;
                } item{type, value, itemLength};
                ReportRtpEvent(s, ssrc, RTP_EVENT_SDES, &item);
            } else {
                RtpLog(4, "Invalid sdes item for source 0x%08x, skipping...", ssrc);
            }
            at += 2 + itemLength;
        }
        // Without the closing zero the start of the next chunk is unknown.
        if (!ended) break;
        // at is on the zero byte here: 9 leads to 12, and 12 leads to 16, since a zero on a
        // boundary takes up a whole word.
        at = (at + 4) & ~3;  // past the zero byte(s) to the next 32-bit boundary
    }
    if (found < chunks) RtpLog(6, "Invalid RTCP SDES packet, some items ignored.");
}

// Checks the whole chain of sub-packets before any is used; RtcpProcess relies on this when it
// steps through them by their length fields alone.
bool ValidCompound(const uint8_t* p, int length) {
    if (length < 4) {
        RtpLog(4, "Bogus RTCP packet: RTCP packet length does not match UDP packet length (%d != %d)", 0, length);
        return false;
    }
    int first = (GetBE16(p + 2) + 1) * 4;
    // A first sub-packet that fills the datagram has nothing after it. The session's own reports
    // pass because WriteSdes adds a second one.
    if (first == length) {
        RtpLog(4, "Bogus RTCP packet: not a compound packet");
        return false;
    }
    if ((p[0] >> 6) != 2) {
        RtpLog(4, "Bogus RTCP packet: version number != 2 in the first sub-packet");
        return false;
    }
    if (p[0] & 0x20) {
        RtpLog(4, "Bogus RTCP packet: padding bit is set on first packet in compound");
        return false;
    }
    if (p[1] != RTCP_SR && p[1] != RTCP_RR) {
        RtpLog(4, "Bogus RTCP packet: compund packet does not start with SR or RR");
        return false;
    }
    int at = 0;
    int index = 0;
    while (at + 4 <= length) {
        int size = (GetBE16(p + at + 2) + 1) * 4;
        // Padding may stand only at the end of the datagram, thus only in the last sub-packet.
        if ((p[at] & 0x20) && at + size < length) {
            RtpLog(4, "Bogus RTCP packet: padding bit set before last in compound (sub-packet %d)", index);
            return false;
        }
        if ((p[at] >> 6) != 2) {
            RtpLog(4, "Bogus RTCP packet: version number != 2 in sub-packet %d", index);
            return false;
        }
        // size is at least 4, so the walk always ends; a last sub-packet reaching past the
        // datagram leaves at above length and is refused below.
        at += size;
        ++index;
    }
    if (at != length) {
        RtpLog(4, "Bogus RTCP packet: RTCP packet length does not match UDP packet length (%d != %d)", at, length);
        return false;
    }
    return true;
}

}  // namespace

void RtcpProcess(RtpSession* s, const uint8_t* packet, int length) {
    // A null packet of length 0 gets through here and is refused by ValidCompound as too short.
    if (!s || (!packet && length > 0) || length < 0) return;
    if (!ValidCompound(packet, length)) {
        RtpLog(6, "Invalid RTCP packet discarded");
        s->invalidRtcpCount += 1;
        return;
    }
    int64_t now = RtpWallMicros();
    int at = 0;
    bool first = true;
    while (at < length) {
        const uint8_t* p = packet + at;
        int size = (GetBE16(p + 2) + 1) * 4;
        int count = p[0] & 0x1F;
        if (first) {
            ReportRtpEvent(s, 0, RTP_EVENT_RTCP_BEGIN, &length);
            first = false;
        }
        // A padded last sub-packet: its contents end before the padding.
        int body = size;
        if ((p[0] & 0x20) && size > 4) {
            int pad = p[size - 1];
            // 32 bytes with a last byte of 4 leave 28. Padding larger than the contents leaves
            // only the 4-byte header, which the minimum lengths below then skip.
            body = pad <= size - 4 ? size - pad : 4;
        }
        switch (p[1]) {
        case RTCP_SR: {
            if (body < 28) break;
            uint32_t ssrc = GetBE32(p + 4);
            RtpSource* source = RtpGetOrCreateSource(s, ssrc);
            // Counted only when the mark is new, so several reports from one source raise senders
            // once.
            if (!source->sender) {
                source->sender = true;
                s->senders += 1;
            }
            RtcpSenderInfo info{ssrc,           GetBE32(p + 8), GetBE32(p + 12), GetBE32(p + 16), GetBE32(p + 20),
                                GetBE32(p + 24)};
            // WriteReportBlocks takes the last SR time and the delay since it from these two
            // fields.
            source->lastSr = info;
            source->lastSrArrival = now;
            ReportRtpEvent(s, ssrc, RTP_EVENT_SR, &*source->lastSr);
            int blocks = count;
            // Cuts the claimed count to what is there: with a body of 60 and a count of 2, 28 + 48
            // = 76 is too long, and (60 - 28) / 24 leaves 1 block.
            if (28 + blocks * kReportBlockBytes > body) blocks = (body - 28) / kReportBlockBytes;
            ProcessReportBlocks(s, ssrc, p + 28, blocks);
            if (body > 28 + blocks * kReportBlockBytes) RtpLog(5, "Profile specific SR extension ignored");
            break;
        }
        case RTCP_RR: {
            if (body < 8) break;
            uint32_t ssrc = GetBE32(p + 4);
            RtpGetOrCreateSource(s, ssrc);
            int blocks = count;
            if (8 + blocks * kReportBlockBytes > body) blocks = (body - 8) / kReportBlockBytes;
            ProcessReportBlocks(s, ssrc, p + 8, blocks);
            if (body > 8 + blocks * kReportBlockBytes) RtpLog(6, "Profile specific RR extension ignored");
            break;
        }
        case RTCP_SDES:
            ProcessSdes(s, p, body);
            break;
        case RTCP_BYE:
            for (int i = 0; i < count && 4 + 4 * (i + 1) <= body; ++i) {
                uint32_t ssrc = GetBE32(p + 4 + 4 * i);
                RtpSource* source = RtpGetOrCreateSource(s, ssrc);
                ReportRtpEvent(s, ssrc, RTP_EVENT_BYE, nullptr);
                // Only marked here. RtpUpdate deletes the source once it has been quiet for 2 s,
                // so packets still under way do not create it anew.
                source->byeReceived = true;
                s->byeCount += 1;
            }
            break;
        case RTCP_APP: {
            if (body < 12) break;
            uint32_t ssrc = GetBE32(p + 4);
            RtpGetOrCreateSource(s, ssrc);
            if (size <= kRtcpBufferBytes) {
                // The callback gets a zero-filled buffer of fixed size, so the bytes after a short
                // packet are defined.
                std::vector<uint8_t> copy(kRtcpBufferBytes, 0);
                memcpy(copy.data(), p, static_cast<size_t>(size));
                // Header fields in host order for the callback.
                uint16_t words = GetBE16(p + 2);
                memcpy(copy.data() + 2, &words, 2);
                memcpy(copy.data() + 4, &ssrc, 4);
                ReportRtpEvent(s, ssrc, RTP_EVENT_APP, copy.data());
            }
            break;
        }
        default:
            RtpLog(4, "RTCP packet with unknown type (%d) ignored.", p[1]);
            break;
        }
        at += size;
    }
    double packetSize = length + 28;  // with the UDP and IP headers
    // The first packet sets the average outright; later ones weigh a sixteenth. From an average of
    // 100, a packet of 180 + 28 = 208 bytes gives 13 + 93.75 = 106.75.
    if (s->averageRtcpSize < 0)
        s->averageRtcpSize = packetSize;
    else
        s->averageRtcpSize = packetSize / 16 + s->averageRtcpSize * 15 / 16;
    ReportRtpEvent(s, 0, RTP_EVENT_RTCP_END, nullptr);
}

void RtpUpdate(RtpSession* s) {
    if (!s) return;
    int64_t now = RtpWallMicros();
    // Callers may come with each frame; the work below runs at most about once a second.
    if (now - s->lastUpdate < 1000000) return;
    s->lastUpdate = now;
    double interval = s->rtcpInterval;
    // After two intervals without RTP the session is a mere receiver again, and its next report
    // opens with RR instead of SR.
    if (Seconds(now - s->lastRtpSend) >= 2 * interval) s->weSent = false;

    // The SSRCs are gathered first, since deleting a source inside the loops would change the
    // lists being walked.
    std::vector<uint32_t> byeGone, timedOut;
    for (auto& bucket : s->sources) {
        for (auto& source : bucket) {
            double d = Seconds(now - source.lastActive);
            if (source.byeReceived && d > 2.0) {
                RtpLog(6, "Deleting source 0x%08x due to reception of BYE %f seconds ago...", source.ssrc, d);
                byeGone.push_back(source.ssrc);
                // Keeps a source that said BYE out of the time-out list, so it is not deleted
                // twice.
                continue;
            }
            // The session's own source does not time out, however long it is silent.
            if (source.ssrc == s->ssrc) continue;
            // With an interval of 5 s, a quiet source loses its sender mark after 10 s and is
            // deleted after 25 s.
            if (d > 2 * interval && source.sender) {
                source.sender = false;
                s->senders -= 1;
            }
            if (d > 5 * interval) {
                RtpLog(6, "Deleting source 0x%08x due to timeout...", source.ssrc);
                timedOut.push_back(source.ssrc);
            }
        }
    }
    for (uint32_t ssrc : byeGone) RtpDeleteSource(s, ssrc);
    for (uint32_t ssrc : timedOut) RtpDeleteSource(s, ssrc);

    int64_t limit = static_cast<int64_t>(3 * interval * 1e6);
    for (auto& list : s->reports) {
        for (auto it = list.begin(); it != list.end();) {
            if (now - it->arrival > limit) {
                // Reported before the erase, because the event points at the block inside the
                // entry.
                ReportRtpEvent(s, it->reporter, RTP_EVENT_RR_EXPIRED, &it->block);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
}
