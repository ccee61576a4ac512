/*
 * Sends messages through av_log and checks what arrives in two places: the terminal sink, here
 * Collect filling g_shown, and a CLogger file in a temporary folder. Sink and logger are
 * process-wide settings, so SetUp puts them in place for each test and TearDown takes them away.
 * Repeated lines are limited by kind and by minute; a ManualClock lets that minute pass without
 * waiting. Shown() and LogText() then read the two results.
 */
#include "engine/base/FfmpegLog.h"

#include "engine/base/CLogger.h"
#include "testsupport/ManualClock.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Guards g_shown and g_sinkTakes: the sink runs on whichever thread completes a line, and one test
// logs from a second thread.
std::mutex g_shownMutex;
std::vector<std::string> g_shown;
bool g_sinkTakes = true;

bool Collect(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_shownMutex);
    if (!g_sinkTakes) return false;
    g_shown.push_back(line);
    return true;
}

// A context as FFmpeg's own are: an AVClass pointer first.
const char* FakeName(void*) { return "fakedemux"; }
AVClass MakeFakeClass() {
    AVClass c{};
    c.class_name = "FakeContext";
    // The prefix "[fakedemux @ 0x" in the expected lines comes from this callback, not from
    // class_name.
    c.item_name = FakeName;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kFakeClass = MakeFakeClass();
struct FakeContext {
    const AVClass* cls = &kFakeClass;
};

class FfmpegLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFfmpegLog();
        ResetFfmpegLogKinds();
        {
            std::lock_guard<std::mutex> lock(g_shownMutex);
            g_shown.clear();
            g_sinkTakes = true;
        }
        SetFfmpegLogTerminal(&Collect);
        logger.SetFolder(dir.Path());
        logger.EnableLog("LOG_GENERAL-DEBUG");
        SetFfmpegLogLogger(&logger);
    }
    // The logger is a member and dies after TearDown, so the process-wide pointer to it has to be
    // cleared here first.
    void TearDown() override {
        SetFfmpegLogTerminal(nullptr);
        SetFfmpegLogLogger(nullptr);
    }
    std::vector<std::string> Shown() {
        std::lock_guard<std::mutex> lock(g_shownMutex);
        return g_shown;
    }
    std::string LogText() {
        std::ifstream in(logger.GetOpenFileName());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts occurrences, not lines: a part found twice in one line counts as two.
    static int Lines(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    static ManualClockOptions LocalFromWall() {
        ManualClockOptions o;
        o.localFromWall = true;
        return o;
    }
    // Moves only when a test advances it.
    ManualClock clock{LocalFromWall()};
    // Members are destroyed in reverse order, so the logger goes before the folder that holds its
    // file, and the clock goes last.
    TempDir dir;
    CLogger logger{""};
};

}  // namespace

TEST_F(FfmpegLogTest, AFloodOfOneErrorReachesTheTerminalOnceAMinuteAndTheLogAHundredTimes) {
    FakeContext ctx;
    for (int i = 0; i < 500; ++i)
        av_log(&ctx, AV_LOG_ERROR, "Format %s detected only with low score of %d\n", "mov", i);
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].rfind("ffmpeg: [fakedemux @ 0x", 0), 0u) << Shown()[0];
    EXPECT_NE(Shown()[0].find("] Format mov detected only with low score of 0"), std::string::npos) << Shown()[0];

    // The clock counts microseconds: this stops one short of 60 s after the flood, so message 1000
    // is still held back. The next Advance(1) completes the minute.
    clock.Advance(59999999);
    av_log(&ctx, AV_LOG_ERROR, "Format %s detected only with low score of %d\n", "mov", 1000);
    EXPECT_EQ(Shown().size(), 1u);

    clock.Advance(1);
    av_log(&ctx, AV_LOG_FATAL, "Format %s detected only with low score of %d\n", "mov", 1001);
    ASSERT_EQ(Shown().size(), 2u);
    // 499 held back in the loop (1 to 499) and message 1000 make 500. The line is FATAL and the
    // held ones were ERROR, so the level does not split a kind.
    EXPECT_NE(Shown()[1].find("low score of 1001 (and 500 more like it in the last minute)"), std::string::npos)
        << Shown()[1];

    const std::string log = LogText();
    // 100 lines of the first minute (0 to 99) and the one for 1001. The log's own count is
    // therefore smaller than the terminal's: 100 to 499 make 400, and message 1000 makes 401.
    EXPECT_EQ(Lines(log, "low score of"), 101) << log.substr(0, 400);
    EXPECT_EQ(Lines(log, "low score of 99\n"), 1);
    // The line end in the searched text matters: without it "low score of 100" would also match
    // 1001.
    EXPECT_EQ(Lines(log, "low score of 100\n"), 0);
    EXPECT_EQ(Lines(log, "\tWARNING\tffmpeg: [fakedemux @ "), 100);
    EXPECT_EQ(Lines(log, "\tFATAL\tffmpeg: [fakedemux @ "), 1);
    EXPECT_EQ(Lines(log, "low score of 1001 (and 401 more like it in the last minute)\n"), 1);
}

TEST_F(FfmpegLogTest, KindsAreTheContextAndTheFormatNotTheNumbers) {
    FakeContext ctx;
    av_log(&ctx, AV_LOG_ERROR, "moov atom not found\n");
    av_log(&ctx, AV_LOG_ERROR, "moov atom not found\n");
    av_log(nullptr, AV_LOG_ERROR, "moov atom not found\n");  // no context: another kind
    av_log(&ctx, AV_LOG_ERROR, "stream %d: bad\n", 1);
    av_log(&ctx, AV_LOG_ERROR, "stream %d: bad\n", 2);
    const auto shown = Shown();
    ASSERT_EQ(shown.size(), 3u);
    // Equal positions mean the line ends right after the text: the sink gets it without the line
    // end and without a count.
    EXPECT_EQ(shown[2].find("stream 1: bad"), shown[2].size() - std::string("stream 1: bad").size());
}

TEST_F(FfmpegLogTest, WarningsAndBelowGoToTheLogOnly) {
    FakeContext ctx;
    av_log(&ctx, AV_LOG_WARNING, "a warning %d\n", 1);
    av_log(&ctx, AV_LOG_INFO, "an info\n");
    av_log(&ctx, AV_LOG_DEBUG, "a debug line\n");  // past FFmpeg's level: dropped as FFmpeg would
    EXPECT_TRUE(Shown().empty());
    const std::string log = LogText();
    EXPECT_EQ(Lines(log, "\tINFO\tffmpeg: [fakedemux @ "), 1) << log;
    EXPECT_EQ(Lines(log, "a warning 1"), 1) << log;
    EXPECT_EQ(Lines(log, "\tNOTICE\tffmpeg: [fakedemux @ "), 1) << log;
    EXPECT_EQ(Lines(log, "a debug line"), 0) << log;
}

TEST_F(FfmpegLogTest, PiecesOfOneLineAreJoinedPerThreadAndJudgedAsOne) {
    FakeContext ctx;
    // Another thread's piece in the middle does not break this thread's line.
    av_log(&ctx, AV_LOG_WARNING, "first half, ");
    // Joining before the second half is sent fixes the order: the other thread's line is complete
    // first and so is shown[0].
    std::thread other([&] { av_log(&ctx, AV_LOG_ERROR, "other thread\n"); });
    other.join();
    av_log(&ctx, AV_LOG_ERROR, "second half %d\n", 7);
    const auto shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].find("other thread"), std::string::npos);
    // The worst level of the pieces counts; the context's name once, at the start.
    EXPECT_NE(shown[1].find("] first half, second half 7"), std::string::npos) << shown[1];
    EXPECT_EQ(Lines(shown[1], "fakedemux"), 1) << shown[1];
}

TEST_F(FfmpegLogTest, ALineTheSinkRefusesGoesToStderrAndInstallingTwiceChangesNothing) {
    InstallFfmpegLog();
    {
        std::lock_guard<std::mutex> lock(g_shownMutex);
        g_sinkTakes = false;
    }
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "refused line\n");
    // The second is held back from stderr although the sink refused the first: a refused line
    // still uses up the minute's one showing. The log takes both.
    av_log(nullptr, AV_LOG_ERROR, "refused line\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ffmpeg: refused line\n");
    EXPECT_EQ(Lines(LogText(), "refused line"), 2);
}

// Two pieces of 3000 characters and a line end make one line of 6000. Only its arrival in both
// places is checked, not where it is cut.
TEST_F(FfmpegLogTest, AnOverlongLineIsCutNotLost) {
    const std::string big(3000, 'x');
    av_log(nullptr, AV_LOG_ERROR, "%s", big.c_str());
    av_log(nullptr, AV_LOG_ERROR, "%s", big.c_str());
    av_log(nullptr, AV_LOG_ERROR, "\n");
    EXPECT_FALSE(Shown().empty());
    EXPECT_GE(Lines(LogText(), "ffmpeg: "), 1);
}
