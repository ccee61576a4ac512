#include "encoding/kelbo/KBOR_AnalysisPool.h"

#include <algorithm>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace {

// A bare futex wait and wake: std::atomic::wait first spins and yields to the scheduler a
// dozen times, system calls that each picture of each helper paid for nothing.
static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned), "a futex word");

void WaitWhile(std::atomic<unsigned>& word, unsigned value) {
    while (word.load(std::memory_order_acquire) == value)
        syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeAll(std::atomic<unsigned>& word) {
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

KBOR_AnalysisPool::KBOR_AnalysisPool(int threads) : m_wake(std::make_unique<Wake[]>(size_t(std::max(threads, 1)))) {
    for (int i = 1; i < threads; ++i) {
        try {
            m_threads.emplace_back(&KBOR_AnalysisPool::Work, this, i);
        } catch (const std::system_error&) {
            break;  // run with the threads we have
        }
    }
}

KBOR_AnalysisPool::~KBOR_AnalysisPool() {
    m_stop.store(true, std::memory_order_relaxed);
    for (size_t i = 1; i <= m_threads.size(); ++i) {
        m_wake[i].generation.fetch_add(1, std::memory_order_release);
        WakeAll(m_wake[i].generation);
    }
    for (std::thread& t : m_threads) t.join();
}

void KBOR_AnalysisPool::Run(const std::function<void(int)>& job, int workers) {
    workers = workers <= 0 ? Size() : std::min(workers, Size());
    if (workers == 1) {
        job(0);
        return;
    }
    m_job = &job;
    m_running.store(unsigned(workers - 1), std::memory_order_relaxed);
    for (int i = 1; i < workers; ++i) {
        m_wake[i].generation.fetch_add(1, std::memory_order_release);
        WakeAll(m_wake[i].generation);
    }
    job(0);
    for (unsigned running = m_running.load(std::memory_order_acquire); running != 0;
         running = m_running.load(std::memory_order_acquire))
        WaitWhile(m_running, running);
    m_job = nullptr;
}

void KBOR_AnalysisPool::Work(int worker) {
    std::atomic<unsigned>& generation = m_wake[worker].generation;
    unsigned seen = 0;
    for (;;) {
        WaitWhile(generation, seen);
        seen = generation.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_relaxed)) return;
        (*m_job)(worker);
        if (m_running.fetch_sub(1, std::memory_order_acq_rel) == 1) WakeAll(m_running);
    }
}
