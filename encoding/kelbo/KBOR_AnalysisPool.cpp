#include "encoding/kelbo/KBOR_AnalysisPool.h"

#include <algorithm>
#include <system_error>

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
        m_wake[i].generation.notify_one();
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
    m_running.store(workers - 1, std::memory_order_relaxed);
    for (int i = 1; i < workers; ++i) {
        m_wake[i].generation.fetch_add(1, std::memory_order_release);
        m_wake[i].generation.notify_one();
    }
    job(0);
    for (int running = m_running.load(std::memory_order_acquire); running != 0;
         running = m_running.load(std::memory_order_acquire))
        m_running.wait(running, std::memory_order_acquire);
    m_job = nullptr;
}

void KBOR_AnalysisPool::Work(int worker) {
    std::atomic<unsigned>& generation = m_wake[worker].generation;
    unsigned seen = 0;
    for (;;) {
        generation.wait(seen, std::memory_order_acquire);
        seen = generation.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_relaxed)) return;
        (*m_job)(worker);
        if (m_running.fetch_sub(1, std::memory_order_acq_rel) == 1) m_running.notify_one();
    }
}
