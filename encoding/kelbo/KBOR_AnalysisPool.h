#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// A few threads that run one job together with the calling thread: Run (job) calls
// job (worker) once on each of Size () workers, worker 0 being the caller, and returns when
// every call has returned. The threads wait idle between jobs and are joined by the destructor.
class KBOR_AnalysisPool {
public:
    // threads - 1 helper threads; fewer when the system refuses to start more.
    explicit KBOR_AnalysisPool(int threads);
    ~KBOR_AnalysisPool();
    KBOR_AnalysisPool(const KBOR_AnalysisPool&) = delete;
    KBOR_AnalysisPool& operator=(const KBOR_AnalysisPool&) = delete;

    int Size() const { return int(m_threads.size()) + 1; }
    void Run(const std::function<void(int)>& job);

private:
    void Work(int worker);

    // Each job bumps the generation, which every helper waits on by itself: a start wakes them
    // all at once instead of one after another through a lock.
    std::atomic<unsigned> m_generation{0};
    std::atomic<int> m_running{0};
    std::atomic<bool> m_stop{false};
    const std::function<void(int)>* m_job = nullptr;  // set before the generation moves on
    std::vector<std::thread> m_threads;
};
