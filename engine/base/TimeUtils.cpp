/*
 * Converts the wall time of CClock into two formats, a FILETIME count and a local clock within the
 * month.
 */
#include "engine/base/TimeUtils.h"

#include "engine/base/Clock.h"

namespace {
constexpr int64_t kFileTimeEpochOffset = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
}

int64_t GetSystemTime64() { return CClock::Get().WallMicros() * 10 + kFileTimeEpochOffset; }

std::pair<int32_t, int32_t> GetMonthClock() {
    const CClock& clock = CClock::Get();
    int64_t now = clock.WallMicros();
    std::tm t = clock.LocalTime(now);
    // Day 2 at 01:02:03 gives 172800 + 3723 = 176523.
    int32_t secs = t.tm_mday * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    int32_t millis = static_cast<int32_t>((now / 1000) % 1000);
    return {secs, millis * 1000};
}
