/*
 * Checks the text of log lines, the switch that lets debug lines through, and writers on several
 * threads, all by comparing what LogCapture collected. The debug switch outlives a single call, so
 * the tests that turn it on turn it off again, and one asserts that it starts off. Captured text
 * accumulates within a test, so later expectations include earlier lines.
 */
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/tests/LogCapture.h"
#include "testsupport/FakeClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Strftime(const char* pattern, const std::tm& local) {
    char text[80];
    std::strftime(text, sizeof text, pattern, &local);
    return text;
}

}  // namespace

TEST(LiveLogTest, LinesCarryTheTimeMillisecondsAndLevel) {
    FakeClock clock;
    // The milliseconds come from this wall time, 45123 us into its second, cut to 045; the clock
    // time in the line comes from SetLocal.
    clock.SetWall(1700000000000000 + 45000 + 123);  // .045 and some microseconds
    clock.SetLocal(2026, 12, 16, 14, 3, 7);
    const std::tm local = clock.LocalTime(0);
    LogCapture log;

    LogError("open %s failed: %d", "x.mp4", -2);
    EXPECT_EQ(log.Text(), Strftime("%c", local) + ".045-quorlin-3: open x.mp4 failed: -2\n");

    SetLogDebug(true);
    LogDebug("frame %u", 7u);
    SetLogDebug(false);
    // An error line opens with the locale's full date and time, a debug line with the time of day
    // alone.
    EXPECT_EQ(log.Text(),
              Strftime("%c", local) + ".045-quorlin-3: open x.mp4 failed: -2\n" + "14:03:07.045-quorlin-7: frame 7\n");
}

TEST(LiveLogTest, DebugLinesNeedTheSwitch) {
    LogCapture log;
    ASSERT_FALSE(IsLogDebug());
    int formatted = 0;
    auto counted = [&] {
        ++formatted;
        return "x";
    };
    LogDebug("%s", counted());  // the argument is evaluated by C++, but nothing is written
    EXPECT_EQ(log.Text(), "");
    SetLogDebug(true);
    LogDebug("on");
    SetLogDebug(false);
    LogDebug("off again");
    EXPECT_NE(log.Text().find("-quorlin-7: on\n"), std::string::npos);
    EXPECT_EQ(log.Text().find("off again"), std::string::npos);
    // Only the LogDebug call above runs counted(), once, even with the switch off: costly
    // arguments are paid for regardless.
    EXPECT_EQ(formatted, 1);
}

TEST(LiveLogTest, LinesOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    LogCapture log;
    const std::string padding(100, '.');
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &padding] {
                for (int i = 0; i < kLines; ++i) LogError("thread %d line %d %s", t, i, padding.c_str());
            });
        for (auto& thread : threads) thread.join();
    }
    // Every line is one whole line of one thread, and each thread's lines come in order.
    std::istringstream in(log.Text());
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    int bad = 0;
    std::string firstBad;
    while (std::getline(in, line)) {
        ++count;
        const size_t start = line.find("-quorlin-3: thread ");
        // Searching from start + 10, just past "-quorlin-3", finds a second tag if two lines ran
        // together.
        bool whole = start != std::string::npos && line.find("quorlin", start + 10) == std::string::npos;
        if (whole) {
            // 19 is the length of "-quorlin-3: thread ", so atoi reads the thread number; the
            // range check must precede next[t].
            const int t = std::atoi(line.c_str() + start + 19);
            whole = t >= 0 && t < kThreads &&
                    line.compare(start, std::string::npos,
                                 "-quorlin-3: thread " + std::to_string(t) + " line " + std::to_string(next[t]) + " " +
                                     padding) == 0;
            // The expected number advances only on a match, so a lost or reordered line also makes
            // that thread's later lines count as bad.
            if (whole) ++next[t];
        }
        if (!whole && bad++ == 0) firstBad = line;
    }
    EXPECT_EQ(bad, 0) << firstBad;
    EXPECT_EQ(count, kThreads * kLines);
}
