/*
 * Checks a socket wrapper's sending, buffering, receiving, deadlines, connecting, listening and
 * error texts. Transfers mostly run over a connected pair, one end given to the wrapper and the
 * other worked with plain read and write; connecting and listening use loopback TCP. A transfer
 * returns 0 when complete, 1 when it has to go on later and E_FAIL on failure; FlushSend returns 2
 * when nothing is waiting and SendData 3 when older bytes block new ones. Attached and connected
 * sockets start out non-blocking, so tests that want a read to wait switch the mode first.
 */
#include "engine/net/CSocketConnection.h"
#include "testsupport/PrintCapture.h"

#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/MainPrintf.h"

#include "testsupport/SocketPair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bytes whose order can be checked. The first term alone repeats every 256 bytes; i / 251 shifts
// later stretches, so byte 0 is 0 and byte 256 is 1792 + 1, which is 1 in a byte. A lost or
// swapped block therefore shows.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

void WriteAll(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    // A write may take only part of the data, so it goes on from where the last one stopped. A
    // failed ASSERT ends this helper, not the test.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// A listener on 127.0.0.1 with an ephemeral port.
struct LoopbackListener {
    LoopbackListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        // The port was 0 at bind, which lets the system choose; getsockname puts the chosen one
        // into the address. This has to come after bind.
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closing frees the port. Some tests rely on that to get a port where nothing listens.
    ~LoopbackListener() { close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(CSocketConnection, SendsSmallBufferWhole) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    EXPECT_FALSE(conn.IsBlocking());
    const char text[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(conn.SendData(text, 10, false), 0);
    EXPECT_EQ(conn.PendingSendLength(), 0);
    char got[10] = {};
    ASSERT_EQ(read(sp.fds[1], got, 10), 10);
    EXPECT_EQ(std::memcmp(got, text, 10), 0);
    // 2 tells "nothing was waiting" apart from 0, "the waiting bytes have now gone out".
    EXPECT_EQ(conn.FlushSend(), 2);
}

// Covers the send buffer: a send that does not fit keeps its remainder, and later data is refused
// or appended according to the last argument.
TEST(CSocketConnection, PendingBytesBusyAppendAndFlushKeepOrder) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    // More than the socket pair can hold: part stays pending.
    auto first = Pattern(4 << 20);
    ASSERT_EQ(conn.SendData(first.data(), static_cast<int>(first.size()), false), 1);
    const int pending = conn.PendingSendLength();
    ASSERT_GT(pending, 0);
    std::vector<uint8_t> second(1000, 0xAB);
    // With bytes waiting and the last argument false the data is not taken at all: the result is 3
    // and the pending length stays the same.
    EXPECT_EQ(conn.SendData(second.data(), 1000, false), 3);
    EXPECT_EQ(conn.PendingSendLength(), pending);
    // With true the 1000 bytes go behind the waiting ones, so the pending length grows by exactly
    // 1000.
    EXPECT_EQ(conn.SendData(second.data(), 1000, true), 1);
    EXPECT_EQ(conn.PendingSendLength(), pending + 1000);

    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    int flush = 1;
    while (got.size() < expected.size()) {
        ssize_t n = read(sp.fds[1], buf.data(), buf.size());
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        // Each read makes room for the next flush, which keeps the blocking read supplied. After
        // the first 0 it must not be called again, since it would then return 2 and spoil the
        // check below.
        if (flush != 0) flush = conn.FlushSend();
        ASSERT_NE(flush, E_FAIL);
    }
    EXPECT_EQ(flush, 0);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(conn.FlushSend(), 2);
}

TEST(CSocketConnection, NonBlockingReceiveReadsUntilShortChunk) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    auto data = Pattern(200);
    WriteAll(sp.fds[1], data);
    // The short last chunk tells it that the socket is drained, so it returns 0 without another
    // read.
    EXPECT_EQ(conn.ReceiveData(0), 0);  // 80 + 80 + 40
    EXPECT_EQ(conn.ReceivedLength(), 200);
    std::vector<uint8_t> got(200);
    EXPECT_EQ(conn.Read(got.data(), 200, false), 0);
    EXPECT_EQ(got, data);
}

// 160 bytes are exactly two chunks, so there is no short chunk to end on and a third read finds
// nothing. The result 1 therefore does not mean that nothing arrived; the received length tells. A
// negative size works like 0.
TEST(CSocketConnection, NonBlockingReceiveOfWholeChunksEndsWouldBlock) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    EXPECT_EQ(conn.ReceiveData(0), 1);  // nothing there
    WriteAll(sp.fds[1], Pattern(160));
    EXPECT_EQ(conn.ReceiveData(-5), 1);  // 80 + 80, then would block, all kept
    EXPECT_EQ(conn.ReceivedLength(), 160);
}

TEST(CSocketConnection, PeekLeavesBytesTakeRemovesThem) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    WriteAll(sp.fds[1], {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(conn.ReceiveData(0), 0);
    uint8_t got[4] = {};
    EXPECT_EQ(conn.Read(got, 4, true), 0);
    EXPECT_EQ(conn.ReceivedLength(), 6);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[3], 4);
    EXPECT_EQ(conn.Read(got, 4, false), 0);
    EXPECT_EQ(conn.ReceivedLength(), 2);
    // Two bytes are left and four are wanted: nothing is handed out, and the next call still finds
    // both.
    EXPECT_EQ(conn.Read(got, 4, false), 1);  // non-blocking: not enough yet
    EXPECT_EQ(conn.TakeReceived(got, 2, false), 0);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[1], 6);
}

TEST(CSocketConnection, PeerClosedGivesSocketClosed) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    close(sp.fds[1]);
    // Marks the end as closed, so that SocketPair does not close a number the system may have
    // given to another file by then.
    sp.fds[1] = -1;
    EXPECT_EQ(conn.ReceiveData(0), E_FAIL);
    // The trailing space is part of the text.
    EXPECT_EQ(conn.GetErrorText(), "Socket Closed ");
    EXPECT_FALSE(conn.IsConnected());
    // Writing to the closed peer fails with the socket's text instead of killing the process.
    EXPECT_EQ(conn.SendData("abc", 3, false), E_FAIL);
    EXPECT_NE(conn.GetErrorText().find("Errno: "), std::string::npos);
}

// The writer sends 333 + 333 + 333 + 1 bytes with pauses, so neither its parts nor the chunks of
// 80 line up with the 1000 wanted. A single Read must gather them all.
TEST(CSocketConnection, BlockingReadGathersEightyByteChunksAcrossWrites) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    ASSERT_EQ(conn.SetBlockingMode(true), 0);
    auto data = Pattern(1000);
    std::thread writer([&] {
        for (size_t off = 0; off < data.size(); off += 333) {
            std::vector<uint8_t> part(data.begin() + off, data.begin() + std::min(data.size(), off + 333));
            WriteAll(sp.fds[1], part);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<uint8_t> got(1000);
    EXPECT_EQ(conn.Read(got.data(), 1000, false), 0);
    // Joined before the comparison and before data goes away, because the thread uses it by
    // reference.
    writer.join();
    EXPECT_EQ(got, data);
}

TEST(CSocketConnection, BlockingReadFailsAtDeadlineWithBytesSoFar) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    ASSERT_EQ(conn.SetBlockingMode(true), 0);
    WriteAll(sp.fds[1], {9, 8, 7});
    // In milliseconds, as the measured time below shows.
    conn.SetDeadline(150);
    std::vector<uint8_t> got(10, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.Read(got.data(), 10, false), E_FAIL);
    auto took = std::chrono::steady_clock::now() - start;
    // Ten milliseconds of slack for timer rounding; the wide upper bound allows for a busy
    // machine.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(conn.GetErrorText(), "Receive timed out");
    // The three bytes that did arrive are in the caller's buffer although the call failed.
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(got[2], 7);
    EXPECT_FALSE(conn.IsConnected());
}

TEST(CSocketConnection, BlockingSendFailsAtDeadlineWhenPeerDoesNotRead) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    ASSERT_EQ(conn.SetBlockingMode(true), 0);
    conn.SetDeadline(100);
    // 8 MiB is more than the pair can buffer, and nothing reads at the other end, so the send
    // cannot finish before the deadline.
    auto data = Pattern(8 << 20);
    EXPECT_EQ(conn.SendData(data.data(), static_cast<int>(data.size()), false), E_FAIL);
    EXPECT_EQ(conn.GetErrorText().rfind("Send timed out Errno: ", 0), 0u) << conn.GetErrorText();
}

// Without a socket each transfer must fail with a result and a text; closing still succeeds, so it
// can be called at any time.
TEST(CSocketConnection, WithoutSocketEveryTransferFails) {
    CSocketConnection conn;
    EXPECT_EQ(conn.SendData("x", 1, false), E_FAIL);
    EXPECT_EQ(conn.GetErrorText(), "Invalid Socket Handle");
    EXPECT_EQ(conn.ReceiveData(0), E_FAIL);
    EXPECT_EQ(conn.GetErrorText(), "Invalid Socket Handle");
    EXPECT_EQ(conn.SendRaw("x", 1), -1);
    char c;
    EXPECT_EQ(conn.Read(&c, 1, false), E_FAIL);
    EXPECT_EQ(conn.TakeReceived(&c, 1, false), E_FAIL);
    EXPECT_EQ(conn.SetBlockingMode(true), E_FAIL);
    EXPECT_EQ(conn.GetErrorText(), "SetBlockingMode: Invalid Socket handle");
    EXPECT_EQ(conn.CloseSocket(), 0);
}

TEST(CSocketConnection, FormatSocketErrorLayout) {
    // FormatSocketError reads errno, so it is set directly before the call. With -1 there is no
    // socket to ask, and the text says so in place of the getsockopt part.
    errno = ECONNREFUSED;
    std::string none = CSocketConnection::FormatSocketError(-1);
    const std::string refused = std::strerror(ECONNREFUSED);
    EXPECT_EQ(none, " Errno: " + refused + "  INVALID_SOCKET handle WSAGetLastError " + std::to_string(ECONNREFUSED) +
                        ":" + refused);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Set after socket(), which could change errno itself. The fresh socket has no error of its
    // own, hence "getsockopt: 0:" beside the EAGAIN text.
    errno = EAGAIN;
    std::string with = CSocketConnection::FormatSocketError(s);
    close(s);
    const std::string again = std::strerror(EAGAIN);
    EXPECT_EQ(with, " Errno: " + again + "  getsockopt: 0:" + std::strerror(0) + " errno: " + again +
                        " WSAGetLastError " + std::to_string(EAGAIN) + ":" + again);
}

TEST(CSocketConnection, ConnectsOverLoopbackAndExchanges) {
    LoopbackListener server;
    CSocketConnection conn;
    ASSERT_EQ(conn.Connect("127.0.0.1", server.port), 0) << conn.GetErrorText();
    EXPECT_TRUE(conn.IsConnected());
    EXPECT_FALSE(conn.IsBlocking());
    EXPECT_NE(fcntl(conn.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
    // Connect could finish before this call because the system completes the handshake for a
    // listening socket and queues the connection.
    int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(conn.SendData("hello", 5, false), 0);
    char got[5];
    ASSERT_EQ(read(peer, got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    WriteAll(peer, Pattern(300));
    // The 300 bytes may arrive in pieces; in blocking mode Read waits for all of them.
    ASSERT_EQ(conn.SetBlockingMode(true), 0);
    std::vector<uint8_t> back(300);
    EXPECT_EQ(conn.Read(back.data(), 300, false), 0);
    EXPECT_EQ(back, Pattern(300));
    conn.CloseSocket();
    EXPECT_EQ(conn.GetSocket(), -1);
    EXPECT_FALSE(conn.IsConnected());
    close(peer);
}

TEST(CSocketConnection, ConnectFailuresCarryTheDetail) {
    int port = 0;
    {
        LoopbackListener gone;  // a port that was free a moment ago and is closed now
        port = gone.port;
    }
    struct Case {
        const char* host;
        int port;
    } cases[] = {{"127.0.0.1", port}, {"", 2220}};
    for (const Case& c : cases) {
        CSocketConnection conn;
        // Selects the connect with a time limit; the last connection in this test leaves the limit
        // unset and takes the other path.
        conn.SetConnectTimeout(1000);
        EXPECT_EQ(conn.Connect(c.host, c.port), E_FAIL) << c.host;
        const std::string text = conn.GetErrorText();
        // Both a refused port and an empty host name give a text with this beginning, so callers
        // can rely on it whatever the cause.
        EXPECT_EQ(text.rfind("CONNECT problem Error:  Errno: ", 0), 0u) << text;
        EXPECT_NE(text.find("WSAGetLastError"), std::string::npos);
        // A failed connect leaves no socket behind.
        EXPECT_EQ(conn.GetSocket(), -1);
        EXPECT_FALSE(conn.IsConnected());
    }
    CSocketConnection plain;  // the unbounded connect path
    EXPECT_EQ(plain.Connect("127.0.0.1", port), E_FAIL);
    EXPECT_NE(plain.GetErrorText().find(std::strerror(ECONNREFUSED)), std::string::npos) << plain.GetErrorText();
}

TEST(CSocketConnection, ResolvesDottedAndLocalNames) {
    EXPECT_EQ(CSocketConnection::ResolveHost("127.0.0.1"), "127.0.0.1");
    // The answer has to be the IPv4 address in dotted form.
    EXPECT_EQ(CSocketConnection::ResolveHost("localhost"), "127.0.0.1");
    // An empty result stands for a name that could not be resolved.
    EXPECT_EQ(CSocketConnection::ResolveHost(""), "");
}

TEST(CSocketConnection, ListenOnHeldPortFailsAndPrints) {
    // Set up before Listen, so that the line it prints is caught.
    PrintCapture capture;
    // Keeps its port bound for the whole test, so the second bind on it must fail.
    LoopbackListener holder;
    CSocketConnection conn;
    EXPECT_EQ(conn.Listen(holder.port), E_FAIL);
    EXPECT_EQ(conn.GetErrorText().rfind("Bind failed, Address already in use. Error:  Errno: ", 0), 0u)
        << conn.GetErrorText();
    EXPECT_EQ(conn.GetSocket(), -1);
    EXPECT_TRUE(capture.WaitFor("Bind failed, Address already in use. Error: "));
}

TEST(CSocketConnection, ListenAcceptAttachServesAClient) {
    CSocketConnection server;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(server.BindAndListen(a), 0) << server.GetErrorText();
    // A listening socket is left blocking, unlike one from Attach or Connect.
    EXPECT_TRUE(server.IsBlocking());
    socklen_t len = sizeof(a);
    // Bound with port 0, so the real port has to be read back before a client can connect.
    getsockname(server.GetSocket(), reinterpret_cast<sockaddr*>(&a), &len);

    CSocketConnection client;
    ASSERT_EQ(client.Connect("127.0.0.1", ntohs(a.sin_port)), 0);
    int accepted = accept(server.GetSocket(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    CSocketConnection served;
    EXPECT_EQ(served.Attach(accepted), 0);
    EXPECT_FALSE(served.IsConnected());  // Attach leaves the flag alone
    EXPECT_EQ(client.SendData("ping", 4, false), 0);
    ASSERT_EQ(served.SetBlockingMode(true), 0);
    // The deadline turns a lost byte into a failure after two seconds instead of a test that
    // hangs.
    served.SetDeadline(2000);
    char got[4];
    EXPECT_EQ(served.Read(got, 4, false), 0);
    EXPECT_EQ(std::string(got, 4), "ping");
}

// One thread sends while this one receives on the same connection, and the peer returns every
// byte. Receiving has to go on meanwhile: if nothing drained the echo, the peer would block in its
// write, stop reading and so stall the sender.
TEST(CSocketConnection, SendAndReceiveFromTwoThreads) {
    SocketPair sp;
    ASSERT_TRUE(sp.ok);
    CSocketConnection conn;
    ASSERT_EQ(conn.Attach(sp.Give()), 0);
    auto out = Pattern(200000);
    std::thread echo([&] {
        // The peer echoes everything back.
        std::vector<uint8_t> buf(4096);
        size_t total = 0;
        while (total < out.size()) {
            ssize_t n = read(sp.fds[1], buf.data(), buf.size());
            if (n <= 0) break;
            std::vector<uint8_t> part(buf.begin(), buf.begin() + n);
            WriteAll(sp.fds[1], part);
            total += static_cast<size_t>(n);
        }
    });
    std::thread sender([&] {
        int r = conn.SendData(out.data(), static_cast<int>(out.size()), false);
        // 1 means that bytes are still waiting, so it flushes until 0 reports the last of them
        // gone.
        while (r == 1) {
            std::this_thread::sleep_for(1ms);
            r = conn.FlushSend();
        }
        EXPECT_EQ(r, 0);
    });
    std::vector<uint8_t> back;
    // The number of rounds is limited, so missing bytes end in a failed comparison and not in an
    // endless loop.
    for (int i = 0; i < 5000 && conn.ReceivedLength() < static_cast<int>(out.size()); ++i) {
        int r = conn.ReceiveData(4096);
        ASSERT_NE(r, E_FAIL);
        // Pauses only when the socket had nothing to give; otherwise it reads on at once.
        if (r == 1) std::this_thread::sleep_for(1ms);
    }
    sender.join();
    echo.join();
    back.resize(out.size());
    // All bytes have been gathering in the receive buffer; taking them in one go checks their
    // order over the whole transfer.
    EXPECT_EQ(conn.TakeReceived(back.data(), static_cast<int64_t>(back.size()), false), 0);
    EXPECT_EQ(back, out);
}

}  // namespace

// Beside the detailed error text, each failure keeps its cause in plain words for the line a user reads.
TEST(CSocketConnection, FailuresKeepAPlainReason) {
    int port = 0;
    {
        // Used only for its number: at the end of the block the port is closed and a connect to it
        // is refused.
        LoopbackListener gone;
        port = gone.port;
    }
    const struct {
        const char* host;
        int port;
        const char* reason;
    } cases[] = {
        {"127.0.0.1", port, "connection refused: nothing listens on that port"},
        {"", 2220, "the host name \"\" is not known"},
    };
    for (const auto& c : cases) {
        CSocketConnection conn;
        conn.SetConnectTimeout(1000);
        EXPECT_EQ(conn.Connect(c.host, c.port), E_FAIL);
        EXPECT_EQ(conn.GetReason(), c.reason) << c.host;
    }
    // The next operation starts without it.
    CSocketConnection conn;
    EXPECT_EQ(conn.Connect("127.0.0.1", port), E_FAIL);
    // The failed connect left no socket, so this call fails too. Even so it must clear the old
    // reason first.
    conn.SetBlockingMode(true);
    EXPECT_EQ(conn.GetReason(), "");

    PrintCapture capture;
    LoopbackListener holder;
    CSocketConnection listener;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address wants the port in network byte order.
    a.sin_port = htons(static_cast<uint16_t>(holder.port));
    EXPECT_EQ(listener.BindAndListen(a), E_FAIL);
    EXPECT_EQ(listener.GetReason(), "the port is taken by another program");
    // The known text first, then the plain line.
    EXPECT_TRUE(capture.WaitFor("cannot listen on 127.0.0.1 port " + std::to_string(holder.port) +
                                ": the port is taken by another program; choose another port"));
    // Turns an error number into words without any socket, so the case can be checked without
    // trying to open a low port.
    EXPECT_EQ(CSocketConnection::PlainReason(EACCES), "permission denied (ports below 1024 need privileges)");
}
