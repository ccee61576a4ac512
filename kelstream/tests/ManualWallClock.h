#pragma once
#include "engine/base/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

// Wall time moves only when the test says so; sleeps are 1 ms of real time, so that clock
// threads still tick.
class ManualWallClock : public CClock {
public:
    int64_t WallMicros() const override { return wall.load(); }
    void SleepMicros(int64_t) const override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    std::atomic<int64_t> wall{1'700'000'000'000'000};
};
