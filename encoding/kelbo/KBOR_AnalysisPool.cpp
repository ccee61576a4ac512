#include "encoding/kelbo/KBOR_AnalysisPool.h"

#include <system_error>

KBOR_AnalysisPool::KBOR_AnalysisPool(int threads)
{
    for (int i = 1; i < threads; ++i) {
        try {
            m_threads.emplace_back(&KBOR_AnalysisPool::Work, this, i);
        } catch (const std::system_error&) {
            break;  // run with the threads we have
        }
    }
}

KBOR_AnalysisPool::~KBOR_AnalysisPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void KBOR_AnalysisPool::Run(const std::function<void(int)>& job)
{
    if (m_threads.empty()) {
        job(0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = &job;
        m_running = int(m_threads.size());
        ++m_generation;
    }
    m_wake.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_running == 0; });
    m_job = nullptr;
}

void KBOR_AnalysisPool::Work(int worker)
{
    unsigned seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
        if (m_stop)
            return;
        seen = m_generation;
        const std::function<void(int)>* job = m_job;
        lock.unlock();
        (*job)(worker);
        lock.lock();
        if (--m_running == 0)
            m_done.notify_one();
    }
}
