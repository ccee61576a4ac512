#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A counting semaphore without a maximum: every Post is kept, so a queued message is never
// left without its wake-up. Thread-safe.
class CCountingSemaphore {
public:
    explicit CCountingSemaphore(uint64_t initial = 0) : m_count(initial) {}
    CCountingSemaphore(const CCountingSemaphore&) = delete;
    CCountingSemaphore& operator=(const CCountingSemaphore&) = delete;

    void Post() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_wake.notify_one();
    }
    // Waits without limit until the count is positive, then takes one.
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }
    // Takes one when the count is positive; never waits.
    bool TryWait() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == 0) return false;
        --m_count;
        return true;
    }
    void Reset(uint64_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    uint64_t m_count;
};
