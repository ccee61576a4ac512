#pragma once
#include "engine/base/Clock.h"

#include <atomic>
#include <mutex>

// A process clock for tests: wall and monotonic time move only when the test says so, and
// local time is whatever the test sets.
class FakeClock : public CClock {
public:
    FakeClock() { CClock::Set(this); }
    ~FakeClock() override { CClock::Set(nullptr); }

    int64_t MonotonicMicros() const override { return m_mono.load(); }
    int64_t WallMicros() const override { return m_wall.load(); }
    std::tm LocalTime(int64_t) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_local;
    }
    void SleepMicros(int64_t micros) const override { m_mono += micros > 0 ? micros : 0; }

    void Advance(int64_t micros) {
        m_mono += micros;
        m_wall += micros;
    }
    void SetWall(int64_t micros) { m_wall = micros; }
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
    mutable std::atomic<int64_t> m_mono{1000000};
    std::atomic<int64_t> m_wall{1700000000000000};
    mutable std::mutex m_mutex;
    std::tm m_local{};
};
