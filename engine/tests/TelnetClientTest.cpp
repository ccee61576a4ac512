// Debian's telnet client against the console, driven in a pty by telnet_session.py.
#include "engine/control/COrvanteMain.h"
#include "engine/tests/CGraphTestSupport.h"
#include "testsupport/FreePorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

using graphtest::WaitFor;

namespace {

// Each test gets its own controller with a telnet console on a free port, and runs one client
// session against it.
class TelnetClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values from the environment of whoever runs the tests must not change the console's
        // address or password.
        unsetenv("ORVANTE_CONSOLE_ADDRESS");
        unsetenv("ORVANTE_CONSOLE_PASSWORD");
        home.Write("scripts/autostart.orv", "\n");
        main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
        port = FreeTcpPort();
        ASSERT_NE(port, 0);
        main->PostText(("opentelnet " + std::to_string(port)).c_str());
        // PostText only queues the command, so the port is polled until it accepts a connection;
        // the client could otherwise start too early.
        ASSERT_TRUE(WaitFor([&] { return Listening(); }, 10000));
    }
    void TearDown() override { main.reset(); }

    bool Listening() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    }
    std::string Printed() {
        std::string all;
        // The bar after each entry lets RunSession look for a whole entry as "|line-1|" and not
        // for a part of a longer one.
        for (auto& p : listener.Printed()) all += p + "|";
        return all;
    }
    // Runs a session; the script's exit status, its output in transcript.
    int Session(const std::string& mode, std::string& transcript) {
        std::string cmd = "python3 " + std::string(ORV_SOURCE_DIR) + "/engine/tests/telnet_session.py " + mode + " " +
                          std::to_string(port) + " " + std::to_string(FreeTcpPort());
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        if (p == nullptr) return -1;
        char buf[4096];
        // Appends by count, not as a C string, so that NUL bytes in the client's output do not cut
        // the transcript short.
        for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) transcript.append(buf, n);
        int status = pclose(p);
        // A script killed by a signal gives -1, which RunSession treats as a failure, since only 0
        // passes and only 77 skips.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Three commands, each printed by the controller, then Ctrl-C closes the session.
    void RunSession(const std::string& mode) {
        std::string transcript;
        int status = Session(mode, transcript);
        if (status == 77) GTEST_SKIP() << "no telnet client";
        EXPECT_EQ(status, 0) << transcript;
        for (int i = 1; i <= 3; ++i) {
            const std::string text = mode + "-" + std::to_string(i);
            // The controller prints from its own queue, possibly after the session has ended,
            // hence the wait.
            EXPECT_TRUE(WaitFor([&] { return Printed().find("|" + text + "|") != std::string::npos; })) << Printed();
        }
        EXPECT_EQ(Printed().find("unknown command"), std::string::npos) << Printed();
    }

    graphtest::TempDir home;
    graphtest::Recorder listener;
    std::unique_ptr<COrvanteMain> main;
    int port = 0;
};

}  // namespace

// The mode selects the script's behaviour and also begins the expected texts, here "line-1" to
// "line-3".
TEST_F(TelnetClientTest, DefaultModeToAnotherPort) { RunSession("line"); }
TEST_F(TelnetClientTest, NegotiatingAsOnPort23) { RunSession("negotiated"); }
TEST_F(TelnetClientTest, ModeCharacterRefused) { RunSession("character"); }
TEST_F(TelnetClientTest, CharacterModeKept) { RunSession("kept"); }
