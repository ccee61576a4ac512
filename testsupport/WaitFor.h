#pragma once
#include "testsupport/Sanitizers.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

// A time limit of the tests, stretched under the sanitizers, whose threads run many times slower
// (a shared CI machine more so). Limits only bound a wait that succeeds at once when all is well.
inline int ScaledTimeoutMs(int timeoutMs) {
    const int factor = kUnderTsan ? 10 : kUnderAsan ? 4 : 1;
    if (factor == 1 || timeoutMs <= 0) return timeoutMs;
    const long long scaled = static_cast<long long>(timeoutMs) * factor;
    return static_cast<int>(std::max<long long>(timeoutMs, std::min<long long>(scaled, 240000)));
}

// The least time a test waits for an event it expects. A wait that holds returns once the event is
// there, so the limit costs nothing when all is well; it is long so that a machine with every core
// busy still passes (a worker thread can go unscheduled for seconds there).
inline constexpr int kEventWaitMs = 30000;

// The time limit of a wait for an expected event: never under kEventWaitMs.
inline int EventWaitMs(int timeoutMs) { return ScaledTimeoutMs(std::max(timeoutMs, kEventWaitMs)); }

// Polls cond until it holds or the time limit passes. The one wait loop of the tests: nothing
// asserts how long it took. The limit is the caller's, which may be short only for a wait that
// is meant to run out (serving events for a while); waits for an event take the default.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = kEventWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTimeoutMs(timeoutMs));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
