#include "engine/remote/CTelnetInterface.h"

#include "engine/control/COrvanteMain.h"
#include "engine/tests/CGraphTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using graphtest::WaitFor;

namespace {

// Short sleeps, and a wall clock that stands at the time the test began until the test moves it.
ManualClockOptions ConsoleClockOptions() {
    ManualClockOptions o = graphtest::ShortSleepOptions();
    o.realWall = false;
    o.localFromWall = true;
    o.wall = CClock().WallMicros();
    return o;
}

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class Client {
public:
    explicit Client(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    void Send(const std::string& bytes) { ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
    // Reads what arrives within the time; false once the peer has closed.
    bool Pump(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return open;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            open = false;
            return false;
        }
        received.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool WaitText(const std::string& text, int ms = 3000) {
        return WaitFor([&] { Pump(5); return received.find(text) != std::string::npos; }, ms);
    }
    bool WaitClosed(int ms = 3000) {
        return WaitFor([&] { return !Pump(5); }, ms);
    }
    int fd = -1;
    bool connected = false;
    bool open = true;
    std::string received;
};

const std::string kGreeting = "Welcome to ORV remote. Try 'help'. Close with 'close'.\r\n";

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("ORVANTE_CONSOLE_ADDRESS");
        unsetenv("ORVANTE_CONSOLE_PASSWORD");
        home.Write("scripts/autostart.orv", "\n");
    }
    void TearDown() override {
        main.reset();
        unsetenv("ORVANTE_CONSOLE_ADDRESS");
        unsetenv("ORVANTE_CONSOLE_PASSWORD");
    }
    // A controller with a console listening on a free port, as "opentelnet" makes it.
    void Open() {
        main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
        port = FreePort();
        main->PostText(("opentelnet " + std::to_string(port)).c_str());
        ASSERT_TRUE(WaitFor([&] { return listener.Printed().size() > 0 && Listening(); }));
    }
    bool Listening() {
        Client probe(port);
        return probe.connected;
    }
    std::string Printed() {
        std::string all;
        for (auto& p : listener.Printed()) all += p + "|";
        return all;
    }

    ManualClock clock{ConsoleClockOptions()};
    graphtest::TempDir home;
    graphtest::Recorder listener;
    std::unique_ptr<COrvanteMain> main;
    int port = 0;
};

}  // namespace

TEST_F(ConsoleTest, GreetingAndOutputToEveryClient) {
    Open();
    Client a(port), b(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    ASSERT_TRUE(b.WaitText(kGreeting));
    EXPECT_EQ(a.received.substr(0, kGreeting.size()), kGreeting);
    ASSERT_TRUE(a.WaitText("accepting admin connection."));
    EXPECT_NE(a.received[kGreeting.size()], '\0') << "the greeting has no zero byte";
    a.Send("printf hi\r\n");
    const std::string line("hi\r\n\0", 5);
    EXPECT_TRUE(a.WaitText(line));
    EXPECT_TRUE(b.WaitText(line));
    EXPECT_NE(Printed().find("opening listen port: " + std::to_string(port) + "\r\n"), std::string::npos) << Printed();
    EXPECT_NE(Printed().find("accepting admin connection.\r\n"), std::string::npos);
}

TEST_F(ConsoleTest, GraphListingsReachClients) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    a.Send("begingraph");
    EXPECT_TRUE(a.WaitText("Graph Controller Head"));
    EXPECT_EQ(a.received.back(), '\0');
}

TEST_F(ConsoleTest, TwentySixthClientWaits) {
    Open();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 25; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->WaitText(kGreeting)) << i;
    }
    Client extra(port);
    EXPECT_TRUE(extra.connected);  // in the backlog
    extra.Pump(150);
    EXPECT_EQ(extra.received.find("Welcome"), std::string::npos);
    clients[3]->Send("close");
    EXPECT_TRUE(clients[3]->WaitClosed());
    EXPECT_TRUE(extra.WaitText(kGreeting));
}

TEST_F(ConsoleTest, CloseWordAndInterruptBytesEndTheClient) {
    Open();
    Client a(port), b(port), c(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    ASSERT_TRUE(b.WaitText(kGreeting));
    ASSERT_TRUE(c.WaitText(kGreeting));
    a.Send("close");
    b.Send(std::string("\xFF\xF4\xFF\xFD\x06", 5));
    c.Send("close\r\n");  // with its line end it is a command the interpreter skips
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // two chunks, not one
    c.Send("printf still here");
    EXPECT_TRUE(c.WaitText(std::string("still here\r\n\0", 13)));
}

TEST_F(ConsoleTest, IdleClientIsClosedAndLogged) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    // The announcement of this client is the last output it gets; then it stays silent.
    ASSERT_TRUE(a.WaitText("accepting admin connection."));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.Advance(301LL * 1000000);
    EXPECT_TRUE(a.WaitClosed());
    std::string log;
    ASSERT_TRUE(WaitFor([&] {
        log.clear();
        for (auto& e : std::filesystem::directory_iterator(home.Folder() + "log")) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            log += ss.str();
        }
        return log.find("Closing connection to admin 0. ") != std::string::npos;
    })) << log;
}

TEST_F(ConsoleTest, ClientThatClosesItsSideEndsAtOnce) {
    CTelnetInterface console;
    port = FreePort();
    console.PostText(("open " + std::to_string(port)).c_str());
    ASSERT_TRUE(WaitFor([&] { return console.IsListening(); }));
    {
        Client a(port);
        ASSERT_TRUE(a.WaitText(kGreeting));
        ASSERT_EQ(console.ClientCount(), 1);
    }
    EXPECT_TRUE(WaitFor([&] { return console.ClientCount() == 0; }, 2000));
}

TEST_F(ConsoleTest, OpenMovesThePortAndClientsStay) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    int next = FreePort();
    a.Send("open " + std::to_string(next));
    int old = port;
    port = next;
    ASSERT_TRUE(WaitFor([&] { return Listening(); }));
    port = old;
    EXPECT_TRUE(WaitFor([&] { return !Listening(); })) << "the old port is given up";
    Client b(next);
    EXPECT_TRUE(b.WaitText(kGreeting));
    a.Send("printf moved");
    EXPECT_TRUE(a.WaitText(std::string("moved\r\n\0", 8)));
    EXPECT_TRUE(b.WaitText(std::string("moved\r\n\0", 8)));
    EXPECT_NE(Printed().find("listening was enabled.\r\n"), std::string::npos);
}

TEST_F(ConsoleTest, PasswordGuardsCommandsAndOutput) {
    setenv("ORVANTE_CONSOLE_PASSWORD", "s3cret", 1);
    Open();
    Client wrong(port), right(port);
    ASSERT_TRUE(wrong.WaitText(kGreeting));
    ASSERT_TRUE(right.WaitText(kGreeting));
    right.Send("s3cret\r\n");
    // Nothing before the password: a printed line does not reach the client that has not given it.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    wrong.Send("printf leak");
    EXPECT_TRUE(wrong.WaitClosed());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    right.Send("printf ok");
    EXPECT_TRUE(right.WaitText(std::string("ok\r\n\0", 5)));
    EXPECT_EQ(right.received.find("leak"), std::string::npos);
    EXPECT_EQ(Printed().find("leak"), std::string::npos) << "the wrong password ran nothing";
}

TEST_F(ConsoleTest, BeyondLoopbackWithoutPasswordRefusesToListen) {
    setenv("ORVANTE_CONSOLE_ADDRESS", "0.0.0.0", 1);
    main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
    port = FreePort();
    main->PostText(("opentelnet " + std::to_string(port)).c_str());
    ASSERT_TRUE(WaitFor([&] { return Printed().find("ORVANTE_CONSOLE_PASSWORD") != std::string::npos; })) << Printed();
    EXPECT_FALSE(Listening());
}

TEST_F(ConsoleTest, BinaryAndOverlongInputDoNotHurt) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        std::string junk(1 + rng() % 300, '\0');
        for (char& ch : junk) ch = static_cast<char>(rng());
        // Never an "open" that would move the console, nor a script.
        if (junk.rfind("open", 0) == 0 || junk.rfind("exec", 0) == 0) junk[0] = 'x';
        send(a.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        a.Pump(5);
    }
    a.Send(std::string(1000, 'z'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client b(port);
    ASSERT_TRUE(b.WaitText(kGreeting, 5000));
    b.Send("printf alive");
    EXPECT_TRUE(b.WaitText(std::string("alive\r\n\0", 8), 5000));
}

TEST_F(ConsoleTest, ShutdownEndsTheConsoleOnItsOwnThread) {
    int before = RegisteredThreadCount();
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    main.reset();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return RegisteredThreadCount() <= before; })) << RegisteredThreadCount() << " vs " << before;
}
