#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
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

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const std::function<void(int)>* m_job = nullptr;
    unsigned m_generation = 0;
    int m_running = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};
