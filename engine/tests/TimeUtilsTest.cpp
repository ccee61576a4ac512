/*
 * Checks the 100 ns system time and the month clock against a clock set by hand, plus one
 * comparison with the real one.
 */
#include "engine/base/Clock.h"
#include "engine/base/TimeUtils.h"
#include "testsupport/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(TimeUtils, SystemTimeCountsFrom1601In100ns) {
    FakeClock clock;
    clock.SetWall(0);
    EXPECT_EQ(GetSystemTime64(), 116444736000000000LL);
    // 2000-01-01 00:00:00 UTC, as FILETIME gives it.
    clock.SetWall(946684800LL * 1000000);
    EXPECT_EQ(GetSystemTime64(), 125911584000000000LL);
    clock.SetWall(946684800LL * 1000000 + 123456);
    EXPECT_EQ(GetSystemTime64(), 125911584001234560LL);
}

TEST(TimeUtils, SystemTimeFollowsTheRealClock) {
    int64_t ours = GetSystemTime64();
    int64_t unixMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The tolerance of 1e8 is 10 seconds in 100 ns units.
    EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(unixMicros * 10 + 116444736000000000LL), 1e8);
}

TEST(TimeUtils, MonthClockFromLocalTime) {
    FakeClock clock;
    clock.SetLocal(2026, 4, 3, 10, 0, 0);
    clock.SetWall(1775210400LL * 1000000 + 250000);
    // Day 3 at 10:00 gives 3 * 86400 + 36000 = 295200.
    EXPECT_EQ(GetMonthClock(), (std::pair<int32_t, int32_t>{295200, 250000}));
    // The first second of a month reads one day.
    clock.SetLocal(2026, 5, 1, 0, 0, 0);
    clock.SetWall(1775210400LL * 1000000 + 999999);
    // The wall clock supplies only the fraction, cut to whole milliseconds (999999 becomes
    // 999000); the seconds follow the local date.
    EXPECT_EQ(GetMonthClock(), (std::pair<int32_t, int32_t>{86400, 999000}));
    clock.SetLocal(2026, 1, 31, 23, 59, 59);
    EXPECT_EQ(GetMonthClock().first, 31 * 86400 + 86399);
}

}  // namespace
