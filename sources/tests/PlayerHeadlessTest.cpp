// The file player in the whole program without a window (build/bin/orvante --headless): long
// listings arrive whole, and sources that keep failing stay quiet and cheap.
#include "sources/tests/PlayerTestSupport.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace player_test;

namespace {

const char* const kBinary = ORV_BINARY_DIR "/bin/orvante";

// The program with a pipe on standard input and what it writes to standard output and error
// collected by a thread of its own, so that it never blocks on a full pipe.
class Program {
public:
    explicit Program(const std::string& home) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            execl(kBinary, kBinary, "--headless", "--home", home.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_reader = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    }
    ~Program() {
        Stop();
        if (m_reader.joinable()) m_reader.join();
    }
    pid_t Pid() const { return m_pid; }
    void Send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // SIGINT (or another signal), then waits for the end; true when it ended by itself with 0.
    bool Stop(int signal = SIGINT) {
        if (m_pid <= 0 || m_ended) return m_ended;
        kill(m_pid, signal);
        int status = 0;
        for (int i = 0; i < ScaledTimeoutMs(20000) / 10; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_ended = true;
            return false;
        }
        if (m_in >= 0) close(m_in);
        m_in = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string Out() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }
    std::string Err() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }
    // CPU seconds the process spent so far (user and system), from /proc.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string f;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoll(f);
            if (i == 15) stime = std::stoll(f);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    void Read(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            if (poll(fds, 2, 1000) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                (i == 0 ? m_out : m_err).append(buf, static_cast<size_t>(n));
            }
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    bool m_ended = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_out;
    std::string m_err;
};

int CountLines(const std::string& text, const std::string& start) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0) ++n;
    return n;
}

class PlayerHeadless : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kBinary)) GTEST_SKIP() << "no " << kBinary;
    }
    // A home whose sources.cfg plays the file.
    void PlayFile(TempDir& home, const std::string& file) {
        home.Write("inputs/sources.cfg", "selecteddevice=file\nfile=" + file + "\n");
        home.Write("scripts/autostart.orv", "begingraph\naddselectedsource\nlink 0 1\nstart\n");
    }
};

TEST_F(PlayerHeadless, ListOf3000EntriesPrints3000Lines) {
    TempDir home;
    std::string list;
    for (int i = 0; i < 3000; ++i) list += "entry" + std::to_string(i) + ".avi\n";
    home.Write("media/list.m3u", list);
    PlayFile(home, home.File("media/list.m3u"));
    Program program(home.Path());
    const std::string first = "[0] " + home.File("media/entry0.avi");
    // The playlist is read when the player first tries it, which "stat" tells.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (program.Out().find("PlayList: No file in the playlist could opened") != std::string::npos) return true;
            program.Send("msg 1 stat");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        30000));
    program.Send("msg 1 list");
    const std::string last = "[2999] " + home.File("media/entry2999.avi");
    ASSERT_TRUE(WaitFor([&] { return program.Out().find(last) != std::string::npos; }, 30000));
    EXPECT_TRUE(program.Stop());
    const std::string out = program.Out();
    // Every listing printed holds all 3000 lines in order.
    const size_t at = out.find(first);
    std::istringstream in(out.substr(at));
    std::string line;
    for (int i = 0; i < 3000 && std::getline(in, line); ++i)
        ASSERT_EQ(line, "[" + std::to_string(i) + "] " + home.File("media/entry" + std::to_string(i) + ".avi"));
    EXPECT_EQ(CountLines(out, first), 1);
    EXPECT_EQ(CountLines(out, last), 1);
    EXPECT_EQ(out.find("dropped"), std::string::npos);
}

TEST_F(PlayerHeadless, ShowgraphOf2000NodesPrints2001Lines) {
    TempDir home;
    // The sanitizer trees list fewer nodes through the same path; the normal tree lists 2000.
    const int count = kUnderSanitizer ? 300 : 2000;
    std::string script = "begingraph\n";
    for (int i = 0; i < count; ++i) script += "add template\n";
    script += "showgraph\n";
    home.Write("scripts/big.orv", script);
    home.Write("scripts/autostart.orv", "");
    Program program(home.Path());
    program.Send("exec big.orv");
    const std::string last = "[" + std::to_string(count) + "] ";
    ASSERT_TRUE(WaitFor([&] { return program.Out().find(last) != std::string::npos; }, 60000));
    EXPECT_TRUE(program.Stop());
    const std::string out = program.Out();
    EXPECT_EQ(CountLines(out, "[0] Graph Controller Head"), 1);
    int nodes = 0;
    for (int i = 1; i <= count; ++i) nodes += CountLines(out, "[" + std::to_string(i) + "] ") == 1;
    EXPECT_EQ(nodes, count);
    EXPECT_EQ(CountLines(out, "["), count + 1);
    EXPECT_EQ(out.find("dropped"), std::string::npos);
}

struct BrokenSource {
    const char* name;
    // Makes the source in the folder and returns what sources.cfg names.
    std::function<std::string(const std::string& folder)> make;
    int triesPerPass;
};

void PrintTo(const BrokenSource& s, std::ostream* os) { *os << s.name; }

class BrokenSourceHeadless : public PlayerHeadless, public ::testing::WithParamInterface<BrokenSource> {};

// The source runs for a few seconds in the real program: at most a few lines reach the terminal,
// FFmpeg's reasons reach the log file, and the files are opened a few times rather than every
// 5 ms. The CPU the program spent meanwhile is printed, not judged.
TEST_P(BrokenSourceHeadless, StaysQuietAndCheap) {
    const BrokenSource& source = GetParam();
    TempDir home;
    std::filesystem::create_directories(home.File("media"));
    const std::string file = source.make(home.File("media"));
    PlayFile(home, file);
    OpenCounter opens(home.File("media"));
    Program program(home.Path());
    ASSERT_GT(program.Pid(), 0);
    constexpr int kSeconds = 6;
    // The first second holds the program's start; the CPU of the seconds after it is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuBefore = program.CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds - 1));
    const double cpu = program.CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const int64_t opened = opens.Count();
    EXPECT_FALSE(opens.Overflowed());
    EXPECT_TRUE(program.Stop());
    std::cout << "[ measured ] " << source.name << ": " << 100.0 * cpu / wall << " % of a core over " << wall << " s, "
              << opened << " opens in " << kSeconds << " s" << std::endl;

    // Pauses of 5, 10 ... 1280 ms fill the first 2.6 s, then a pass at most every 2 s.
    EXPECT_LE(opened, static_cast<int64_t>(source.triesPerPass) * (10 + kSeconds / 2) + 2);
    const std::string out = program.Out() + program.Err();
    int lines = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) ++lines;
    EXPECT_LE(lines, 6) << out.substr(0, 2000);
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(home.File("log"))) {
        std::ifstream f(e.path());
        log += std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    if (source.triesPerPass > 0) {
        EXPECT_NE(log.find("\tffmpeg: "), std::string::npos) << log.substr(0, 2000);
    }
}

std::string Write(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BrokenSourceHeadless,
    ::testing::Values(
        BrokenSource{"EmptyFile", [](const std::string& d) { return Write(d + "/empty.mkv", ""); }, 2},
        BrokenSource{"TruncatedToItsHeaders",
                     [](const std::string& d) { return Write(d + "/cut.mkv", ReadFile(GetFixtures().headerOnly())); },
                     1},
        BrokenSource{"PlaylistOf1000UnreadableEntries",
                     [](const std::string& d) {
                         std::string list;
                         for (int i = 0; i < 1000; ++i) {
                             const std::string name = "bad" + std::to_string(i) + (i % 2 ? ".mkv" : ".avi");
                             Write(d + "/" + name, i % 2 ? "" : "This is a letter, not a film.\n");
                             list += name + "\n";
                         }
                         return Write(d + "/bad.m3u", list);
                     },
                     1001},
        BrokenSource{
            "RemoteHlsPlaylist",
            [](const std::string& d) { return Write(d + "/remote.m3u8", ReadFile(GetFixtures().remoteHls())); }, 2},
        // Never opened, only looked up.
        BrokenSource{"MissingFile", [](const std::string& d) { return d + "/missing.mkv"; }, 0}),
    [](const ::testing::TestParamInfo<BrokenSource>& info) { return std::string(info.param.name); });

// 20,000 playlist entries the player refuses (a valid WAV with sound only, each): a pass over
// them takes seconds, and the player lock is never held across it. "stop", "delete" and a
// SIGTERM are each answered while the pass is provably unfinished: fewer entries than the pass
// holds have been opened. The times are printed, not judged.
class LongPassHeadless : public PlayerHeadless {
protected:
    void SetUp() override {
        PlayerHeadless::SetUp();
        if (IsSkipped()) return;
        home.Write("inputs/sources.cfg", "selecteddevice=file\nfile=" + GetFixtures().audioOnlyWav() + "\n");
        home.Write("scripts/autostart.orv", "begingraph\naddselectedsource\nlink 0 1\nprintf ready\n");
        opens = std::make_unique<OpenCounter>(GetFixtures().Folder());
        program = std::make_unique<Program>(home.Path());
        ASSERT_TRUE(WaitFor([&] { return program->Out().find("ready") != std::string::npos; }, 30000));
        program->Send("msg 1 open " + GetFixtures().refusedPlaylist());
        program->Send("start");
        ASSERT_TRUE(WaitFor([&] { return opens->Count() >= 100; }, 30000));
    }
    // Sends the lines and waits for text in the output; the milliseconds it took.
    double Answered(const std::vector<std::string>& lines, const std::string& text) {
        const size_t before = program->Out().size();
        const auto sent = std::chrono::steady_clock::now();
        for (const std::string& line : lines) program->Send(line);
        EXPECT_TRUE(WaitFor([&] { return program->Out().find(text, before) != std::string::npos; }, 30000));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    }
    static constexpr int64_t kPass = Fixtures::kRefusedEntries;
    TempDir home;
    std::unique_ptr<OpenCounter> opens;
    std::unique_ptr<Program> program;
};

TEST_F(LongPassHeadless, StopIsAnsweredDuringThePass) {
    // "stat" reaches the player after the stop, by the same road.
    const double ms = Answered({"stop", "msg 1 stat"}, "File: ");
    EXPECT_LT(opens->Count(), kPass);
    std::cout << "[ measured ] stop answered after " << ms << " ms, " << opens->Count() << " of " << kPass
              << " entries tried" << std::endl;
    EXPECT_TRUE(program->Stop());
}

TEST_F(LongPassHeadless, DeleteIsAnsweredDuringThePass) {
    const double ms = Answered({"delete 1"}, "(empty)");
    EXPECT_LT(opens->Count(), kPass);
    std::cout << "[ measured ] delete answered after " << ms << " ms, " << opens->Count() << " of " << kPass
              << " entries tried" << std::endl;
    EXPECT_TRUE(program->Stop());
}

TEST_F(LongPassHeadless, SigtermEndsTheProgramDuringThePass) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(program->Stop(SIGTERM));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(opens->Count(), kPass);
    EXPECT_FALSE(opens->Overflowed());
    std::cout << "[ measured ] SIGTERM: ended after " << ms << " ms, " << opens->Count() << " of " << kPass
              << " entries tried" << std::endl;
}

}  // namespace
