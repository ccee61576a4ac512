/*
 * Runs RTP sessions against UDP receivers on the loopback address and compares the datagrams with
 * the expected RTP and RTCP layout. Session creation also writes defaults back into the parameter
 * struct, so results are read from both the session and the struct. The tests of the canonical
 * name and the source database open sessions without sockets and check strings, counts and
 * callback events instead of traffic.
 */
#include "engine/base/ByteOrder.h"
#include "liveencoder/lib/rtp/RtpLog.h"
#include "liveencoder/lib/rtp/RtpSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liveencoder/tests/UdpTestReceiver.h"
#include "testsupport/FreePorts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using SessionPtr = std::unique_ptr<RtpSession, void (*)(RtpSession*)>;
// The deleter closes the session on each way out of a test, a failed ASSERT included, and is not
// called when creation returned null.
SessionPtr Open(RtpStreamParams& p) { return SessionPtr(RtpSessionCreate(&p), &RtpSessionClose); }

// Looks up the effective user, then USER in the environment; an empty result means that neither
// gave a name.
std::string UserName() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : (getenv("USER") ? getenv("USER") : "");
}

}  // namespace

TEST(RtpSession, HeaderBytesGatheredDatagramAndSequenceWrap) {
    UdpTestReceiver rx;
    RtpStreamParams p;
    p.destinationAddress = "127.0.0.1";
    p.destinationPort = rx.Port();
    p.ttl = 200;
    SessionPtr s = Open(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ttl, 127);
    EXPECT_EQ(s->rtpSocket->ttl, 200);  // the socket takes the caller's TTL
    EXPECT_EQ(s->rtcpSocket->ttl, 200);

    // Starting at the top of the 16-bit range puts FF FF in this header and makes the following
    // packet wrap.
    s->sequence = 65535;
    uint8_t two[2] = {0xAB, 0xCD};
    std::vector<uint8_t> hundred(100, 0x5A);
    RtpIovec e[3] = {{two, 2}, {hundred.data(), 100}, {nullptr, 0}};
    // The return value counts payload: 2 + 100 + 0 = 102, the empty entry adding nothing. The
    // datagram is 12 header bytes longer.
    EXPECT_EQ(RtpSendGathered(s.get(), 0x11223344, 96, true, e, 3), 102);
    std::vector<uint8_t> d = rx.Receive();
    ASSERT_EQ(d.size(), 114u);
    uint8_t ssrc[4];
    PutBE32(ssrc, s->ssrc);
    // 0x80 is version 2 with no CSRCs; 0xE0 is the marker bit 0x80 plus payload type 96 (0x60).
    // The multi-byte fields are big-endian.
    std::vector<uint8_t> header = {0x80, 0xE0, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, ssrc[0], ssrc[1], ssrc[2], ssrc[3]};
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 12), header);
    EXPECT_EQ(d[12], 0xAB);
    EXPECT_EQ(d[14], 0x5A);

    // The next packet wraps to 0; no marker, payload type 0.
    EXPECT_EQ(RtpSendGathered(s.get(), 7, 0, false, e, 1), 2);
    d = rx.Receive();
    ASSERT_EQ(d.size(), 14u);
    EXPECT_EQ(d[1], 0x00);
    EXPECT_EQ(GetBE16(&d[2]), 0);
    EXPECT_EQ(s->packetCount, 2u);
    // Payload octets without headers: 102 + 2.
    EXPECT_EQ(s->octetCount, 104u);
    EXPECT_TRUE(s->weSent);

    uint32_t csrcs[2] = {0x01020304, 0x0A0B0C0D};
    EXPECT_EQ(RtpSendPacket(s.get(), 9, 97, true, 2, csrcs, two, 2), 2);
    d = rx.Receive();
    // 12 fixed bytes, two CSRCs of 4 and 2 of payload make 22. The low bits of the first byte hold
    // the CSRC count.
    ASSERT_EQ(d.size(), 22u);
    EXPECT_EQ(d[0], 0x82);
    EXPECT_EQ(d[1], 0x80 | 97);
    EXPECT_EQ(GetBE16(&d[2]), 1);
    EXPECT_EQ(GetBE32(&d[12]), 0x01020304u);
    EXPECT_EQ(GetBE32(&d[16]), 0x0A0B0C0Du);
}

TEST(RtpSession, RtcpDefaultsAndDestination) {
    // A reserved pair: the reports go to the port after it, which must be nobody else's.
    UdpTestReceiver rtp(htonl(INADDR_LOOPBACK), FreeUdpPortPair());
    RtpStreamParams p;
    p.destinationAddress = "127.0.0.1";
    p.destinationPort = rtp.Port();
    p.ttl = 4;
    SessionPtr s = Open(p);
    ASSERT_TRUE(s);
    EXPECT_STREQ(p.rtcpAddress, "127.0.0.1");
    EXPECT_EQ(p.rtcpDestinationPort, rtp.Port() + 1);
    EXPECT_EQ(p.rtcpSourcePort, 0);  // 0 stays 0: the system chooses
    EXPECT_EQ(p.rtcpTtl, 4);
    EXPECT_EQ(s->rtcpSocket->transmitPort, rtp.Port() + 1);

    // An explicit RTCP port is kept, and the first report goes there.
    UdpTestReceiver rtcp;
    RtpStreamParams q;
    q.destinationAddress = "127.0.0.1";
    q.destinationPort = rtp.Port();
    q.rtcpDestinationPort = rtcp.Port();
    q.initialRtcp = 1;
    q.rtcpBandwidth = 100.0;
    SessionPtr t = Open(q);
    ASSERT_TRUE(t);
    RtpControlStep(t.get(), 0, 0, 0);
    std::vector<uint8_t> report = rtcp.Receive();
    ASSERT_GE(report.size(), 8u);
    // 201 is a receiver report, as this session has sent no data packets. The reporter's SSRC
    // follows at offset 4.
    EXPECT_EQ(report[1], 201);
    EXPECT_EQ(GetBE32(&report[4]), t->ssrc);
    EXPECT_NE(s->ssrc, t->ssrc);
}

TEST(RtpSession, RefusedAddresses) {
    const char* addresses[] = {"::1", "ff02::1"};
    for (const char* a : addresses) {
        RtpStreamParams p;
        p.destinationAddress = a;
        p.destinationPort = 5004;
        EXPECT_EQ(RtpSessionCreate(&p), nullptr) << a;
    }
    RtpStreamParams p;
    p.destinationAddress = "127.0.0.1";
    p.destinationPort = 5004;
    // The interface has to be given as an address, so a device name makes creation fail.
    p.interfaceAddress = "lo";
    EXPECT_EQ(RtpSessionCreate(&p), nullptr);
}

TEST(RtpSession, CanonicalName) {
    std::string user = UserName();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(RtpCanonicalName("192.168.1.20"), user + "@192.168.1.20");
    EXPECT_EQ(RtpCanonicalName(""), user + "@127.0.0.1");
    RtpStreamParams p;
    p.noSockets = 1;
    SessionPtr s = Open(p);
    ASSERT_TRUE(s);
    std::string host = UdpHostAddress();
    EXPECT_STREQ(RtpGetSdes(s.get(), s->ssrc, RTCP_SDES_CNAME),
                 (user + "@" + (host.empty() ? "127.0.0.1" : host)).c_str());
}

TEST(RtpSession, SourceDatabaseAndSdes) {
    struct Seen {
        std::vector<std::pair<uint32_t, int>> events;
    } seen;
    // The callback captures nothing and reaches the local record through this static pointer.
    static Seen* current = nullptr;
    current = &seen;
    RtpStreamParams p;
    p.noSockets = 1;
    p.receiveCallback = [](RtpSession*, const RtpEvent* e) { current->events.push_back({e->ssrc, e->type}); };
    SessionPtr s = Open(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->members, 1);
    EXPECT_TRUE(seen.events.empty());  // the own source is created without an event

    uint32_t other = s->ssrc + 11;  // same bucket
    RtpGetOrCreateSource(s.get(), other);
    EXPECT_EQ(s->members, 2);
    EXPECT_EQ(&s->sources[other % 11].front(), RtpFindSource(s.get(), other));  // newest first
    EXPECT_EQ(RtpSetSdes(s.get(), other, RTCP_SDES_TOOL, "abc", 3), 1);
    EXPECT_STREQ(RtpGetSdes(s.get(), other, RTCP_SDES_TOOL), "abc");
    EXPECT_EQ(RtpSetSdes(s.get(), other, 9, "x", 1), 0);
    EXPECT_EQ(RtpGetSdes(s.get(), other, 0), nullptr);
    // Setting an item for an unknown source fails without creating the source: a single delete
    // below brings the count back to 1.
    EXPECT_EQ(RtpSetSdes(s.get(), other + 1, RTCP_SDES_NAME, "x", 1), 0);
    EXPECT_EQ(RtpGetSdes(s.get(), other + 1, RTCP_SDES_NAME), nullptr);

    RtpDeleteSource(s.get(), other);
    EXPECT_EQ(s->members, 1);
    EXPECT_EQ(RtpFindSource(s.get(), other), nullptr);
    EXPECT_EQ(seen.events,
              (std::vector<std::pair<uint32_t, int>>{{other, RTP_EVENT_SOURCE_NEW}, {other, RTP_EVENT_SOURCE_GONE}}));
    // The session is closed before the pointer is cleared, because the callback dereferences it
    // without a check.
    s.reset();
    current = nullptr;
}
