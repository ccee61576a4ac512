// Runs the program itself, build/bin/orvante --headless, in a temporary home: commands on
// standard input, lines read back from standard output.
#include "engine/tests/CGraphTestSupport.h"
#include "testsupport/Sanitizers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <thread>
#include <sstream>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using graphtest::kHead;
using graphtest::TempDir;

namespace {

const char* const kBinary = ORV_BINARY_DIR "/bin/orvante";

class Program {
public:
    explicit Program(const std::string& home) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execl(kBinary, kBinary, "--headless", "--home", home.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Program() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        CloseInput();
        if (m_out >= 0) close(m_out);
    }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Bytes written to standard input that the program has not read yet.
    int InputPending() const {
        int n = 0;
        return ioctl(m_in, FIONREAD, &n) == 0 ? n : -1;
    }
    // Writes the bytes as they are, in one write when the pipe takes them.
    void SendRaw(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(m_in, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }
    void Send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }

    // Reads output until the predicate holds over the lines so far, or the time is up.
    bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& done, int timeoutMs = kEventWaitMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTimeoutMs(timeoutMs));
        while (!done(lines)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{m_out, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) return done(lines);
            m_partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = m_partial.find('\n')) != std::string::npos) {
                lines.push_back(m_partial.substr(0, nl));
                m_partial.erase(0, nl + 1);
            }
        }
        return true;
    }
    bool WaitLine(const std::string& line, int timeoutMs = kEventWaitMs) {
        return ReadUntil(
            [&](const std::vector<std::string>& l) {
                for (const auto& x : l)
                    if (x == line) return true;
                return false;
            },
            timeoutMs);
    }

    // Sends the signal and waits for the exit; the exit code, or -1 when it did not end in time.
    int StopWith(int signal, int timeoutMs, int* elapsedMs) {
        auto start = std::chrono::steady_clock::now();
        kill(m_pid, signal);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            *elapsedMs = static_cast<int>(ms.count());
            if (r == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (ms.count() > timeoutMs) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool Running() {
        int status = 0;
        return waitpid(m_pid, &status, WNOHANG) == 0;
    }

    std::vector<std::string> lines;

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_exited = false;
    std::string m_partial;
};

// Listing blocks: runs of lines that begin with the head line and continue with node lines.
std::vector<std::vector<std::string>> Listings(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> blocks;
    bool inBlock = false;
    for (const auto& l : lines) {
        if (l == kHead || l.rfind(std::string(kHead) + " ", 0) == 0) {
            blocks.push_back({l});
            inBlock = true;
        } else if (inBlock && (l.rfind("[", 0) == 0 || l == "(empty)")) {
            blocks.back().push_back(l);
        } else {
            inBlock = false;
        }
    }
    return blocks;
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kBinary)) GTEST_SKIP() << "no " << kBinary;
        home.Write(
            "inputs/sources.cfg",
            "selecteddevice=test\nfile=\nvideocapturedevice=\nvideoinputpin=\naudiocapturedevice=\naudioinputpin=\n");
    }
    void Launch() {
        program = std::make_unique<Program>(home.Path());
        ASSERT_TRUE(program->Started());
    }
    // Sends the lines and waits until they have made n more listings, the last one as given.
    bool Step(const std::vector<std::string>& commands, size_t n, const std::vector<std::string>& last,
              int timeoutMs = kEventWaitMs) {
        size_t before = Listings(program->lines).size();
        for (const auto& c : commands) program->Send(c);
        return program->ReadUntil(
            [&](const std::vector<std::string>& l) {
                auto blocks = Listings(l);
                return blocks.size() >= before + n && blocks.back() == last;
            },
            timeoutMs);
    }
    // Sends the lines and then "add none", whose "added" line the graph posts after everything
    // the lines made; returns the number of listings in between (-1 when the line never came).
    int ListingsBeforeSentinel(const std::vector<std::string>& commands, bool suppressed) {
        size_t start = program->lines.size();
        for (const auto& c : commands) program->Send(c);
        program->Send("add none");
        size_t at = 0;
        bool seen = program->ReadUntil([&](const std::vector<std::string>& l) {
            for (size_t i = start; i < l.size(); ++i)
                if (l[i].rfind("added none [", 0) == 0) {
                    at = i;
                    return true;
                }
            return false;
        });
        if (!seen) return -1;
        if (!suppressed)  // the sentinel's own listing, so that the next step starts clean
            program->ReadUntil([&](const std::vector<std::string>& l) {
                return Listings(std::vector<std::string>(l.begin() + static_cast<long>(at), l.end())).size() == 1;
            });
        return static_cast<int>(Listings(std::vector<std::string>(program->lines.begin() + static_cast<long>(start),
                                                                  program->lines.begin() + static_cast<long>(at)))
                                    .size());
    }
    std::vector<std::string> LastListing() {
        auto all = Listings(program->lines);
        return all.empty() ? std::vector<std::string>{} : all.back();
    }
    bool Printed(const std::string& line) {
        for (const auto& l : program->lines)
            if (l == line) return true;
        return false;
    }
    void ExpectCleanStop(int signal = SIGTERM) {
        int elapsed = 0;
        // A stop that hangs fails; how long a stop takes on a machine with every core busy is not
        // this test's business (a limit of seconds failed there).
        const int limit = EventWaitMs(kEventWaitMs);
        EXPECT_EQ(program->StopWith(signal, limit, &elapsed), 0);
        EXPECT_LT(elapsed, limit);
    }

    TempDir home;
    std::unique_ptr<Program> program;
};

using Block = std::vector<std::string>;

TEST_F(HeadlessTest, GraphCommandsFromStandardInput) {
    Launch();
    program->Send("printf hello world");
    EXPECT_TRUE(program->WaitLine("hello world"));

    // "begingraph" twice: the second leaves the head alone.
    ASSERT_TRUE(Step({"begingraph", "add template", "begingraph"}, 3, Block{kHead}));
    auto blocks = Listings(program->lines);
    EXPECT_EQ(blocks[blocks.size() - 2], (Block{kHead, "[1] Template node"}));

    // A trailing blank makes the type word unknown: nothing is added or printed.
    EXPECT_TRUE(Step({"add template "}, 1, Block{kHead}));
    EXPECT_FALSE(Printed("added template  [1]"));

    // Delete, then add: the slot stays empty and the id is not reused.
    auto nodes = [](int last) {
        Block b{kHead, "(empty)"};
        for (int i = 2; i <= last; ++i) b.push_back("[" + std::to_string(i) + "] Template node");
        return b;
    };
    EXPECT_TRUE(Step({"add template", "add template", "delete 1", "add template"}, 4, nodes(3)));
    EXPECT_TRUE(Printed("added template [1]"));
    EXPECT_TRUE(Printed("added template [3]"));

    // link 0 9 changes nothing; a link made twice lists twice and one unlink removes both.
    EXPECT_TRUE(Step({"link 0 9"}, 1, nodes(3)));
    Block twice = nodes(3);
    twice[2] += " 3 3";
    EXPECT_TRUE(Step({"link 2 3", "link 2 3"}, 2, twice));
    EXPECT_TRUE(Step({"unlink 2 3"}, 1, nodes(3)));

    // A msg to a missing node gives no listing, one to a node does.
    EXPECT_EQ(ListingsBeforeSentinel({"msg 9 init", "msg 1 init"}, false), 0);  // adds node 4
    EXPECT_EQ(ListingsBeforeSentinel({"msg 2 init"}, false), 1);                // adds node 5

    // The suppression forms: "on" and "1" suppress, the word alone toggles, "off" ends it.
    EXPECT_EQ(ListingsBeforeSentinel({"supressgraphupdates on", "add template", "supressgraphupdates 1"}, true), 0);
    EXPECT_TRUE(Step({"supressgraphupdates"}, 1, nodes(7)));
    EXPECT_EQ(ListingsBeforeSentinel({"supressgraphupdates", "add template"}, true), 0);
    EXPECT_TRUE(Step({"supressgraphupdates off"}, 1, nodes(9)));
    ExpectCleanStop();
}

TEST_F(HeadlessTest, ScriptsInTheHomeFolder) {
    home.Write("scripts/autostart.orv", "printf started\n");
    home.Write("scripts/defs.orv",
               "define SRC 1\ndefine SINK 2\ndefine A AB\n"
               "begingraph\naddselectedsource\nadd template\nlink 0 SRC\nlink SRC SINK\nprintf A\n");
    home.Write("scripts/outer.orv", "define X outer\nexec inner.orv\nprintf X\n");
    home.Write("scripts/inner.orv", "printf X\n");
    home.Write("scripts/empty.orv", "");
    Launch();
    EXPECT_TRUE(program->WaitLine("started"));
    ASSERT_FALSE(program->lines.empty());
    EXPECT_EQ(program->lines.front(), "started");

    program->Send("lastscript");
    EXPECT_TRUE(program->WaitLine("Script: autostart.orv"));

    // One listing for the whole script, at its end.
    EXPECT_EQ(ListingsBeforeSentinel({"exec defs.orv"}, false), 1);
    auto blocks = Listings(program->lines);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[blocks.size() - 2],
              (Block{std::string(kHead) + " 1", "[1] Generated video and audio 2", "[2] Template node"}));
    EXPECT_TRUE(Printed("AB"));

    // A nested script starts without the definitions of the one that runs it.
    // The inner script's "off" lists, and so does the outer's.
    EXPECT_EQ(ListingsBeforeSentinel({"exec outer.orv"}, false), 2);
    std::vector<std::string> tail;
    for (const auto& l : program->lines)
        if (l == "X" || l == "outer") tail.push_back(l);
    EXPECT_EQ(tail, (std::vector<std::string>{"X", "outer"}));

    // An empty script yields one listing.
    EXPECT_EQ(ListingsBeforeSentinel({"exec empty.orv"}, false), 1);
    program->Send("exec missing.orv");
    program->Send("lastexec");
    EXPECT_TRUE(program->WaitLine("Script: empty.orv"));
    ExpectCleanStop();
}

TEST_F(HeadlessTest, EndOfInputOnlyStopsTheReadingAndSigintShutsDown) {
    Launch();
    program->Send("begingraph");
    program->Send("addselectedsource");
    program->Send("link 0 1");
    program->Send("start");
    program->Send("printf running");
    EXPECT_TRUE(program->WaitLine("running"));
    // A last line without its line end is run once the input ends: its answer shows the reading
    // has ended.
    program->SendRaw("printf input ended");
    program->CloseInput();
    EXPECT_TRUE(program->WaitLine("input ended"));
    EXPECT_TRUE(program->Running());
    ExpectCleanStop(SIGINT);
    EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/log"));
}

TEST_F(HeadlessTest, SigtermWhileTheTestSourceRuns) {
    home.Write("scripts/autostart.orv", "begingraph\naddselectedsource\nadd none\nlink 0 1\nlink 1 2\nstart\n");
    Launch();
    EXPECT_TRUE(program->ReadUntil([](const std::vector<std::string>& l) { return !Listings(l).empty(); }, 30000));
    // Answered after the start script, so the source has been started.
    program->Send("printf source started");
    EXPECT_TRUE(program->WaitLine("source started"));
    ExpectCleanStop(SIGTERM);
}

}  // namespace

namespace {
// CPU seconds the process used so far (user and system).
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}
}  // namespace

// The sanitizer trees check the same paths with fewer nodes; the normal tree keeps the long runs.
constexpr int kBurst = kUnderSanitizer ? 300 : 2000;

TEST_F(HeadlessTest, PipedBurstOfAddsLosesNone) {
    Launch();
    std::string burst = "begingraph\nsupressgraphupdates on\n";
    for (int i = 0; i < kBurst; ++i) burst += "add template\n";
    burst += "supressgraphupdates off\n";
    program->SendRaw(burst);
    EXPECT_TRUE(program->WaitLine("[" + std::to_string(kBurst) + "] Template node", 120000));
    EXPECT_EQ(CountPrefix(program->lines, "added template ["), size_t(kBurst));
    EXPECT_TRUE(Step({"begingraph"}, 1, {kHead}, 60000));
    ExpectCleanStop();
}

TEST_F(HeadlessTest, LongScriptEndsWithItsListing) {
    std::string script = "begingraph\n";
    const int count = kBurst / 2;
    for (int i = 0; i < count; ++i) script += "add template\n";
    home.Write("scripts/long.orv", script);
    Launch();
    program->Send("exec long.orv");
    const std::string last = "[" + std::to_string(count) + "] Template node";
    ASSERT_TRUE(program->WaitLine(last, 120000));
    auto blocks = Listings(program->lines);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().size(), size_t(count) + 1);
    EXPECT_EQ(blocks.back().back(), last);
    EXPECT_TRUE(Step({"begingraph"}, 1, {kHead}, 60000));
    ExpectCleanStop();
}

TEST_F(HeadlessTest, BlockedOutputDropsLinesAndNothingSpins) {
    Launch();
    program->Send("printf started");
    ASSERT_TRUE(program->WaitLine("started"));
    // Far more than the pipe holds, and nobody reads meanwhile.
    const std::string text(300, 'y');
    std::string lines;
    // More than the standard output's queue absorbs as a burst.
    for (int i = 0; i < 6000; ++i) lines += "printf " + text + "\n";
    program->SendRaw(lines);
    program->Send("begingraph");
    program->Send("add template");  // typed while the output is blocked
    // Once the program has read its input, all but a queue's worth has reached the blocked
    // output; from then on nothing should run.
    ASSERT_TRUE(graphtest::WaitFor([&] { return program->InputPending() == 0; }, 60000));
    const double cpuBefore = ProcessCpuSeconds(program->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuUsed = ProcessCpuSeconds(program->Pid()) - cpuBefore;
    EXPECT_LT(cpuUsed, 0.5) << "the program spun while its output was blocked";
    // Reading again: the drop count comes once the output flows.
    EXPECT_TRUE(program->ReadUntil(
        [](const std::vector<std::string>& l) {
            for (const auto& x : l)
                if (x.find("messages dropped while output was blocked)") != std::string::npos) return true;
            return false;
        },
        30000));
    program->Send("showgraph");
    EXPECT_TRUE(program->WaitLine("[1] Template node", 30000)) << "the command typed meanwhile ran";
    ExpectCleanStop();
}

TEST_F(HeadlessTest, RefusalsAndHelpAreTold) {
    home.Write("scripts/empty.orv", "\n");
    Launch();
    program->Send("begingraph");
    program->Send("add avcconv");
    program->Send("add qcomm");
    ASSERT_TRUE(program->WaitLine("added qcomm [2]"));
    const std::pair<const char*, const char*> cases[] = {
        {"help", "Commands: exec SCRIPT"},
        {"frobnicate now", "unknown command \"frobnicate\": try 'help'"},
        {"msg 99 init", "msg: no node 99"},
        {"msg x init", "msg: \"x\" is not a node id"},
        {"link 1 99", "link 1 99: refused"},
        {"delete 42", "delete 42: refused"},
        {"add nosuch", "add: unknown node type \"nosuch\""},
        {"exec nosuch.orv", "exec: cannot run script \"nosuch.orv\""},
        {"opentelnet 70000", "console: \"70000\" is no port"},
        {"msg 2 init demo 127.0.0.1 99999", "qcomm: \"99999\" is no port"},
        {"addselectedsource nosuch.cfg", "addselectedsource: cannot read"},
    };
    for (const auto& [command, text] : cases) {
        size_t from = program->lines.size();
        program->Send(command);
        bool seen = program->ReadUntil([&, &text = text](const std::vector<std::string>& l) {
            for (size_t i = from; i < l.size(); ++i)
                if (l[i].find(text) != std::string::npos) return true;
            return false;
        });
        EXPECT_TRUE(seen) << command << " -> " << text;
    }
    ExpectCleanStop();
}
