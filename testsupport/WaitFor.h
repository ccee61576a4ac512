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

// Polls cond until it holds or the time limit passes. The one wait loop of the tests: nothing
// asserts how long it took.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTimeoutMs(timeoutMs));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
