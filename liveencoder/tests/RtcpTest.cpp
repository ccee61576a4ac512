/*
 * Drives the RTCP side of an RtpSession without sockets: outgoing reports land in one list, event
 * types in another, and the tests that depend on time use a fake clock and a fixed random draw. A
 * test either hands a hand-built compound to RtcpProcess, or moves the clock and calls
 * RtpControlStep or RtpUpdate, and then checks the session's counters, its sources and the
 * captured bytes. The lists and the draw are static and shared between tests; CaptureSession
 * empties the lists, so a session has to be made before they are read.
 */
#include "engine/base/ByteOrder.h"
#include "liveencoder/lib/rtp/RtpLog.h"
#include "liveencoder/lib/rtp/RtpSession.h"
#include "liveencoder/tests/RtpLogLines.h"
#include "testsupport/FakeClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>>& Sent() {
    static std::vector<std::vector<uint8_t>> sent;
    return sent;
}
// Copies the bytes, since the buffer belongs to the caller, and returns n to report the whole
// packet as sent.
int CaptureRtcp(RtpSession*, const uint8_t* p, int n) {
    Sent().emplace_back(p, p + n);
    return n;
}

std::vector<int>& Events() {
    static std::vector<int> events;
    return events;
}
void RecordEvent(RtpSession*, const RtpEvent* e) { Events().push_back(e->type); }

uint32_t g_draw = 0;
uint32_t StubDraw() { return g_draw; }

using SessionPtr = std::unique_ptr<RtpSession, void (*)(RtpSession*)>;

// A session without sockets whose reports are captured.
SessionPtr CaptureSession(bool initial = true) {
    // Emptied before the session is created, so anything sent or reported during creation would
    // show; the malformed-packet test relies on there being no such event.
    Sent().clear();
    Events().clear();
    RtpStreamParams p;
    p.noSockets = 1;
    p.initialRtcp = initial ? 1 : 0;
    // Bytes per second: ten members with an average of 92 bytes give the 9.2 s checked in the
    // interval test.
    p.rtcpBandwidth = 100.0;
    p.rtcpSend = &CaptureRtcp;
    p.receiveCallback = &RecordEvent;
    return SessionPtr(RtpSessionCreate(&p), &RtpSessionClose);
}

// Fixes the random draw for one scope. The destructor removes the stub even when an ASSERT leaves
// the test early, so later tests do not draw from it.
struct StubbedDraw {
    explicit StubbedDraw(uint32_t v) {
        g_draw = v;
        SetRtpRandomForTest(&StubDraw);
    }
    ~StubbedDraw() { SetRtpRandomForTest(nullptr); }
};

// Sub-packet builders for hand-made compounds.
void Header(std::vector<uint8_t>& b, uint8_t first, uint8_t type, uint16_t words) {
    b.push_back(first);
    b.push_back(type);
    // RTCP lengths count 32-bit words minus one, so the 8-byte receiver report passes 1.
    AppendBE16(b, words);
}
std::vector<uint8_t> Rr(uint32_t ssrc) {
    std::vector<uint8_t> b;
    Header(b, 0x80, 201, 1);
    AppendBE32(b, ssrc);
    return b;
}
std::vector<uint8_t> Sdes(uint32_t ssrc, const std::string& cname) {
    std::vector<uint8_t> b;
    size_t total = 8 + 2 + cname.size();
    // Adds one to four zero bytes, never none, because the item list must end with a zero: the
    // name "x" makes 11 bytes and grows to 12, while ten characters make 20 and grow to 24.
    total += 4 - total % 4;
    Header(b, 0x81, 202, static_cast<uint16_t>(total / 4 - 1));
    AppendBE32(b, ssrc);
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(cname.size()));
    b.insert(b.end(), cname.begin(), cname.end());
    b.resize(total, 0);
    return b;
}
std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(Rtcp, SdesOfTenCharactersIs24Bytes) {
    FakeClock clock;
    SessionPtr s = CaptureSession();
    ASSERT_EQ(RtpSetSdes(s.get(), s->ssrc, RTCP_SDES_CNAME, "abcdefghij", 10), 1);
    RtpControlStep(s.get(), 0, 0, 0);
    ASSERT_EQ(Sent().size(), 1u);
    const std::vector<uint8_t>& r = Sent()[0];
    ASSERT_EQ(r.size(), 8u + 24u);
    uint8_t ssrc[4];
    PutBE32(ssrc, s->ssrc);
    // First report: a receiver report without blocks.
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8),
              (std::vector<uint8_t>{0x80, 201, 0, 1, ssrc[0], ssrc[1], ssrc[2], ssrc[3]}));
    std::vector<uint8_t> sdes = {0x81, 202, 0, 5, ssrc[0], ssrc[1], ssrc[2], ssrc[3], 1, 10};
    for (char c : std::string("abcdefghij")) sdes.push_back(static_cast<uint8_t>(c));
    // The text already ends on a word boundary, yet a terminating zero is still needed, which
    // costs a full word.
    sdes.insert(sdes.end(), {0, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.end()), sdes);
    // The loop-back stored the size: 32 + 28.
    EXPECT_DOUBLE_EQ(s->averageRtcpSize, 60.0);
}

TEST(Rtcp, AverageSizeAndEvents) {
    SessionPtr s = CaptureSession();
    std::vector<uint8_t> packet = Join({Rr(0x1234), Sdes(0x1234, std::string(44, 'c'))});
    ASSERT_EQ(packet.size(), 64u);
    RtcpProcess(s.get(), packet.data(), 64);
    // The average is negative until a first valid report sets it outright: 64 bytes plus 28 for
    // the IP and UDP headers.
    EXPECT_DOUBLE_EQ(s->averageRtcpSize, 92.0);
    RtcpProcess(s.get(), packet.data(), 64);
    EXPECT_DOUBLE_EQ(s->averageRtcpSize, 92.0);
    EXPECT_STREQ(RtpGetSdes(s.get(), 0x1234, RTCP_SDES_CNAME), std::string(44, 'c').c_str());
    // The second pass has no RTP_EVENT_SOURCE_NEW, since 0x1234 is known by then.
    EXPECT_EQ(Events(), (std::vector<int>{RTP_EVENT_RTCP_BEGIN, RTP_EVENT_SOURCE_NEW, RTP_EVENT_RR_EMPTY,
                                          RTP_EVENT_SDES, RTP_EVENT_RTCP_END, RTP_EVENT_RTCP_BEGIN, RTP_EVENT_RR_EMPTY,
                                          RTP_EVENT_SDES, RTP_EVENT_RTCP_END}));
    EXPECT_EQ(s->invalidRtcpCount, 0);
}

TEST(Rtcp, MalformedCompoundsAreCountedOnly) {
    // The receiver report fills bytes 0 to 7 and the SDES starts at byte 8, so with(0, ...)
    // changes the first sub-packet's leading byte and with(8, ...) the second's.
    std::vector<uint8_t> good = Join({Rr(7), Sdes(7, "x")});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    std::vector<uint8_t> longer = good;
    // The first four bytes form a complete sub-packet of length 0, which leaves two bytes over.
    longer.insert(longer.end(), {0x80, 203, 0, 0, 0, 0});
    std::vector<uint8_t> sdesFirst = Join({Sdes(7, "x"), Rr(7)});
    std::vector<uint8_t> overlong = good;
    // Byte 10 holds the SDES length; 40 claims 41 words, or 164 bytes, where 12 remain.
    PutBE16(&overlong[10], 40);  // the SDES claims more words than there are
    // In the leading byte the top two bits are the version and 0x20 is padding: 0x40 is version 1,
    // 0xA0 version 2 with padding, 0xC1 version 3 with a count of 1.
    const Case cases[] = {
        {"lone receiver report", Rr(7), "not a compound packet"},
        {"version 1", with(0, 0x40), "version number != 2 in the first"},
        {"padding first", with(0, 0xA0), "padding bit is set on first"},
        {"starts with SDES", sdesFirst, "does not start with SR or RR"},
        {"padding before last", Join({Rr(7), with(8, 0xA1), Rr(7)}), "padding bit set before last"},
        {"version 3 later", with(8, 0xC1), "version number != 2 in sub-packet 1"},
        {"trailing bytes", longer, "does not match UDP packet length"},
        {"overlong sub-packet", overlong, "does not match UDP packet length"},
        {"three bytes", {0x80, 201, 0}, "does not match UDP packet length"},
        {"empty", {}, "does not match UDP packet length"},
    };
    for (const Case& k : cases) {
        SessionPtr s = CaptureSession();
        RtpLogLines log;
        RtcpProcess(s.get(), k.bytes.data(), static_cast<int>(k.bytes.size()));
        EXPECT_EQ(s->invalidRtcpCount, 1) << k.name;
        EXPECT_TRUE(log.Has(k.text)) << k.name;
        EXPECT_TRUE(log.Has("Invalid RTCP packet discarded")) << k.name;
        // A bad compound is dropped as a whole: no event, no member beyond the session itself, and
        // an average still unset.
        EXPECT_TRUE(Events().empty()) << k.name;
        EXPECT_EQ(s->members, 1) << k.name;
        EXPECT_LT(s->averageRtcpSize, 0) << k.name;
    }
}

TEST(Rtcp, ItemsAndCountsAreBoundedByTheirSubPacket) {
    SessionPtr s = CaptureSession();
    RtpLogLines log;
    // An SDES whose item length runs past its sub-packet, and an RR claiming 31 blocks.
    std::vector<uint8_t> rr = Rr(9);
    rr[0] = 0x80 | 31;
    std::vector<uint8_t> sdes = Sdes(9, "abc");
    // Byte 9 is the item's length, after the 8 bytes of header and SSRC and the item type.
    sdes[9] = 200;
    std::vector<uint8_t> packet = Join({rr, sdes});
    RtcpProcess(s.get(), packet.data(), static_cast<int>(packet.size()));
    // The sub-packet lengths add up, so the compound is valid; only the broken item is skipped,
    // and source 9 still becomes a member.
    EXPECT_EQ(s->invalidRtcpCount, 0);
    EXPECT_TRUE(log.Has("Invalid RTCP SDES packet, some items ignored."));
    EXPECT_EQ(RtpGetSdes(s.get(), 9, RTCP_SDES_CNAME), nullptr);
    EXPECT_EQ(s->members, 2);
}

TEST(Rtcp, IntervalBoundsWithTheDrawStubbed) {
    FakeClock clock;
    SessionPtr s = CaptureSession(false);
    // Set by hand, as no report has been processed; 92 / 100 is 0.92 s, so the minimum interval
    // decides the cases below.
    s->averageRtcpSize = 92;
    struct Case {
        uint32_t draw;
        bool initial;
        double low, high;
    };
    // The draw maps to a factor from 0.5 to 1.5, with 0x7FFFFFFF giving about 1, and the result is
    // divided by 1.21828, which is e - 1.5.
    const Case cases[] = {
        {0, false, 2.052, 2.053},            // 5 × 0.5 / 1.21828
        {0xFFFFFFFFu, false, 6.156, 6.157},  // 5 × 1.5 / 1.21828
        {0x7FFFFFFFu, false, 4.104, 4.105},
        {0, true, 1.026, 1.027},  // 2.5 s minimum at first
    };
    for (const Case& k : cases) {
        StubbedDraw draw(k.draw);
        s->initialRtcp = k.initial;
        double t = RtcpInterval(s.get());
        EXPECT_GE(t, k.low) << k.draw;
        EXPECT_LE(t, k.high) << k.draw;
        // The stored interval is the one before the random factor; source and report timeouts are
        // multiples of it.
        EXPECT_DOUBLE_EQ(s->rtcpInterval, k.initial ? 2.5 : 5.0);
    }
    // Many members raise the deterministic part above the minimum.
    StubbedDraw draw(0x7FFFFFFFu);
    s->initialRtcp = false;
    s->members = 10;
    RtcpInterval(s.get());
    EXPECT_DOUBLE_EQ(s->rtcpInterval, 9.2);
    // Matches the single source the session really holds again before it is closed.
    s->members = 1;
}

TEST(Rtcp, ReportsFollowTheTimerRule) {
    FakeClock clock;
    StubbedDraw draw(0);  // every interval 2.052 s
    SessionPtr s = CaptureSession();
    RtpControlStep(s.get(), 10, 20, 30);  // due at once
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0][1], 201);
    EXPECT_FALSE(s->initialRtcp);

    uint8_t payload[100] = {};
    RtpIovec e{payload, sizeof payload};
    // Makes the session a sender, so its next report is a sender report; the 3 packets and 300
    // bytes checked below count payload without RTP headers.
    for (int i = 0; i < 3; ++i) RtpSendGathered(s.get(), 1000, 96, true, &e, 1);
    // The clock counts microseconds: 2.0 s falls short of the 2.052 s interval, and the further
    // 0.1 s passes it.
    clock.Advance(2000000);
    RtpControlStep(s.get(), 11, 21, 31);
    EXPECT_EQ(Sent().size(), 1u);  // not yet due

    clock.Advance(100000);
    // The RTP timestamp comes first here but after both NTP words in the report, at byte 16;
    // distinct values reveal a swap.
    RtpControlStep(s.get(), 0xAABBCCDD, 0x01020304, 0x05060708);
    ASSERT_EQ(Sent().size(), 2u);
    const std::vector<uint8_t>& sr = Sent()[1];
    ASSERT_GE(sr.size(), 28u);
    EXPECT_EQ(sr[0], 0x80);  // no report blocks
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ(GetBE16(&sr[2]), 6);
    EXPECT_EQ(GetBE32(&sr[4]), s->ssrc);
    EXPECT_EQ(GetBE32(&sr[8]), 0x01020304u);
    EXPECT_EQ(GetBE32(&sr[12]), 0x05060708u);
    EXPECT_EQ(GetBE32(&sr[16]), 0xAABBCCDDu);
    EXPECT_EQ(GetBE32(&sr[20]), 3u);
    EXPECT_EQ(GetBE32(&sr[24]), 300u);
    EXPECT_EQ(sr[29], 202);
    // The session's own sending is tracked by weSent and not counted here.
    EXPECT_EQ(s->senders, 0);

    // Without RTP for two stored intervals (2 × 5 s) the we-sent flag falls: receiver reports again.
    clock.Advance(7000000);
    // 9.1 s after the last RTP packet, still within the 10 s; the next step makes it 12.1 s.
    RtpUpdate(s.get());
    EXPECT_TRUE(s->weSent);
    clock.Advance(3000000);
    RtpUpdate(s.get());
    EXPECT_FALSE(s->weSent);
    RtpControlStep(s.get(), 0, 0, 0);
    ASSERT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Sent()[2][1], 201);
}

TEST(Rtcp, SilentAndDepartedSourcesAreDeleted) {
    FakeClock clock;
    StubbedDraw draw(0);
    SessionPtr s = CaptureSession();
    RtpControlStep(s.get(), 0, 0, 0);  // stores the 5 s interval
    std::vector<uint8_t> quiet = Join({Rr(0x100), Sdes(0x100, "q")});
    RtcpProcess(s.get(), quiet.data(), static_cast<int>(quiet.size()));
    std::vector<uint8_t> bye = {0x81, 203, 0, 1, 0, 0, 0x02, 0x00};
    std::vector<uint8_t> leaving = Join({Rr(0x200), bye});
    RtcpProcess(s.get(), leaving.data(), static_cast<int>(leaving.size()));
    // A BYE only marks its source, so 0x200 still counts beside 0x100 and the session itself until
    // RtpUpdate removes it.
    EXPECT_EQ(s->members, 3);
    EXPECT_EQ(s->byeCount, 1);

    clock.Advance(2100000);
    RtpUpdate(s.get());
    EXPECT_EQ(RtpFindSource(s.get(), 0x200), nullptr);  // BYE more than 2 s ago
    EXPECT_NE(RtpFindSource(s.get(), 0x100), nullptr);

    // Together with the earlier 2.1 s this makes 25.1 s of silence, just over the limit.
    clock.Advance(23000000);  // past 5 × 5 s
    RtpUpdate(s.get());
    EXPECT_EQ(RtpFindSource(s.get(), 0x100), nullptr);
    EXPECT_NE(RtpFindSource(s.get(), s->ssrc), nullptr);  // never the own source
    EXPECT_EQ(s->members, 1);
}

TEST(Rtcp, ReportBlocksAreStoredAndExpire) {
    FakeClock clock;
    StubbedDraw draw(0);
    SessionPtr s = CaptureSession();
    RtpControlStep(s.get(), 0, 0, 0);
    std::vector<uint8_t> rr;
    Header(rr, 0x81, 201, 7);
    AppendBE32(rr, 0x300);
    AppendBE32(rr, s->ssrc);
    // The loss count is a signed 24-bit field next to the 8-bit fraction, so 0xFFFFFE must be
    // sign-extended to give -2.
    AppendBE32(rr, (0x10u << 24) | 0xFFFFFE);  // fraction 16, cumulative -2
    // Highest sequence number 1, jitter 2, last SR 3 and delay 4, so the delay check also proves
    // the field order.
    for (int i = 0; i < 4; ++i) AppendBE32(rr, static_cast<uint32_t>(i + 1));
    std::vector<uint8_t> packet = Join({rr, Sdes(0x300, "r")});
    RtcpProcess(s.get(), packet.data(), static_cast<int>(packet.size()));
    // The table has 11 by 11 lists, with the reporter choosing the row and the reported source the
    // column: 0x300 is 768, which gives row 9. The reference stays bound to the session's list, so
    // later checks see its changes.
    const auto& list = s->reports[(0x300 % 11) * 11 + s->ssrc % 11];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().block.fractionLost, 0x10);
    EXPECT_EQ(list.front().block.cumulativeLost, -2);
    EXPECT_EQ(list.front().block.delaySinceLastSr, 4u);
    RtcpProcess(s.get(), packet.data(), static_cast<int>(packet.size()));
    EXPECT_EQ(list.size(), 1u);  // replaced, not added

    Events().clear();
    // A report block expires at 15 s, well before its source, which would last 25 s.
    clock.Advance(16000000);  // past 3 × 5 s
    RtpUpdate(s.get());
    EXPECT_TRUE(list.empty());
    EXPECT_NE(std::find(Events().begin(), Events().end(), RTP_EVENT_RR_EXPIRED), Events().end());
}

TEST(Rtcp, MinimalStandardGenerator) {
    // Park and Miller: from 1 the 10000th value is 1043618065.
    uint32_t first = RtpMinStdRandom();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 2147483646u);
    EXPECT_NE(RtpMinStdRandom(), first);
}
