#pragma once
#include <cstdint>
#include <ctime>

// The clock behind every pacing, timeout and time stamp, so that tests can inject their own.
class CClock {
public:
    virtual ~CClock() = default;
    // Monotonic time in microseconds (pacing and waits).
    virtual int64_t MonotonicMicros() const;
    // Wall-clock time in microseconds since 1970-01-01 UTC.
    virtual int64_t WallMicros() const;
    // Local broken-down time for a wall-clock value.
    virtual std::tm LocalTime(int64_t wallMicros) const;
    virtual void SleepMicros(int64_t micros) const;

    // The process clock: the system's unless a test has set another.
    static CClock& Get();
    // Sets the process clock (nullptr restores the system clock). For tests only.
    static void Set(CClock* clock);
    // True while the process clock is the system's: a wait for a clock deadline may then block
    // in the system until it, where an injected clock's deadline must be looked at often.
    static bool IsSystemClock();
};
