#include "upload/CSocketConnectionSSL.h"

#include "testsupport/TempDir.h"
#include "testsupport/CLiveServerStandIn.h"
#include "upload/CQuessalComm.h"
#include "upload/CommunicationTypes.h"
#include "upload/tests/TestCertificates.h"
#include "upload/tests/UploadTestHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A program started for one test, its output read through a pipe; ended by its id.
class Child {
public:
    bool Start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
        return rc == 0;
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    // Reads output until a line holds the text; returns that line ("" at the time limit).
    std::string WaitForLine(const std::string& part, int timeoutMs = kEventWaitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl;
            while ((nl = m_buffer.find('\n')) != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                m_seen += line + "\n";
                if (line.find(part) != std::string::npos) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd pfd{m_out, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[4096];
            ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0) return "";
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& Seen() const { return m_seen; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
    std::string m_seen;
};

int PortOf(const std::string& acceptLine) {
    auto colon = acceptLine.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(acceptLine.c_str() + colon + 1);
}

// openssl s_server presenting cert on 127.0.0.1, reversing every line it gets.
struct SServer {
    SServer(const TestCertificate& cert, const TempDir& dir) {
        cert.WritePem(dir.File("cert.pem"), dir.File("key.pem"));
        started = child.Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", dir.File("cert.pem"), "-key",
                               dir.File("key.pem"), "-rev", "-naccept", "1"});
        port = PortOf(child.WaitForLine("ACCEPT"));
    }
    Child child;
    bool started = false;
    int port = 0;
};

// A holder that frees its context at the end of the test.
struct Holder {
    explicit Holder(SSL_CTX* ctx) { holder.context = ctx; }
    ~Holder() { CSocketConnectionSSL::ReleaseSslContext(&holder); }
    SslContextHolder holder;
};

// A plain TCP listener on 127.0.0.1 whose one connection is served by a function.
class PlainPeer {
public:
    explicit PlainPeer(std::function<void(int)> serve) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 4);
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this, serve] {
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) return;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            close(c);
        });
    }
    ~PlainPeer() {
        m_thread.join();
        close(m_fd);
    }
    int port = 0;

private:
    int m_fd = -1;
    std::thread m_thread;
};

TEST(CSocketConnectionSSL, ErrorNames) {
    const char* names[] = {
        "SSL_ERROR_NONE\n",           "SSL_ERROR_SSL",     "SSL_ERROR_WANT_READ",   "SSL_ERROR_WANT_WRITE",
        "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL", "SSL_ERROR_ZERO_RETURN", "SSL_ERROR_WANT_CONNECT",
        "SSL_ERROR_WANT_ACCEPT"};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(CSocketConnectionSSL::SslErrorName(i), names[i]);
}

TEST(CSocketConnectionSSL, WithoutContextItIsPlainTcp) {
    std::atomic<bool> done{false};
    PlainPeer peer([&](int c) {
        char buf[5];
        ssize_t n = recv(c, buf, 5, MSG_WAITALL);
        if (n == 5) send(c, "world", 5, MSG_NOSIGNAL);
        while (!done) std::this_thread::sleep_for(1ms);
    });
    CSocketConnectionSSL conn;
    ASSERT_EQ(conn.Connect("127.0.0.1", peer.port), 0) << conn.GetErrorText();
    EXPECT_FALSE(conn.IsBlocking());
    EXPECT_FALSE(conn.HasSsl());
    EXPECT_EQ(conn.ReceiveData(0), 1);  // nothing yet: would block
    EXPECT_EQ(conn.SendData("hello", 5, false), 0);
    EXPECT_EQ(conn.FlushSend(), 2);
    ASSERT_TRUE(WaitFor([&] { return conn.ReceiveData(0) != 1; }));
    char got[5];
    EXPECT_EQ(conn.Read(got, 5, false), 0);
    EXPECT_EQ(std::string(got, 5), "world");
    done = true;
}

TEST(CSocketConnectionSSL, HandshakeWithOpensslServerAndDataBothWays) {
    TempDir dir;
    TestCertificate cert("localhost");
    SServer server(cert, dir);
    ASSERT_TRUE(server.started);
    ASSERT_GT(server.port, 0) << server.child.Seen();
    Holder client(cert.ClientContext());
    CSocketConnectionSSL conn(&client.holder);
    conn.SetConnectTimeout(5000);
    ASSERT_EQ(conn.Connect("localhost", server.port), 0) << conn.GetErrorText();
    EXPECT_TRUE(conn.HasSsl());
    ASSERT_EQ(conn.SetBlockingMode(true), 0);
    conn.SetDeadline(5000);
    EXPECT_EQ(conn.SendData("hello tls\n", 10, false), 0) << conn.GetErrorText();
    char got[10];
    ASSERT_EQ(conn.Read(got, 10, false), 0) << conn.GetErrorText();
    EXPECT_EQ(std::string(got, 10), "slt olleh\n");
}

// The client refuses servers it cannot verify; each row is one s_server and one client.
TEST(CSocketConnectionSSL, RefusesWrongHostNameAndUntrustedCertificate) {
    struct Case {
        const char* what;
        const char* serverName;
        bool trustServer;
        const char* reason;
    } cases[] = {
        {"certificate for another host", "other.example", true, "hostname mismatch"},
        {"certificate nobody trusts", "localhost", false, "self-signed certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestCertificate serverCert(c.serverName);
        TestCertificate otherCert("localhost");
        SServer server(serverCert, dir);
        ASSERT_GT(server.port, 0);
        Holder client(c.trustServer ? serverCert.ClientContext() : otherCert.ClientContext());
        CSocketConnectionSSL conn(&client.holder);
        conn.SetConnectTimeout(5000);
        EXPECT_EQ(conn.Connect("localhost", server.port), E_FAIL);
        const std::string text = conn.GetErrorText();
        EXPECT_EQ(text.rfind("SSL Error : SSL_ERROR_SSL", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(conn.GetSocket(), -1);
    }
}

// Plain TCP peers that do not speak TLS: each fails the handshake with the text, in bounded time.
TEST(CSocketConnectionSSL, PlainPeersFailTheHandshakeWithoutHanging) {
    struct Case {
        const char* what;
        std::function<void(int)> serve;
        const char* expected;
    } cases[] = {
        {"garbage",
         [](int c) {
             const std::string junk(600, 'G');
             send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
             char buf[512];
             recv(c, buf, sizeof(buf), 0);
             std::this_thread::sleep_for(200ms);
         },
         "SSL Error : SSL_ERROR_SSL"},
        {"closes at once", [](int) {}, "SSL Error : "},
        {"never answers",
         [](int c) {
             char buf[512];
             recv(c, buf, sizeof(buf), 0);
             std::this_thread::sleep_for(500ms);
         },
         "SSL Error : SSL_ERROR_WANT_READ (handshake timed out)"},
    };
    TestCertificate cert("localhost");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlainPeer peer(c.serve);
        Holder client(cert.ClientContext());
        CSocketConnectionSSL conn(&client.holder);
        conn.SetConnectTimeout(300);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(conn.Connect("localhost", peer.port), E_FAIL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(conn.GetErrorText().rfind(c.expected, 0), 0u) << conn.GetErrorText();
    }
}

// Both ends are ours: the accepted side runs the server handshake on its first transfer.
TEST(CSocketConnectionSSL, AcceptedSocketHandshakesOnFirstTransferAndPeerCloseEndsReads) {
    TestCertificate cert("localhost");
    Holder serverCtx(cert.ServerContext());
    Holder clientCtx(cert.ClientContext());
    std::atomic<bool> clientDone{false};
    std::string serverGot;
    PlainPeer listener([&](int c) {
        CSocketConnectionSSL served(&serverCtx.holder);
        served.Attach(dup(c));
        int r = 1;
        auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end && served.ReceivedLength() < 4) {
            r = served.ReceiveData(0);
            if (r == E_FAIL) break;
            if (r == 1) std::this_thread::sleep_for(1ms);
        }
        char buf[4] = {};
        if (served.TakeReceived(buf, 4, false) == 0) serverGot.assign(buf, 4);
        r = served.SendData("pong", 4, false);
        while (r == 1) r = served.FlushSend();
        while (!clientDone) std::this_thread::sleep_for(1ms);
        // Leaving closes the socket: the client's next read must end, not spin.
    });
    CSocketConnectionSSL conn(&clientCtx.holder);
    conn.SetConnectTimeout(3000);
    ASSERT_EQ(conn.Connect("localhost", listener.port), 0) << conn.GetErrorText();
    conn.SetBlockingMode(true);
    conn.SetDeadline(3000);
    ASSERT_EQ(conn.SendData("ping", 4, false), 0) << conn.GetErrorText();
    char got[4];
    ASSERT_EQ(conn.Read(got, 4, false), 0) << conn.GetErrorText();
    EXPECT_EQ(std::string(got, 4), "pong");
    clientDone = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.Read(got, 1, false), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(conn.GetErrorText().rfind("SSL Error : ", 0), 0u) << conn.GetErrorText();
    EXPECT_EQ(serverGot, "ping");
}

TEST(CSocketConnectionSSL, UploadRunsEndToEndOverTls) {
    PrintCapture prints;
    TestCertificate cert("localhost");
    TempDir dir;
    CLiveServerStandIn server;
    SSL_CTX* serverCtx = cert.ServerContext();
    server.SetTlsContext(serverCtx);
    SSL_CTX_free(serverCtx);
    server.SetFolder(dir.Path());
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    Holder client(cert.ClientContext());
    auto node = std::make_unique<CQuessalComm>();
    CQuessalComm::Timing t;
    t.connectMs = 3000;
    t.replyMs = 3000;
    t.closeWaitMs = 10;
    node->SetTiming(t);
    node->SetSslContext(&client.holder);
    ASSERT_EQ(node->TextCommand(("init tlsstream localhost " + std::to_string(server.Port())).c_str()), 0);
    const auto first = ChunkBytes(0, 20000);
    const auto second = ChunkBytes(1, 77);
    node->PostMessage(MakeChunkMessage(0, first));
    node->PostMessage(MakeChunkMessage(1, second));
    ASSERT_TRUE(server.WaitForFrames(3, 5000)) << prints.All();
    node.reset();
    ASSERT_TRUE(server.WaitForFrames(4, 5000)) << prints.All();
    auto frames = server.Frames();
    EXPECT_EQ(frames[0].type, uint32_t(COMM_LIVE_GET_STREAM_ID));
    EXPECT_EQ(frames[1].type, uint32_t(COMM_LIVE_FILE));
    EXPECT_EQ(frames[1].data, first);
    EXPECT_EQ(frames[2].data, second);
    EXPECT_EQ(frames[2].texts[0], "1");
    EXPECT_EQ(frames[3].type, uint32_t(COMM_LIVE_CLOSE));
    EXPECT_EQ(frames[3].streamId, 1);
    EXPECT_EQ(ReadFile(frames[1].storedFile), std::string(first.begin(), first.end()));
}

TEST(LiveServerTool, ServesAnUploadAndLogsEveryFrame) {
    const std::string tool = std::string(ORV_BINARY_DIR) + "/bin/orv-liveserver";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "orv-liveserver not built";
    PrintCapture prints;
    TempDir dir;
    Child child;
    ASSERT_TRUE(child.Start({tool, "--port", "0", "--dir", dir.Path()}));
    const int port = PortOf(child.WaitForLine("listening on 127.0.0.1:"));
    ASSERT_GT(port, 0) << child.Seen();
    {
        CQuessalComm node;
        CQuessalComm::Timing t;
        t.connectMs = 2000;
        t.replyMs = 2000;
        t.closeWaitMs = 10;
        node.SetTiming(t);
        ASSERT_EQ(node.TextCommand(("init toolstream 127.0.0.1 " + std::to_string(port)).c_str()), 0);
        node.PostMessage(MakeChunkMessage(0, ChunkBytes(0, 1234)));
        EXPECT_NE(child.WaitForLine("frame LIVE_FILE"), "") << child.Seen();
    }
    EXPECT_NE(child.WaitForLine("frame LIVE_CLOSE length 12 id 1"), "") << child.Seen();
    EXPECT_NE(child.Seen().find("frame LIVE_GET_STREAM_ID length 22 name \"toolstream\""), std::string::npos)
        << child.Seen();
    EXPECT_NE(child.Seen().find("sequence \"0\" name \"toolstream\" data 1234 bytes"), std::string::npos);
    const auto bytes = ChunkBytes(0, 1234);
    EXPECT_EQ(ReadFile(dir.File("000001_toolstream_1_0.chunk")), std::string(bytes.begin(), bytes.end()));
}

}  // namespace
