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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using graphtest::kHead;
using graphtest::TempDir;

namespace {

const char* const kBinary = ORV_BINARY_DIR "/bin/orvante";
// The standard output's backlog of waiting texts (CStdoutListener::kStdoutBacklog).
constexpr int CStdoutBacklogForTest = 4096;

class Program {
public:
    // outFile: standard output goes to this file instead of a pipe; inFile: standard input comes
    // from this file.
    explicit Program(const std::string& home, const std::string& outFile = "", const std::string& inFile = "") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!inFile.empty()) {
                int fd = open(inFile.c_str(), O_RDONLY);
                if (fd < 0) _exit(126);
                dup2(fd, 0);
                close(fd);
            }
            if (!outFile.empty()) {
                int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) _exit(126);
                dup2(fd, 1);
                close(fd);
            }
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            // Files the scripts name (a recording) go into the home folder.
            if (chdir(home.c_str()) != 0) _exit(126);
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
    // Waits for the exit without a signal; the exit code, or -1 when it did not end in time.
    int WaitExit(int timeoutMs) {
        int elapsed = 0;
        return StopWith(0, timeoutMs, &elapsed);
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

    // link 0 9 changes nothing; a link made twice is refused, and one unlink removes it.
    EXPECT_TRUE(Step({"link 0 9"}, 1, nodes(3)));
    Block once = nodes(3);
    once[2] += " 3";
    EXPECT_TRUE(Step({"link 2 3", "link 2 3"}, 2, once));
    EXPECT_TRUE(
        Printed("link 2 3: refused: node 2 is linked to node 3 already, and a second link would hand it every message "
                "twice"));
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
                if (x.find(" dropped while output was blocked)") != std::string::npos) return true;
            return false;
        },
        30000));
    program->Send("showgraph");
    EXPECT_TRUE(program->WaitLine("[1] Template node", 30000)) << "the command typed meanwhile ran";
    ExpectCleanStop();
}

// Lines a blocked output cannot hold are counted, and the count is printed where they went
// missing: each number follows the one before, or the count of what went between them.
TEST_F(HeadlessTest, BlockedOutputTellsTheDropCountWhereTheGapIs) {
    Launch();
    program->Send("printf started");
    ASSERT_TRUE(program->WaitLine("started"));
    constexpr int kLines = 20000;
    const std::string pad(300, 'y');
    std::string lines;
    for (int i = 1; i <= kLines; ++i) lines += "printf n " + std::to_string(i) + " " + pad + "\n";
    program->SendRaw(lines);
    ASSERT_TRUE(graphtest::WaitFor([&] { return program->InputPending() == 0; }, 60000));
    // A line typed once the output flows again, repeated while the backlog still drops it.
    bool after = false;
    for (int k = 0; k < 60 && !after; ++k) {
        program->Send("printf after " + std::to_string(k));
        after = program->ReadUntil(
            [](const std::vector<std::string>& l) { return !l.empty() && l.back().rfind("after ", 0) == 0; }, 2000);
    }
    ASSERT_TRUE(after);
    int last = 0, seen = 0, notices = 0;
    for (const std::string& l : program->lines) {
        int place = -1;
        if (l.rfind("n ", 0) == 0) place = std::atoi(l.c_str() + 2);
        if (l.rfind("after ", 0) == 0) place = kLines + 1 + std::atoi(l.c_str() + 6);
        if (place > 0) {
            EXPECT_EQ(place, last + 1) << l.substr(0, 12) << " with no count between";
            last = place;
            ++seen;
        } else if (l.rfind("(", 0) == 0 && l.find(" printed lines dropped while output was blocked)") != std::string::npos) {
            ++notices;
            last += std::atoi(l.c_str() + 1);
        }
    }
    EXPECT_GE(notices, 1) << "nothing was dropped: the output was never blocked long enough";
    EXPECT_GE(last, kLines + 1);
    EXPECT_GT(seen, CStdoutBacklogForTest);
    ExpectCleanStop();
}

// A NUL byte inside a line would end the command there and lose the rest without a word: the
// line is refused with one line that shows it, and the next command runs.
TEST_F(HeadlessTest, ALineWithANulByteIsRefusedWithALine) {
    Launch();
    program->Send("printf started");
    ASSERT_TRUE(program->WaitLine("started"));
    program->SendRaw(std::string("printf cut\0 here\n", 17));
    program->SendRaw(std::string("\0printf hidden\n", 15));
    program->SendRaw("printf sentinel\n");
    ASSERT_TRUE(program->WaitLine("sentinel"));
    EXPECT_TRUE(Printed("standard input: \"printf cut\\x00 here\" refused: a NUL byte at byte 11 would cut it "
                        "there: give the command without NUL bytes"));
    EXPECT_TRUE(Printed("standard input: \"\\x00printf hidden\" refused: a NUL byte at byte 1 would cut it there: "
                        "give the command without NUL bytes"));
    EXPECT_FALSE(Printed("cut"));
    EXPECT_FALSE(Printed("hidden"));
    ExpectCleanStop();
}

// Standard input is taken in time linear in its length: a 40 MB line is refused with a line, and
// the next command runs; a line of exactly 1 MiB still is one.
TEST_F(HeadlessTest, ALineOverOneMebibyteIsRefusedAndTheNextRuns) {
    Launch();
    program->Send("printf started");
    ASSERT_TRUE(program->WaitLine("started"));
    const std::string refusal = "standard input: a line of over 1048576 bytes was refused";
    std::thread writer([&] {
        program->SendRaw(std::string(40 * 1000 * 1000, 'x') + "\n");
        program->SendRaw("printf after the long line\n");
        // The longest line taken: "printf " and the rest, 1 MiB in all; then one byte more.
        program->SendRaw("printf " + std::string(1024 * 1024 - 7, 'k') + "\n");
        program->SendRaw("printf " + std::string(1024 * 1024 - 6, 'm') + "\n");
        program->SendRaw("printf sentinel\n");
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ran = program->WaitLine("after the long line", 30000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    writer.join();
    ASSERT_TRUE(ran);
    ASSERT_TRUE(program->WaitLine("sentinel", 30000));
    std::printf("the command after a 40 MB line ran after %lld ms\n", static_cast<long long>(ms.count()));
    int refusals = 0;
    bool longest = false;
    for (const std::string& l : program->lines) {
        refusals += l == refusal;
        if (l.size() == 1024 * 1024 - 7 && l[0] == 'k') longest = true;
        EXPECT_FALSE(l.size() > 0 && (l[0] == 'x' || l[0] == 'm')) << "a refused line ran";
    }
    EXPECT_EQ(refusals, 2);
    EXPECT_TRUE(longest);
    ExpectCleanStop();
}

// What a console client sends reaches the operator's terminal with its control characters
// escaped: an ESC sequence cannot clear the screen or set the title.
TEST_F(HeadlessTest, ConsoleTextReachesTheTerminalEscaped) {
    Launch();
    program->Send("opentelnet 0");
    std::string listening;
    ASSERT_TRUE(program->ReadUntil([&](const std::vector<std::string>& l) {
        for (const auto& x : l)
            if (x.rfind("console: listening on port ", 0) == 0) listening = x;
        return !listening.empty();
    }));
    const int port = std::atoi(listening.c_str() + std::strlen("console: listening on port "));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string hostile = "\x1b[2J\x1b]0;OWNED\x07wipe\r\n";
    ASSERT_EQ(send(fd, hostile.data(), hostile.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hostile.size()));
    EXPECT_TRUE(program->WaitLine(
        "\\x1b[2J\\x1b]0;OWNED\\x07wipe: unknown command \"\\x1b[2J\\x1b]0;OWNED\\x07wipe\": try 'help'", 30000));
    close(fd);
    for (const std::string& l : program->lines) {
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
        EXPECT_EQ(l.find('\x07'), std::string::npos) << l;
    }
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
        {"msg 99 init", "msg 99 init: refused: no node 99"},
        {"msg x init", "msg x init: refused: \"x\" is not a node id"},
        {"link 1 99", "link 1 99: refused"},
        {"delete 42", "delete 42: refused"},
        {"add nosuch", "add nosuch: refused: unknown node type \"nosuch\""},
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

namespace {
// A WAV file of one second of 8000 Hz mono silence, byte for byte: a media file without pictures.
std::string SoundOnlyWav() {
    const uint32_t samples = 8000;
    std::string b;
    auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    b += "RIFF";
    le(36 + samples * 2, 4);
    b += "WAVEfmt ";
    le(16, 4);
    le(1, 2);      // PCM
    le(1, 2);      // mono
    le(8000, 4);   // rate
    le(16000, 4);  // bytes a second
    le(2, 2);      // block
    le(16, 2);     // bits
    b += "data";
    le(samples * 2, 4);
    b.append(samples * 2, '\0');
    return b;
}

// A socket that holds a port on 127.0.0.1, listening, for as long as it lives.
struct HeldPort {
    HeldPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return;
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ~HeldPort() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    int port = 0;
};

// A port on 127.0.0.1 that nothing listens on: bound, not listening, so that connects are refused.
struct RefusingPort {
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    int port = 0;
};

// How a case's line is matched: the whole line, or its start and a part after that.
struct Answer {
    Answer(std::vector<std::string> s, std::string l, std::string c = "", int t = 20000)
        : send(std::move(s)), line(std::move(l)), contains(std::move(c)), timeoutMs(t) {}
    std::vector<std::string> send;
    std::string line;      // the whole line, or its start when `contains` is set
    std::string contains;  // a part of the rest of the line (a list the machine may extend)
    int timeoutMs;
};
}  // namespace

// Every refusal a user can meet here, through the program itself, with the line it prints: what
// was refused, why, and what would be taken.
TEST_F(HeadlessTest, EachRefusalNamesWhatWhyAndWhatWouldBeTaken) {
    const std::string h = home.Path();
    home.Write("inputs/blanks.cfg", "selecteddevice = test\nfile=\n# a comment\n");
    home.Write("inputs/cap.cfg",
               "selecteddevice=cap\nfile=\nvideocapturedevice=Studio Camra\nvideoinputpin=\n"
               "audiocapturedevice=Studio Microphone\naudioinputpin=Mic Inn\n");
    home.Write("inputs/mic.cfg",
               "selecteddevice=cap\nfile=\nvideocapturedevice=none\nvideoinputpin=\naudiocapturedevice=Studio Mic\n"
               "audioinputpin=\n");
    home.Write("inputs/song.cfg", "selecteddevice=file\nfile=" + h + "/song.wav\n");
    home.Write("song.wav", SoundOnlyWav());
    home.Write("inputs/other.cfg", "selecteddevice=tv\nfile=\n");
    home.Write("devices.txt",
               "video name=\"Studio Camera\" layouts=I420 size=176x144 fps=25\n"
               "audio name=\"Studio Microphone\" pins=\"Line In,Mic In\"\n");
    home.Write("scripts/bad.orv", "printf one\nfrob now\nlink 0 99\n");
    setenv("ORVANTE_CAPTURE_DEVICES", home.File("devices.txt").c_str(), 1);
    Launch();
    unsetenv("ORVANTE_CAPTURE_DEVICES");

    HeldPort taken;
    RefusingPort refusing;
    ASSERT_GT(taken.port, 0);
    ASSERT_GT(refusing.port, 0);
    const std::string takenPort = std::to_string(taken.port);
    const std::string notBegun = ": no graph has been begun (run begingraph first)";

    const std::vector<Answer> table = {
        // Before any begingraph.
        {{"start"}, "start" + notBegun},
        {{"stop"}, "stop" + notBegun},
        {{"sdp"}, "sdp" + notBegun},
        {{"showgraph"}, "showgraph" + notBegun},
        {{"add none"},
         "add none" + notBegun + ": the node takes id 0, the graph's own place, and begingraph deletes it"},
        {{"link 0 1"}, "link 0 1: refused: no node 1 (nodes are 0 to 0)"},
        {{"delete 0"}, "delete 0: refused: node 0 holds the place of the graph (run begingraph, which deletes it)"},
        // Ids are whole numbers within int, echoed as typed.
        {{"begingraph", "add template"}, "added template [1]"},
        {{"link 99999999999 1"}, "link 99999999999 1: refused: \"99999999999\" is not a node id (a whole number)"},
        {{"link 1 2147483648"}, "link 1 2147483648: refused: \"2147483648\" is not a node id (a whole number)"},
        {{"delete 1.5"}, "delete 1.5: refused: \"1.5\" is not a node id (a whole number)"},
        {{"destroy 1e308"}, "destroy 1e308: refused: \"1e308\" is not a node id (a whole number)"},
        {{"unlink nan 1"}, "unlink nan 1: refused: \"nan\" is not a node id (a whole number)"},
        {{"delete -1"}, "delete -1: refused: no node -1 (nodes are 0 to 1)"},
        {{"delete 0"}, "delete 0: refused: node 0 is the graph itself"},
        {{"delete"}, "delete: refused: delete needs a node id, as in: delete 1"},
        {{"link 1"}, "link 1: refused: link needs two node ids, as in: link 1 2"},
        {{"link 0 9"}, "link 0 9: refused: no node 9 (nodes are 0 to 1)"},
        {{"link 1 1"}, "link 1 1: refused: a node cannot be linked to itself"},
        {{"msg 9 init"}, "msg 9 init: refused: no node 9 (nodes are 0 to 1)"},
        {{"msg 99999999999 init"}, "msg 99999999999 init: refused: no node 99999999999"},
        {{"msg 1.5 init"}, "msg 1.5 init: refused: \"1.5\" is not a node id (a whole number)"},
        {{"add nosuch"}, "add nosuch: refused: unknown node type \"nosuch\" (types: ", "template"},
        {{"frobnicate now"}, "frobnicate now: unknown command \"frobnicate\": try 'help'"},
        {{"help"}, "Commands: exec SCRIPT", "Ctrl-C (or SIGTERM) ends the headless program"},
        // Source files.
        {{"addselectedsource blanks.cfg"},
         "addselectedsource: " + h +
             "/inputs/blanks.cfg has no key \"selecteddevice\" (its keys: \"file\", "
             "\"selecteddevice \"); write it as selecteddevice=test, with no blanks around \"=\""},
        {{"addselectedsource other.cfg"},
         "addselectedsource: no source for selecteddevice \"tv\" in " + h + "/inputs/other.cfg (sources: ",
         "test"},
        {{"addselectedsource cap.cfg"}, "ERROR: Video device not found"},
        {{},
         "videocapturedevice \"Studio Camra\" is none of the video capture devices (names must match exactly): ",
         "\"Studio Camera\""},
        {{}, "Audio pin not found"},
        {{},
         "audioinputpin \"Mic Inn\" is none of the pins of \"Studio Microphone\" (names must match exactly): "
         "\"Line In\", \"Mic In\", \"Capture\""},
        {{"addselectedsource mic.cfg"}, "ERROR: Audio device not found"},
        {{},
         "audiocapturedevice \"Studio Mic\" is none of the audio capture devices (names must match exactly): ",
         "\"Studio Microphone\""},
        // A media file without pictures (node 4).
        {{"addselectedsource song.cfg", "msg 4 start"},
         "AVCodec File Playback [4]: cannot play " + h +
             "/song.wav: No video stream found (a file without pictures, such as sound only, is not played)"},
        // Scripts: the file looked for; a script's refusals name the script and the line.
        {{"exec demo-kel.orv"},
         "exec: cannot run script \"demo-kel.orv\": there is no file " + h + "/scripts/demo-kel.orv"},
        {{"exec bad.orv"}, "one"},
        {{}, "bad.orv:2: frob now: unknown command \"frob\": try 'help'"},
        {{}, "bad.orv:3: link 0 99: refused: no node 99 (nodes are 0 to 4)"},
        // A console on a port another program holds: the known text, then the plain reason.
        {{"opentelnet " + takenPort}, "Bind failed, Address already in use. Error: ", "Address already in use"},
        {{},
         "cannot listen on 127.0.0.1 port " + takenPort +
             ": the port is taken by another program; choose another port"},
        // The upload to a port where nothing listens: the known lines, then why.
        {{"begingraph", "addselectedsource", "exec upload.orv"}, "conn.Connect NOCONNECT", "", 60000},
        {{},
         "upload: cannot connect to 127.0.0.1 port " + std::to_string(refusing.port) +
             ": connection refused: nothing listens on that port; no stream id yet; the next chunk asks again",
         "",
         60000},
    };
    // The demo road with the upload node (7) in place of the file writer, and 1 s batches.
    home.Write("scripts/upload.orv",
               "add enc15\nadd avcconv\nadd enc21\nadd agg\nadd kel\nadd qcomm\nlink 0 1\nlink 1 2\nlink 1 3\n"
               "link 3 4\nlink 2 5\nlink 4 5\nlink 5 6\nlink 6 7\nmsg 2 init 176 144 64 25 50\nmsg 3 init 1 16000\n"
               "msg 4 init 1 16000 0\nmsg 5 init 1.0\nmsg 6 init 176 144 25 1 16000\nmsg 7 init demo 127.0.0.1 " +
                   std::to_string(refusing.port) + "\nstart\n");

    size_t from = 0;
    for (const Answer& a : table) {
        // A case with input looks at the lines printed since it was sent; one without continues
        // after the line of the case before.
        if (!a.send.empty()) from = program->lines.size();
        for (const std::string& s : a.send) program->Send(s);
        size_t at = 0;
        bool seen = program->ReadUntil(
            [&](const std::vector<std::string>& l) {
                for (size_t i = from; i < l.size(); ++i) {
                    const std::string& x = l[i];
                    if (a.contains.empty()
                            ? x == a.line
                            : x.rfind(a.line, 0) == 0 && x.find(a.contains, a.line.size()) != std::string::npos) {
                        at = i;
                        return true;
                    }
                }
                return false;
            },
            a.timeoutMs);
        EXPECT_TRUE(seen) << (a.send.empty() ? std::string("(no input)") : a.send.back()) << " -> " << a.line;
        if (seen) from = at + 1;
    }
    // "delete 1.5" deleted nothing: node 1 is still there.
    EXPECT_TRUE(Step({"begingraph", "add template", "delete 1.5"}, 3, Block{kHead, "[1] Template node"}));
    ExpectCleanStop();
}

TEST_F(HeadlessTest, HomeThatIsNoFolderIsRefusedAndHelpExitsZero) {
    auto run = [](const std::vector<std::string>& args, std::string& err) {
        int errPipe[2];
        if (pipe(errPipe) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(errPipe[1], 2);
            dup2(errPipe[1], 1);
            close(errPipe[0]);
            close(errPipe[1]);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            std::vector<char*> argv{const_cast<char*>(kBinary)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kBinary, argv.data());
            _exit(127);
        }
        close(errPipe[1]);
        char buf[4096];
        ssize_t n;
        err.clear();
        while ((n = read(errPipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
        close(errPipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    const std::string missing = home.Path() + "/nohome";
    EXPECT_EQ(run({"--headless", "--home", missing}, out), 2);
    EXPECT_EQ(out, "orvante: --home \"" + missing + "\": there is no such folder\n");
    EXPECT_FALSE(std::filesystem::exists(missing)) << "nothing is made for a folder that is not there";
    home.Write("plain", "x");
    EXPECT_EQ(run({"--headless", "--home", home.File("plain")}, out), 2);
    EXPECT_EQ(out, "orvante: --home \"" + home.File("plain") + "\": is not a folder\n");
    EXPECT_EQ(run({"--headless", "--home"}, out), 2);
    EXPECT_EQ(out.rfind("orvante: --home needs a folder\n", 0), 0u) << out;
    for (const char* help : {"--help", "-h"}) {
        EXPECT_EQ(run({help}, out), 0) << help;
        EXPECT_EQ(out.rfind("usage: orvante [--headless] [--home DIR]\n", 0), 0u) << out;
    }
    EXPECT_EQ(run({"--frob"}, out), 2);
    EXPECT_EQ(out.rfind("orvante: unknown argument \"--frob\"\n", 0), 0u) << out;
}

namespace {
std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The file's last line, read from its end.
std::string LastLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    const size_t nl = tail.rfind('\n');
    return nl == std::string::npos ? tail : tail.substr(nl + 1);
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// Standard output to a file takes every printed line, in order, however fast they come.
TEST_F(HeadlessTest, PrintedLinesPipedInAllReachAFileInOrder) {
    const int count = kUnderSanitizer ? 30000 : 300000;
    std::string input;
    for (int i = 1; i <= count; ++i) input += "printf line " + std::to_string(i) + "\n";
    input += "printf end of input\n";
    home.Write("in.txt", input);
    const std::string out = home.Path() + "/out.txt";
    program = std::make_unique<Program>(home.Path(), out, home.Path() + "/in.txt");
    ASSERT_TRUE(program->Started());
    ASSERT_TRUE(graphtest::WaitFor([&] { return LastLine(out) == "end of input"; }, 120000)) << LastLine(out);
    ExpectCleanStop();
    int next = 1, dropLines = 0;
    for (const std::string& l : FileLines(out)) {
        if (l.find("dropped") != std::string::npos) ++dropLines;
        if (l.rfind("line ", 0) != 0) continue;
        ASSERT_EQ(l, "line " + std::to_string(next)) << "out of order or missing";
        ++next;
    }
    EXPECT_EQ(next - 1, count);
    EXPECT_EQ(dropLines, 0);
}

// The same for a long script that the console runs three times.
TEST_F(HeadlessTest, ConsoleExecOfALongScriptThreeTimesReachesAFileWhole) {
    const int count = kUnderSanitizer ? 3500 : 35000;
    std::string script;
    for (int i = 1; i <= count; ++i) script += "printf s " + std::to_string(i) + "\n";
    script += "printf end of script\n";
    home.Write("scripts/long.orv", script);
    home.Write("scripts/autostart.orv", "opentelnet 0\n");
    const std::string out = home.Path() + "/out.txt";
    program = std::make_unique<Program>(home.Path(), out);
    ASSERT_TRUE(program->Started());
    int port = 0;
    ASSERT_TRUE(graphtest::WaitFor([&] {
        for (const std::string& l : FileLines(out))
            if (l.rfind("console: listening on port ", 0) == 0) port = std::atoi(l.c_str() + 27);
        return port > 0;
    }));
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string commands = "exec long.orv\r\nexec long.orv\r\nexec long.orv\r\nprintf all done\r\n";
    for (size_t at = 0; at < commands.size();) {
        // One line a send: each chunk the console reads is taken as it comes.
        const size_t end = commands.find('\n', at) + 1;
        ASSERT_EQ(send(fd, commands.data() + at, end - at, MSG_NOSIGNAL), static_cast<ssize_t>(end - at));
        at = end;
    }
    // The client reads nothing: what it cannot take is its own loss, never the terminal's.
    ASSERT_TRUE(graphtest::WaitFor([&] { return LastLine(out) == "all done"; }, 120000)) << LastLine(out);
    close(fd);
    ExpectCleanStop();
    int next = 1, ends = 0, dropLines = 0;
    for (const std::string& l : FileLines(out)) {
        if (l.find("dropped") != std::string::npos) {
            ++dropLines;
            ADD_FAILURE() << l;
        }
        if (l == "end of script") {
            EXPECT_EQ(next, count + 1) << "the script's lines before its end are not all there";
            ++ends;
            next = 1;
        }
        if (l.rfind("s ", 0) != 0) continue;
        ASSERT_EQ(l, "s " + std::to_string(next)) << "out of order or missing in run " << ends + 1;
        ++next;
    }
    EXPECT_EQ(ends, 3);
    EXPECT_EQ(dropLines, 0);
}

// A stop signal is taken in order whenever it comes: while the program still loads its
// libraries (the launcher has run it), once it runs threads of its own, and at its first printed
// line. Each moment is an event seen from outside, not a time.
TEST_F(HeadlessTest, StopSignalsFromTheStartEndItInOrder) {
    home.Write("scripts/autostart.orv", "printf started\nbegingraph\naddselectedsource\nadd none\nlink 0 1\nlink 1 2\nstart\n");
    enum class Moment { Loading, Threads, FirstLine };
    const auto exe = [](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
    };
    const auto threads = [](pid_t pid) {
        std::error_code ec;
        size_t n = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    };
    for (int signal : {SIGTERM, SIGINT}) {
        for (Moment moment : {Moment::Loading, Moment::Threads, Moment::FirstLine}) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " at moment " + std::to_string(static_cast<int>(moment)));
            Launch();
            const pid_t pid = program->Pid();
            // The launcher has run the program: from here on the stop signals wait for it.
            ASSERT_TRUE(graphtest::WaitFor([&] { return exe(pid) == "orvante-program"; }));
            if (moment == Moment::Threads) {
                ASSERT_TRUE(graphtest::WaitFor([&] { return threads(pid) >= 2; }));
            } else if (moment == Moment::FirstLine) {
                ASSERT_TRUE(program->WaitLine("started"));
            }
            ExpectCleanStop(signal);
            program.reset();
        }
    }
}

namespace {
// A server on 127.0.0.1 that takes connections and never answers: it reads and drops what comes
// (or, readsNothing, never reads at all).
class SilentServer {
public:
    explicit SilentServer(bool readsNothing) : m_readsNothing(readsNothing) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SilentServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int c : m_clients) close(c);
        close(m_fd);
    }
    int port = 0;

private:
    void Run() {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            if (!m_readsNothing)
                for (int c : m_clients) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept(m_fd, nullptr, nullptr);
                if (c >= 0) m_clients.push_back(c);
            }
            char buf[65536];
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0 && read(fds[i].fd, buf, sizeof buf) <= 0) {
                    // Closed by the peer: kept open on this side, as a server that hangs would.
                }
        }
    }
    bool m_readsNothing;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_clients;
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}
}  // namespace

// The recording beside an upload that cannot deliver: the stop names each chunk the upload could
// not deliver, and the exit code says that data was lost.
TEST_F(HeadlessTest, ShutdownNamesEachChunkTheUploadCouldNotDeliver) {
    std::ifstream demo(std::string(ORV_SOURCE_DIR) + "/home/scripts/demo-kel.orv");
    ASSERT_TRUE(demo.good());
    const std::string demoKel((std::istreambuf_iterator<char>(demo)), std::istreambuf_iterator<char>());
    home.Write("scripts/demo-kel.orv", demoKel);
    enum class Peer { NothingListens, NeverReads, NeverAnswers };
    for (Peer peer : {Peer::NothingListens, Peer::NeverReads, Peer::NeverAnswers}) {
        SCOPED_TRACE("peer " + std::to_string(static_cast<int>(peer)));
        std::unique_ptr<SilentServer> server;
        int port = 0;
        if (peer == Peer::NothingListens) {
            port = ClosedPort();
        } else {
            server = std::make_unique<SilentServer>(peer == Peer::NeverReads);
            port = server->port;
        }
        ASSERT_GT(port, 0);
        home.Write("scripts/autostart.orv", "exec demo-kel.orv\nadd qcomm\nlink 6 8\nmsg 8 init demo 127.0.0.1 " +
                                                std::to_string(port) + "\nprintf upload begun\n");
        Launch();
        ASSERT_TRUE(program->WaitLine("upload begun"));
        if (peer == Peer::NothingListens) {
            // The first chunk found nobody before the stop; the aggregator's unfinished batch,
            // handed on at the stop, finds nobody either.
            ASSERT_TRUE(program->ReadUntil(
                [&](const std::vector<std::string>& l) {
                    return CountPrefix(l, "upload: cannot connect to 127.0.0.1 port " + std::to_string(port) + ": ") > 0;
                },
                60000));
        } else {
            // The first chunk has been handed to the upload, which now waits on the server.
            const std::string connecting = "conn.Connect(127.0.0.1," + std::to_string(port) + ");";
            ASSERT_TRUE(program->WaitLine(connecting, 60000));
        }
        int elapsed = 0;
        const int code = program->StopWith(SIGTERM, EventWaitMs(kEventWaitMs), &elapsed);
        std::printf("stop with the upload's peer %d: %d ms\n", static_cast<int>(peer), elapsed);
        program->ReadUntil([](const std::vector<std::string>&) { return false; }, 30000);  // to the end of the output
        const size_t named = CountPrefix(program->lines, "upload: chunk ");
        size_t lost = 0;
        for (const std::string& l : program->lines)
            if (l.rfind("upload: chunk ", 0) == 0 && l.find(" was not delivered at shutdown: ") != std::string::npos)
                ++lost;
        // A chunk the upload waited on at the stop is always there; with nobody listening the
        // stop may come while the aggregator's batch is still empty, and then nothing is lost.
        if (peer != Peer::NothingListens) {
            EXPECT_GE(lost, 1u) << named << " upload lines";
        }
        EXPECT_EQ(code, lost > 0 ? 3 : 0) << lost << " chunks named";
        // The recording beside it is not held up: its file is there.
        EXPECT_TRUE(std::filesystem::exists(home.Path() + "/out.kel"));
        program.reset();
        std::filesystem::remove(home.Path() + "/out.kel");
    }
}
