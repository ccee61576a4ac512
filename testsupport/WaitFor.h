#pragma once
#include <chrono>
#include <functional>
#include <thread>

// Polls cond until it holds or the time limit passes (generous for sanitizer builds). The one
// wait loop of the tests: nothing asserts how long it took.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
