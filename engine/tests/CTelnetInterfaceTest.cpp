#include "engine/remote/CTelnetInterface.h"

#include "engine/control/COrvanteMain.h"
#include "engine/tests/CGraphTestSupport.h"
#include "engine/tests/FakeController.h"
#include "engine/tests/TelnetClientBytes.h"
#include "testsupport/FreePorts.h"
#include "testsupport/PrintCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

class Client {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's).
    explicit Client(int port, int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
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
    // Waits for the text; gives up at once when the peer has closed without it.
    bool WaitText(const std::string& text, int ms = kEventWaitMs) {
        WaitFor(
            [&] {
                Pump(5);
                return received.find(text) != std::string::npos || !open;
            },
            ms);
        return received.find(text) != std::string::npos;
    }
    bool WaitClosed(int ms = kEventWaitMs) {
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
        listener.HoldUpTo(4096);  // 50 consoles print their lines at once
    }
    void TearDown() override {
        main.reset();
        unsetenv("ORVANTE_CONSOLE_ADDRESS");
        unsetenv("ORVANTE_CONSOLE_PASSWORD");
    }
    // A controller with a console listening on a free port, as "opentelnet" makes it.
    void Open() {
        main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
        port = FreeTcpPort();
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
    EXPECT_TRUE(WaitFor([&] { return Printed().find("accepting admin connection.\r\n") != std::string::npos; }));
}

TEST_F(ConsoleTest, GraphListingsReachClients) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    a.Send("begingraph\r\n");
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
    c.Send("close\r\n");
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ConsoleTest, IdleClientIsClosedAndLogged) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    // The announcement of this client is the last output it gets; then it stays silent.
    ASSERT_TRUE(a.WaitText("accepting admin connection."));
    // An answer shows the console has taken this client in before the clock moves.
    a.Send("printf taken in\r\n");
    ASSERT_TRUE(a.WaitText(std::string("taken in\r\n\0", 11)));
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
    port = FreeTcpPort();
    console.PostText(("open " + std::to_string(port)).c_str());
    ASSERT_TRUE(WaitFor([&] { return console.IsListening(); }));
    {
        Client a(port);
        ASSERT_TRUE(a.WaitText(kGreeting));
        ASSERT_EQ(console.ClientCount(), 1);
    }
    EXPECT_TRUE(WaitFor([&] { return console.ClientCount() == 0; }));
}

// Whatever the console was given at creation takes the clients' commands, each line as it was
// typed, and is left when the console ends; no controller of the product's own is needed.
TEST_F(ConsoleTest, CommandsGoToTheControllerItWasGiven) {
    FakeController controller;
    CTelnetInterface console(&controller);
    port = FreeTcpPort();
    console.PostText(("open " + std::to_string(port)).c_str());
    ASSERT_TRUE(WaitFor([&] { return console.IsListening(); }));
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    a.Send("printf one\r\nshowgraph  \r\n");
    ASSERT_TRUE(WaitFor([&] { return controller.Commands().size() >= 2; }));
    EXPECT_EQ(controller.Commands(), (std::vector<std::string>{"printf one", "showgraph"}));
    EXPECT_TRUE(controller.Removed().empty());
}

TEST_F(ConsoleTest, AConsoleThatEndsLeavesTheControllerItWasGiven) {
    FakeController controller;
    auto* console = new CTelnetInterface(&controller);
    const void* gone = static_cast<CMessageReceiverBase*>(console);
    // No port: a console that never listened ends itself, on its own thread.
    console->PostText("open 65536");
    ASSERT_TRUE(WaitFor([&] { return controller.Removed().size() == 1; }));
    EXPECT_EQ(controller.Removed()[0], gone);
    EXPECT_TRUE(WaitFor([] { return CTelnetInterface::EndingCount() == 0; }));
    EXPECT_TRUE(controller.Commands().empty());
}

TEST_F(ConsoleTest, OpenMovesThePortAndClientsStay) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    int next = FreeTcpPort();
    a.Send("open " + std::to_string(next) + "\r\n");
    int old = port;
    port = next;
    ASSERT_TRUE(WaitFor([&] { return Listening(); }));
    port = old;
    EXPECT_TRUE(WaitFor([&] { return !Listening(); })) << "the old port is given up";
    Client b(next);
    EXPECT_TRUE(b.WaitText(kGreeting));
    a.Send("printf moved\r\n");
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
    // The answer to a first command shows the password was taken.
    right.Send("printf in\r\n");
    ASSERT_TRUE(right.WaitText(std::string("in\r\n\0", 5)));
    wrong.Send("printf leak\r\n");
    // Closed once its line was read: had it run, its output would come before the next command's.
    EXPECT_TRUE(wrong.WaitClosed());
    right.Send("printf ok\r\n");
    EXPECT_TRUE(right.WaitText(std::string("ok\r\n\0", 5)));
    EXPECT_EQ(right.received.find("leak"), std::string::npos);
    EXPECT_EQ(Printed().find("leak"), std::string::npos) << "the wrong password ran nothing";
}

TEST_F(ConsoleTest, BeyondLoopbackWithoutPasswordRefusesToListen) {
    setenv("ORVANTE_CONSOLE_ADDRESS", "0.0.0.0", 1);
    main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
    port = FreeTcpPort();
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
        // Never a Ctrl-C (0x03, or IAC IP), which ends the client.
        for (char& ch : junk)
            if (ch == '\x03' || ch == '\xF4') ch = 'y';
        // Never an "open" that would move the console, nor a script.
        if (junk.rfind("open", 0) == 0 || junk.rfind("exec", 0) == 0) junk[0] = 'x';
        send(a.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        a.Pump(5);
    }
    a.Send(std::string(1000, 'z'));
    // The answer to a line after the junk shows the console has read all of it.
    a.Send("\r\nprintf junk read\r\n");
    EXPECT_TRUE(a.WaitText(std::string("junk read\r\n\0", 12)));
    Client b(port);
    ASSERT_TRUE(b.WaitText(kGreeting));
    b.Send("printf alive\r\n");
    EXPECT_TRUE(b.WaitText(std::string("alive\r\n\0", 8)));
}

TEST_F(ConsoleTest, ShutdownEndsTheConsoleOnItsOwnThread) {
    int before = RegisteredThreadCount();
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    main.reset();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return RegisteredThreadCount() <= before; }))
        << RegisteredThreadCount() << " vs " << before;
}

TEST_F(ConsoleTest, EachLineIsOneCommandWhateverTheSegments) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    a.Send("printf one\r\nprintf two\nprintf three\r\n");
    const std::string longText(193, 'a');  // a 200-byte line
    a.Send("printf " + longText.substr(0, 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the line arrives in two segments
    a.Send(longText.substr(50) + "\r\n");
    EXPECT_TRUE(a.WaitText(std::string("three\r\n\0", 8)));
    EXPECT_TRUE(a.WaitText(longText + "\r\n"));
    EXPECT_NE(a.received.find(std::string("one\r\n\0", 6)), std::string::npos);
    EXPECT_NE(a.received.find(std::string("two\r\n\0", 6)), std::string::npos);
    EXPECT_EQ(Printed().find("printf"), std::string::npos) << "no piece ran as a command of its own: " << Printed();
    EXPECT_EQ(Printed().find("unknown command"), std::string::npos) << Printed();
}

TEST_F(ConsoleTest, OverlongLineIsRefusedToItsClientOnly) {
    Open();
    Client a(port), b(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    ASSERT_TRUE(b.WaitText(kGreeting));
    a.Send("printf " + std::string(5000, 'b') + "\r\nprintf after\r\n");
    EXPECT_TRUE(a.WaitText("a line of over 4096 bytes was refused"));
    EXPECT_TRUE(a.WaitText(std::string("after\r\n\0", 8)));
    EXPECT_TRUE(b.WaitText(std::string("after\r\n\0", 8)));
    EXPECT_EQ(b.received.find("refused"), std::string::npos);
    EXPECT_EQ(a.received.find("bbbb"), std::string::npos) << "nothing of the long line ran";
}

TEST_F(ConsoleTest, OneClientsBlobDoesNotHoldUpAnother) {
    Open();
    Client a(port), b(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    ASSERT_TRUE(b.WaitText(kGreeting));
    std::thread flood([&] {
        std::string blob(1 << 20, 'x');
        send(a.fd, blob.data(), blob.size(), MSG_NOSIGNAL);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Send("printf quick\r\n");
    EXPECT_TRUE(b.WaitText(std::string("quick\r\n\0", 8)));
    flood.join();
}

TEST_F(ConsoleTest, SilentCrowdDoesNotLockTheAdministratorOut) {
    setenv("ORVANTE_CONSOLE_PASSWORD", "s3cret", 1);
    Open();
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 25; ++i) crowd.push_back(std::make_unique<Client>(port));
    // Connections may reach the accept queue out of order, so a newcomer can still push the
    // administrator out before the password arrives; trying again gets in.
    bool in = false;
    for (int attempt = 0; attempt < 3 && !in; ++attempt) {
        Client admin(port);
        if (!admin.WaitText(kGreeting)) continue;
        admin.Send("s3cret\r\nprintf admin in\r\n");
        in = admin.WaitText(std::string("admin in\r\n\0", 11));
    }
    EXPECT_TRUE(in);
}

TEST_F(ConsoleTest, ClientWithoutPasswordIsClosedAfterTenSeconds) {
    setenv("ORVANTE_CONSOLE_PASSWORD", "s3cret", 1);
    Open();
    Client silent(port);
    ASSERT_TRUE(silent.WaitText(kGreeting));
    // A later client's greeting shows the console has run past the silent one's start; on the
    // unmoved clock it must still be open.
    Client later(port);
    ASSERT_TRUE(later.WaitText(kGreeting));
    EXPECT_TRUE(silent.Pump(0));
    clock.SkipMonotonic(11000000);
    EXPECT_TRUE(silent.WaitClosed());
}

TEST_F(ConsoleTest, PasswordsThatCannotBeTypedAreRefusedAtStart) {
    const std::pair<std::string, bool> cases[] = {
        {"s3cret", true},
        {"two words", true},
        {std::string(4096, 'p'), true},
        {std::string(4097, 'p'), false},
        {"ends in blank ", false},
        {"tab\there", false},
        {std::string("bell\a"), false},
    };
    for (const auto& [password, typeable] : cases)
        EXPECT_EQ(CTelnetInterface::PasswordProblem(password).empty(), typeable) << password.substr(0, 20);

    setenv("ORVANTE_CONSOLE_PASSWORD", "ends in blank ", 1);
    main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
    port = FreeTcpPort();
    main->PostText(("opentelnet " + std::to_string(port)).c_str());
    ASSERT_TRUE(WaitFor([&] { return Printed().find("cannot be typed: it ends in a blank") != std::string::npos; }))
        << Printed();
    EXPECT_FALSE(Listening());
}

TEST(ConsolePorts, OpenArgumentsTable) {
    const std::pair<const char*, int> cases[] = {
        {"", 3310},          {"0", 0},         {"1", 1},      {"65535", 65535},
        {"65536", -1},       {"70000", -1},    {"-1", -1},    {"abc", -1},
        {"host 4000", 4000}, {"host abc", -1}, {"a b c", -1}, {"99999999999", -1},
        {"  2220 ", 2220},
    };
    for (const auto& [args, port] : cases)
        EXPECT_EQ(CTelnetInterface::ParseOpenPort(args), port) << "\"" << args << "\"";
}

TEST_F(ConsoleTest, RefusedPortsAndFailedBindsLeaveNoThreads) {
    main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
    main->PostText("printf ready");
    ASSERT_TRUE(WaitFor([&] { return Printed().find("ready") != std::string::npos; }));
    const int before = RegisteredThreadCount();
    // A port another program holds: the bind fails.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    const int taken = ntohs(a.sin_port);
    for (int i = 0; i < 50; ++i) main->PostText(("opentelnet " + std::to_string(taken)).c_str());
    for (const char* bad : {"opentelnet 70000", "opentelnet -1", "opentelnet abc", "opentelnet 65536"})
        main->PostText(bad);
    main->PostText("printf done");
    ASSERT_TRUE(WaitFor([&] { return Printed().find("done") != std::string::npos; }, 30000));
    EXPECT_TRUE(WaitFor([&] { return RegisteredThreadCount() <= before; }, 30000))
        << RegisteredThreadCount() << " threads, " << before << " before";
    EXPECT_TRUE(WaitFor([&] { return Printed().find("\"70000\" is no port") != std::string::npos; })) << Printed();
    EXPECT_TRUE(WaitFor([&] { return Printed().find("\"abc\" is no port") != std::string::npos; }));
    close(blocker);
}

TEST_F(ConsoleTest, SecondConsoleOnTheSamePortIsRefused) {
    Open();
    main->PostText(("opentelnet " + std::to_string(port)).c_str());
    EXPECT_TRUE(WaitFor([&] {
        return Printed().find("a console listens on port " + std::to_string(port) + " already") != std::string::npos;
    })) << Printed();
}

namespace {

using namespace telnetbytes;

// The three-byte telnet commands in what the console sent; nothing else it sends holds 0xFF.
std::string TelnetCommands(const std::string& received) {
    std::string out;
    for (size_t i = received.find('\xFF'); i != std::string::npos; i = received.find('\xFF', i + 3))
        out += received.substr(i, 3);
    return out;
}

std::string Shown(const std::string& text) { return text + "\r\n" + std::string(1, '\0'); }

}  // namespace

// A telnet client's bytes as they come over a real connection: negotiation ahead of the first
// command and between commands, Enter as CR NUL, Ctrl-C as the interrupt or as 0x03 right after
// a line in the same segment. Every command runs, the options are refused once each, and the
// client ends after the text before its Ctrl-C has run.
TEST_F(ConsoleTest, TelnetClientBytesRunEveryCommandAndCtrlCEndsIt) {
    struct Case {
        const char* name;
        const char* prefix;  // of the texts its commands print
        std::vector<std::string> segments;
        std::string refusals;
    };
    const Case cases[] = {
        {"negotiating at connect, line mode",
         "a",
         {kPort23Options + "printf a1\r\n", "printf a2\r\n", "printf a3\r\n" + kInterrupt},
         kPort23Refusals},
        {"character mode",
         "b",
         {kModeCharacter, std::string("printf b1\r\0", 11), std::string("printf b2\r\0printf b3\r\0\x03", 23)},
         Bytes({0xff, 0xfc, 0x03, 0xff, 0xfc, 0x01})},
        {"options between commands",
         "c",
         {"printf c1\r\n" + kModeCharacter + "printf c2\r\n", "printf c3\r\n" + kInterrupt},
         Bytes({0xff, 0xfc, 0x03, 0xff, 0xfc, 0x01})},
    };
    Open();
    Client watcher(port);
    ASSERT_TRUE(watcher.WaitText(kGreeting));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client a(port);
        ASSERT_TRUE(a.WaitText(kGreeting));
        for (const std::string& s : c.segments) {
            a.Send(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one segment each
        }
        EXPECT_TRUE(a.WaitClosed());
        for (int i = 1; i <= 3; ++i) {
            const std::string text = c.prefix + std::to_string(i);
            EXPECT_TRUE(watcher.WaitText(Shown(text))) << text << " did not run";
        }
        EXPECT_EQ(TelnetCommands(a.received), c.refusals) << "each option refused once";
        EXPECT_EQ(Printed().find("unknown command"), std::string::npos) << Printed();
    }
}

// Every place taken: a newcomer gets the place of the client that has completed no line for the
// longest, once that is 60 s; bytes without a line end do not count, and that client is told why.
TEST_F(ConsoleTest, FullConsoleMakesRoomFromTheClientLongestWithoutALine) {
    Open();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < CTelnetInterface::kMaxClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->WaitText(kGreeting)) << i;
    }
    auto sendLines = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            clients[static_cast<size_t>(i)]->Send("printf line" + std::to_string(i) + "\r\n");
        for (int i = from; i < to; ++i)
            ASSERT_TRUE(clients[static_cast<size_t>(i)]->WaitText(Shown("line" + std::to_string(i)))) << i;
    };
    clock.SkipMonotonic(30LL * 1000000);
    clients[1]->Send("pri");  // a byte a minute, never a line
    sendLines(0, 1);
    clock.SkipMonotonic(1LL * 1000000);
    sendLines(2, CTelnetInterface::kMaxClients);
    clock.SkipMonotonic(34LL * 1000000);  // client 1: 65 s without a line, client 0: 35 s
    Client first(port);
    ASSERT_TRUE(first.WaitText(kGreeting));
    EXPECT_TRUE(clients[1]->WaitClosed());
    EXPECT_NE(clients[1]->received.find("no line for 60 s"), std::string::npos) << clients[1]->received;

    // Nobody has gone 60 s without a line now: the next one waits.
    Client second(port);
    second.Pump(200);
    EXPECT_EQ(second.received.find("Welcome"), std::string::npos);
    clock.SkipMonotonic(30LL * 1000000);  // client 0: 65 s, clients 2 and up: 64 s, first: 30 s
    EXPECT_TRUE(second.WaitText(kGreeting));
    EXPECT_TRUE(clients[0]->WaitClosed());
    for (int i = 2; i < CTelnetInterface::kMaxClients; ++i) {
        clients[static_cast<size_t>(i)]->Pump(1);
        EXPECT_TRUE(clients[static_cast<size_t>(i)]->open) << i;
    }
    first.Pump(1);
    EXPECT_TRUE(first.open);
    EXPECT_EQ(first.received.find("no line"), std::string::npos);
}

// With a password, a telnet client's negotiation ahead of it and Enter as CR NUL after it are no
// part of it.
TEST_F(ConsoleTest, PasswordAfterTelnetNegotiationAndWithCrNul) {
    setenv("ORVANTE_CONSOLE_PASSWORD", "s3cret", 1);
    Open();
    Client a(port), b(port);
    ASSERT_TRUE(a.WaitText(kGreeting));
    ASSERT_TRUE(b.WaitText(kGreeting));
    a.Send(kPort23Options + "s3cret\r\n");
    b.Send(kModeCharacter + std::string("s3cret\r", 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the NUL in a segment of its own
    b.Send(std::string("\0", 1));
    // The answers say that the chunk holding the password has been read.
    ASSERT_TRUE(a.WaitText(kPort23Refusals));
    ASSERT_TRUE(b.WaitText(Bytes({0xff, 0xfc, 0x03, 0xff, 0xfc, 0x01})));
    a.Send("printf p1\r\n");
    b.Send(std::string("printf p2\r\0", 11));
    EXPECT_TRUE(a.WaitText(Shown("p1")));
    EXPECT_TRUE(a.WaitText(Shown("p2")));
    EXPECT_TRUE(b.WaitText(Shown("p1")));
    EXPECT_TRUE(b.WaitText(Shown("p2")));
}

// Every line of a burst reaches a connected client, in order: the console's queue and the
// client's backlog hold them, where the queue's limit used to drop half of them.
TEST_F(ConsoleTest, AClientConnectedWhileA260LineScriptRunsReceivesAll260) {
    std::string script;
    for (int i = 1; i <= 260; ++i) script += "printf line " + std::to_string(i) + "\n";
    home.Write("scripts/lines.orv", script);
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText("accepting admin connection."));
    a.Send("exec lines.orv\r\n");
    ASSERT_TRUE(a.WaitText(std::string("line 260\r\n\0", 11), 30000)) << a.received.size();
    size_t at = 0;
    for (int i = 1; i <= 260; ++i) {
        const std::string line = std::string("line ") + std::to_string(i) + std::string("\r\n\0", 3);
        size_t found = a.received.find(line, at);
        ASSERT_NE(found, std::string::npos) << "line " << i << " missing or out of order";
        at = found + line.size();
    }
}

// A client that takes nothing gets every line in order up to its backlog; past it lines are
// dropped for it alone, and one line says how many, where they went missing.
namespace {
// The frames a client received after the greeting, each up to its zero byte; an unfinished
// last piece is left out.
std::vector<std::string> ZeroFrames(const std::string& received) {
    std::vector<std::string> frames;
    size_t at = received.rfind(kGreeting, 0) == 0 ? kGreeting.size() : 0;
    for (size_t zero; (zero = received.find('\0', at)) != std::string::npos; at = zero + 1)
        frames.push_back(received.substr(at, zero - at));
    return frames;
}

// A printed line as every client reads it: its text, one CR LF, its zero byte; no other line end.
void ExpectOneLineEach(const std::vector<std::string>& frames) {
    for (const std::string& f : frames) {
        EXPECT_TRUE(f.size() >= 2 && f.compare(f.size() - 2, 2, "\r\n") == 0) << "[" << f << "]";
        EXPECT_EQ(f.find('\n'), f.size() - 1) << "[" << f << "]";
        EXPECT_EQ(f.find('\r'), f.size() - 2) << "[" << f << "]";
    }
}
}  // namespace


TEST_F(ConsoleTest, AClientThatReadsNothingGetsItsLinesInOrderAndOneCountOfTheRest) {
    // Past the backlog and what the sockets hold (script lines have at most 299 characters).
    // Two scripts, as one holds at most 4 MiB.
    constexpr int kLines = 36000;
    const std::string pad(200, 'p');
    for (int part = 0; part < 2; ++part) {
        std::string script;
        for (int i = 1 + part * kLines / 2; i <= (part + 1) * kLines / 2; ++i)
            script += "printf n " + std::to_string(i) + " " + pad + "\n";
        if (part == 1) script += "printf end of burst\n";
        home.Write("scripts/burst" + std::to_string(part) + ".orv", script);
    }
    Open();
    Client slow(port, 4096);  // a small receive buffer, so that the backlog is what fills
    Client sender(port);
    ASSERT_TRUE(slow.WaitText("accepting admin connection."));
    ASSERT_TRUE(sender.WaitText("accepting admin connection."));
    sender.Send("exec burst0.orv\r\nexec burst1.orv\r\n");
    // The console hands printed lines on in the order they were printed, each to every client at
    // once. So once the sender, which reads, has a line printed after the burst, the whole burst
    // has been offered to the slow client, which has read nothing yet. (Lines printed while the
    // sender's own backlog is still full are dropped for it: it asks again.)
    int k = 0;
    const auto sayAfter = [&](Client& reader) {
        bool arrived = false;
        for (; k < 600 && !arrived; ++k) {
            sender.Send("printf after burst " + std::to_string(k) + "\r\n");
            arrived = WaitFor(
                [&] {
                    sender.Pump(5);
                    if (&reader != &sender) reader.Pump(5);
                    return reader.received.find("after burst") != std::string::npos;
                },
                2000);
        }
        return arrived;
    };
    ASSERT_TRUE(sayAfter(sender)) << "the sender never saw a line printed after the burst";
    // The slow client reads again; a line typed after the burst that reaches it proves its output
    // flows on. Lines typed while its backlog is still full are dropped for it too.
    ASSERT_TRUE(sayAfter(slow));
    ASSERT_TRUE(slow.WaitText("\r\n", 1000));
    // Every line printed has its place: n 1..36000, the end, then the after lines. In order, and
    // each count sits where its lines went missing and says how many.
    std::istringstream in(slow.received);
    std::string line;
    int last = 0, seen = 0, notices = 0;
    while (std::getline(in, line, '\n')) {
        if (!line.empty() && line[0] == '\0') line.erase(0, 1);
        int place = -1;
        if (line.rfind("n ", 0) == 0)
            place = std::atoi(line.c_str() + 2);
        else if (line.rfind("end of burst", 0) == 0)
            place = kLines + 1;
        else if (line.rfind("after burst ", 0) == 0)
            place = kLines + 2 + std::atoi(line.c_str() + 12);
        if (place > 0) {
            EXPECT_EQ(place, last + 1) << line.substr(0, 20) << " with no count between";
            last = place;
            ++seen;
        } else if (line.rfind("console: ", 0) == 0 &&
                   line.find(" lines dropped: this client took its output too slowly") != std::string::npos) {
            ++notices;
            last += std::atoi(line.c_str() + 9);
        }
    }
    EXPECT_GE(last, kLines + 2);
    EXPECT_GE(seen, 100);
    EXPECT_GE(notices, 1) << "the slow client was never past its backlog";
    // The counts end as the lines do: a client that splits at the zero byte reads each alone.
    size_t counts = 0;
    for (const std::string& f : ZeroFrames(slow.received)) {
        if (f.find(" lines dropped: ") != std::string::npos) ++counts;
        EXPECT_EQ(f.find("\r\n"), f.size() - 2) << f.substr(0, 80);
    }
    EXPECT_EQ(counts, static_cast<size_t>(notices));
}

// A client's ESC sequence reaches the other clients escaped, never raw.
TEST_F(ConsoleTest, ControlCharactersFromAClientReachOthersEscaped) {
    Open();
    Client a(port), b(port);
    ASSERT_TRUE(a.WaitText("accepting admin connection."));
    ASSERT_TRUE(b.WaitText("accepting admin connection."));
    a.Send("printf \x1b[2J\x1b]0;OWNED\x07wipe\r\n");
    ASSERT_TRUE(b.WaitText("\\x1b[2J\\x1b]0;OWNED\\x07wipe\r\n"));
    EXPECT_EQ(b.received.find('\x1b'), std::string::npos);
    EXPECT_EQ(b.received.find('\x07'), std::string::npos);
}

// Lines printed with their own line end (refusals, help) and without reach the client alike.
TEST_F(ConsoleTest, EveryPrintedLineEndsInOneCrLfAndItsZeroByte) {
    Open();
    Client a(port);
    ASSERT_TRUE(a.WaitText("accepting admin connection."));
    struct Case {
        const char* command;
        const char* expected;  // the line as the client should read it, before its zero byte
    };
    const Case cases[] = {
        {"printf hi", "hi\r\n"},
        {"nonsense", "nonsense: unknown command \"nonsense\": try 'help'\r\n"},
        {"exec missing.orv", "exec: cannot run script \"missing.orv\": there is no file "},
        {"help", "Commands: exec SCRIPT"},
        {"opentelnet 99999", "console: \"99999\" is no port: give a number from 1 to 65535"},
        {"lastscript", "Script: "},
    };
    for (const Case& c : cases) {
        a.Send(std::string(c.command) + "\r\n");
        ASSERT_TRUE(WaitFor([&] {
            a.Pump(5);
            for (const std::string& f : ZeroFrames(a.received))
                if (f.rfind(c.expected, 0) == 0) return true;
            return false;
        })) << c.command << ": " << a.received;
    }
    ExpectOneLineEach(ZeroFrames(a.received));
}

namespace {
// A controller that takes no command until it is let go.
class StuckController : public FakeController {
public:
    int PostTextWaiting(const char* text, int64_t timeout) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_taken = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_free; });
        lock.unlock();
        return FakeController::PostTextWaiting(text, timeout);
    }
    bool WaitTaken() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_taken; });
    }
    void LetGo() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_taken = false;
    bool m_free = false;
};
}  // namespace

// A console whose queue is at its cap names what it refused: printed lines.
TEST_F(ConsoleTest, PrintedLinesPastTheCapAreCountedAsPrintedLines) {
    PrintCapture prints;
    StuckController controller;
    CTelnetInterface console(&controller);
    console.PostText("a command the controller holds");
    ASSERT_TRUE(controller.WaitTaken());
    auto line = [] {
        char* text = new char[2]{'x', '\0'};
        return CMessage(MSG_PRINTF, text, true, ROUTE_LOCAL);
    };
    int refused = 0;
    for (int i = 0; i < CMessageReceiverBase::kBeyondLimitCap + 7; ++i) refused += console.PostMessage(line()) != 0;
    EXPECT_EQ(refused, 7);
    controller.LetGo();
    EXPECT_TRUE(prints.WaitFor("message queue full: CTelnetInterface dropped 7 printed lines\n")) << prints.All();
    EXPECT_EQ(prints.Count("messages of type"), 0);
}
