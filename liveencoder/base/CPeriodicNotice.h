#pragma once
#include <cstdint>

// Lets a repeating condition be reported at most once a period (a minute unless given), so that a
// lasting fault gives one line a minute instead of one a frame. Not thread-safe: one owner.
class CPeriodicNotice {
public:
    static constexpr int64_t kMinuteMicros = 60LL * 1000000;
    explicit CPeriodicNotice(int64_t periodMicros = kMinuteMicros) : m_period(periodMicros) {}

    // True when a line may be written now (monotonic µs); the next comes a period later.
    bool Due(int64_t nowMicros);

private:
    int64_t m_period;
    bool m_shown = false;
    int64_t m_shownAt = 0;
};
