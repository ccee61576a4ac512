/*
 * Checks the UDP layer from text parsing up to real traffic, including multicast, name resolution
 * and error logging. Sends are confirmed by reading the datagram back from a local receiver, since
 * a byte count alone does not show how many datagrams left. The multicast test runs in a forked
 * child with a network namespace of its own, which leaves the host's routes alone, and passes its
 * verdict back through a pipe.
 */
#include "liveencoder/lib/rtp/RtpLog.h"
#include "liveencoder/lib/rtp/UdpNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "liveencoder/tests/UdpTestReceiver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A UDP receiver on 127.0.0.1 (or any address) with a port of the system's choice.

}  // namespace

TEST(UdpNet, ParseIpv4Cases) {
    struct Case {
        const char* text;
        int ok;
        uint8_t bytes[4];
    };
    // An address needs four decimal parts of at most 255, with no sign, space or empty part.
    // Length is limited too: 0001 is refused although its value is 1.
    const Case cases[] = {{"10.0.0.53", 1, {10, 0, 0, 53}},
                          {"255.255.255.255", 1, {255, 255, 255, 255}},
                          {"0.0.0.0", 1, {0, 0, 0, 0}},
                          {"10.0.0", 0, {}},
                          {"10.0.0.256", 0, {}},
                          {"10..0.1", 0, {}},
                          {"10.0.0.1.", 0, {}},
                          {".10.0.0.1", 0, {}},
                          {" 10.0.0.1", 0, {}},
                          {"10.0.0.1 ", 0, {}},
                          {"+1.0.0.1", 0, {}},
                          {"1.2.3.4.5", 0, {}},
                          {"", 0, {}},
                          {"0001.2.3.4", 0, {}}};
    for (const Case& k : cases) {
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(ParseIpv4Address(k.text, out), k.ok) << "'" << k.text << "'";
        if (k.ok) {
            EXPECT_EQ(memcmp(out, k.bytes, 4), 0) << k.text;
        }
    }
}

TEST(UdpNet, ParseIpv6Cases) {
    struct Case {
        const char* text;
        int ok;
        const char* hex;  // 32 hex digits when ok
    };
    const Case cases[] = {
        {"::", 1, "00000000000000000000000000000000"},
        {"ff02::1", 1, "ff020000000000000000000000000001"},
        {"::ffff:10.0.0.1", 1, "00000000000000000000ffff0a000001"},
        {"2001:DB8:0:0:8:800:200C:417A", 1, "20010db8000000000008080020 0c417a"},
        {"1::", 1, "00010000000000000000000000000000"},
        {":1::2", 0, nullptr},
        {"1:::2", 0, nullptr},
        {"12345::1", 0, nullptr},
        {"1::2::3", 0, nullptr},
        {"1:2:3:4:5:6:7", 0, nullptr},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr},
        {"1:", 0, nullptr},
        {"g::1", 0, nullptr},
        {"::10.0.0.256", 0, nullptr},
    };
    for (const Case& k : cases) {
        uint8_t out[16] = {};
        ASSERT_EQ(ParseIpv6Address(k.text, out), k.ok) << k.text;
        if (!k.ok) continue;
        std::string want;
        for (const char* c = k.hex; *c; ++c)
            if (*c != ' ') want += static_cast<char>(tolower(*c));
        char got[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in got[32].
        for (int i = 0; i < 16; ++i) snprintf(got + 2 * i, 3, "%02x", out[i]);
        EXPECT_EQ(std::string(got), want) << k.text;
    }
}

TEST(UdpNet, MulticastClassification) {
    struct Case {
        const char* text;
        bool multicast;
    };
    const Case cases[] = {{"224.0.0.1", true},
                          {"239.255.255.255", true},
                          {"223.255.255.255", false},
                          {"240.0.0.1", false},
                          {"127.0.0.1", false}};
    for (const Case& k : cases) {
        uint32_t a = 0;
        // The parser stores the bytes in address order, so the integer is in network byte order.
        // Multicast is a first byte from 224 to 239.
        ASSERT_EQ(ParseIpv4Address(k.text, reinterpret_cast<uint8_t*>(&a)), 1);
        EXPECT_EQ(IsMulticastAddress(a), k.multicast) << k.text;
    }
}

TEST(UdpNet, GatheredSendIsOneDatagram) {
    UdpTestReceiver rx;
    UdpSocket* s = UdpOpen("127.0.0.1", 0, rx.Port(), nullptr, 15);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->address, "127.0.0.1");
    std::vector<uint8_t> a(12, 0xA1), c(1000);
    // A counting pattern, so that a shifted part of the datagram shows up.
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i);
    RtpIovec entries[3] = {{a.data(), a.size()}, {nullptr, 0}, {c.data(), c.size()}};
    EXPECT_EQ(UdpSendGathered(s, entries, 3), 1012);
    std::vector<uint8_t> got = rx.Receive();
    ASSERT_EQ(got.size(), 1012u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), got.begin() + 12));
    // Nothing to send is no datagram and no failure line.
    RtpIovec empty[1] = {{nullptr, 0}};
    // An empty datagram sent here would be returned by the receive below in place of xyz.
    EXPECT_EQ(UdpSendGathered(s, empty, 1), 0);
    EXPECT_EQ(UdpSend(s, "xyz", 3), 3);
    EXPECT_EQ(rx.Receive(), (std::vector<uint8_t>{'x', 'y', 'z'}));
    UdpClose(s);
}

TEST(UdpNet, HostNameIsResolvedAtOpen) {
    UdpTestReceiver rx;
    UdpSocket* s = UdpOpen("localhost", 0, rx.Port(), nullptr, 1);
    ASSERT_NE(s, nullptr);
    // The socket holds the resolved address, in network byte order, so sending needs no further
    // lookup of the name.
    EXPECT_EQ(s->destinationAddress, htonl(INADDR_LOOPBACK));
    uint8_t b[5] = {1, 2, 3, 4, 5};
    RtpIovec e{b, 5};
    EXPECT_EQ(UdpSendGathered(s, &e, 1), 5);
    EXPECT_EQ(rx.Receive().size(), 5u);
    UdpClose(s);
}

TEST(UdpNet, OpenFailuresAndErrorLine) {
    std::vector<std::pair<int, std::string>> lines;
    RtpLogObserver previous = SetRtpLogObserver([&](int level, const std::string& m) { lines.push_back({level, m}); });
    EXPECT_EQ(UdpOpen("127.0.0.1", 0, 9, "eth0", 1), nullptr);
    EXPECT_EQ(UdpOpen("127.0.0.1", 0, 9, "1.2.3", 1), nullptr);
    // The logged line is built from the current errno, so it is set right before the call. 13 is
    // EACCES on Linux.
    errno = EACCES;
    UdpSocketError("bind: port %d", 80);
    // Restored before the first ASSERT: a failing one returns at once, and the observer refers to
    // the local vector.
    SetRtpLogObserver(previous);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (std::pair<int, std::string>{3, "Illegal interface specification"}));
    EXPECT_EQ(lines[2], (std::pair<int, std::string>{1, "ERROR: bind: port 80, (13 - EACCES)"}));
    EXPECT_FALSE(LocalHostAddress().empty());
}

// Multicast only inside a network namespace of our own: lo up and 224.0.0.0/4 routed to it.
// The child reports "ok" or what failed through a pipe; exit 77 means namespaces are refused.
TEST(UdpNet, MulticastJoinsSetsTtlAndLeavesInANamespace) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        auto report = [&](const std::string& text, int code) {
            (void)!write(pipeFds[1], text.data(), text.size());
            // _exit ends the child on the spot, so it runs neither the remaining tests nor the
            // exit handlers inherited from the parent. Code after a report call is not reached.
            _exit(code);
        };
        // A network namespace alone needs privilege; combined with a user namespace it may be open
        // to an ordinary user. If both are refused, the test is skipped instead of failed.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) report("unshare refused", 77);
        if (system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) report("no ip or route", 77);
        const char* groups[] = {"239.255.255.255", "224.0.1.20"};
        for (const char* group : groups) {
            // Bound to the port only: it sees the group's datagrams once any socket here joined.
            UdpTestReceiver rx(htonl(INADDR_ANY));
            UdpSocket* s = UdpOpen(group, 0, rx.Port(), "127.0.0.1", 127);
            if (!s) report(std::string("open failed for ") + group, 1);
            int ttl = 0;
            socklen_t n = sizeof ttl;
            getsockopt(s->descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &n);
            if (ttl != 127) report("ttl " + std::to_string(ttl), 1);
            uint8_t b[3] = {7, 8, 9};
            RtpIovec e{b, 3};
            if (UdpSendGathered(s, &e, 1) != 3) report("send failed", 1);
            if (rx.Receive().size() != 3) report(std::string("nothing received from ") + group, 1);
            UdpClose(s);
        }
        report("ok", 0);
    }
    // The parent's copy of the write end has to go, or the read loop below would not see end of
    // file. Reading before waitpid also keeps the child from blocking on a full pipe.
    close(pipeFds[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << result;
    // The text is compared first because it names the step that failed.
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
