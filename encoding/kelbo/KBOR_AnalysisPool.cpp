#include "encoding/kelbo/KBOR_AnalysisPool.h"

#include <system_error>

KBOR_AnalysisPool::KBOR_AnalysisPool(int threads) {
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
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void KBOR_AnalysisPool::Run(const std::function<void(int)>& job) {
    if (m_threads.empty()) {
        job(0);
        return;
    }
    m_job = &job;
    m_running.store(int(m_threads.size()), std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    job(0);
    for (int running = m_running.load(std::memory_order_acquire); running != 0;
         running = m_running.load(std::memory_order_acquire))
        m_running.wait(running, std::memory_order_acquire);
    m_job = nullptr;
}

void KBOR_AnalysisPool::Work(int worker) {
    unsigned seen = 0;
    for (;;) {
        m_generation.wait(seen, std::memory_order_acquire);
        seen = m_generation.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_relaxed)) return;
        (*m_job)(worker);
        if (m_running.fetch_sub(1, std::memory_order_acq_rel) == 1) m_running.notify_one();
    }
}
