#include "liveencoder/LiveLog.h"
#include "liveencoder/tests/LogCapture.h"
#include "testsupport/FakeClock.h"

#include <gtest/gtest.h>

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
    clock.SetWall(1700000000000000 + 45000 + 123);  // .045 and some microseconds
    clock.SetLocal(2026, 12, 16, 14, 3, 7);
    const std::tm local = clock.LocalTime(0);
    LogCapture log;

    LogError("open %s failed: %d", "x.mp4", -2);
    EXPECT_EQ(log.Text(), Strftime("%c", local) + ".045-quorlin-3: open x.mp4 failed: -2\n");

    SetLogDebug(true);
    LogDebug("frame %u", 7u);
    SetLogDebug(false);
    EXPECT_EQ(log.Text(), Strftime("%c", local) + ".045-quorlin-3: open x.mp4 failed: -2\n" +
                              "14:03:07.045-quorlin-7: frame 7\n");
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
    std::istringstream in(log.Text());
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        const size_t start = line.find("-quorlin-3: thread ");
        ASSERT_NE(start, std::string::npos) << line;
        int t = -1, i = -1;
        char tail[128] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + start, "-quorlin-3: thread %d line %d %127s", &t, &i, tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_EQ(std::string(tail), padding) << line;
        EXPECT_EQ(line.find("quorlin", start + 10), std::string::npos) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}
