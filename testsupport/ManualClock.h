#pragma once
#include "engine/base/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// How a ManualClock behaves; the defaults make a clock that moves only when the test says so.
struct ManualClockOptions {
    enum class Sleep {
        Advance,  // a sleep moves monotonic time on by the time asked, at once
        Pause,    // a real pause of the time asked, at most pauseMicros; the clock stands still
        Tick,     // a real pause of pauseMicros, whatever was asked; the clock stands still
        Real,     // a real sleep of the time asked, divided by speed
        Step,     // runs beforeStep, then moves monotonic time on by stepMicros, whatever was asked
    };
    Sleep sleep = Sleep::Advance;
    int64_t pauseMicros = 200;
    int64_t stepMicros = 0;
    std::function<void()> beforeStep;
    // Monotonic time (speed times faster) or wall time follow the system clock instead of the
    // test; Advance and the setters then leave that time alone.
    bool realMonotonic = false;
    bool realWall = false;
    int speed = 1;
    // Local time converted from the wall time as the system does, instead of the record SetLocal sets
    // (which is the zero record, "unreadable", until set).
    bool localFromWall = false;
    bool install = true;  // the process clock while it lives
    int64_t monotonic = 1000000;
    int64_t wall = 1700000000000000;

    // Wall time moves only when the test says so; monotonic time is real and every sleep is a real
    // pause of pause, so that clock threads still tick and waits still end.
    static ManualClockOptions WallOnly(int64_t pause = 1000) {
        ManualClockOptions o;
        o.sleep = Sleep::Tick;
        o.pauseMicros = pause;
        o.realMonotonic = true;
        o.localFromWall = true;
        return o;
    }
};

// The tests' clock: time moves when the test says so (or follows the system clock, see the
// options), and what a sleep does is a policy of its own.
class ManualClock : public CClock {
public:
    using Options = ManualClockOptions;
    using Sleep = ManualClockOptions::Sleep;

    ManualClock() : ManualClock(Options{}) {}
    explicit ManualClock(Options options)
        : m_options(std::move(options)), m_mono(m_options.monotonic), m_wall(m_options.wall) {
        if (m_options.install) CClock::Set(this);
    }
    ~ManualClock() override {
        if (m_options.install) CClock::Set(nullptr);
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    int64_t MonotonicMicros() const override {
        return m_options.realMonotonic ? CClock::MonotonicMicros() * m_options.speed + m_skipped.load() : m_mono.load();
    }
    int64_t WallMicros() const override { return m_options.realWall ? CClock::WallMicros() : m_wall.load(); }
    std::tm LocalTime(int64_t wallMicros) const override {
        if (m_options.realWall || m_options.localFromWall) return CClock::LocalTime(wallMicros);
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_local;
    }
    void SleepMicros(int64_t micros) const override {
        ++m_sleeps;
        if (micros < 0) micros = 0;
        switch (m_options.sleep) {
        case Sleep::Advance:
            m_mono += micros;
            break;
        case Sleep::Pause:
            std::this_thread::sleep_for(std::chrono::microseconds(std::min(micros, m_options.pauseMicros)));
            break;
        case Sleep::Tick:
            std::this_thread::sleep_for(std::chrono::microseconds(m_options.pauseMicros));
            break;
        case Sleep::Real:
            CClock::SleepMicros(micros / m_options.speed);
            break;
        case Sleep::Step:
            if (m_options.beforeStep) m_options.beforeStep();
            m_mono += m_options.stepMicros;
            break;
        }
    }

    // Moves monotonic and wall time on together.
    void Advance(int64_t micros) {
        m_mono += micros;
        m_wall += micros;
    }
    void SetMonotonic(int64_t micros) { m_mono = micros; }
    // Moves monotonic time on, also when it follows the system clock (a time limit reached at once).
    void SkipMonotonic(int64_t micros) {
        m_mono += micros;
        m_skipped += micros;
    }
    void SetWall(int64_t micros) { m_wall = micros; }
    // How many sleeps began so far: a clock thread's periods, for a test to wait for some of them.
    int64_t SleepCount() const { return m_sleeps.load(); }
    // Sets the local time returned from now on.
    void SetLocal(int year, int month, int day, int hour, int minute, int second) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_local = std::tm{};
        m_local.tm_year = year - 1900;
        m_local.tm_mon = month - 1;
        m_local.tm_mday = day;
        m_local.tm_hour = hour;
        m_local.tm_min = minute;
        m_local.tm_sec = second;
    }
    // A local time that cannot be read (the zero record).
    void SetUnreadable() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_local = std::tm{};
    }

private:
    const Options m_options;
    mutable std::atomic<int64_t> m_mono;
    std::atomic<int64_t> m_skipped{0};
    std::atomic<int64_t> m_wall;
    mutable std::atomic<int64_t> m_sleeps{0};
    mutable std::mutex m_mutex;
    std::tm m_local{};
};
