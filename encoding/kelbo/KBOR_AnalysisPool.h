#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// A few threads that run one job together with the calling thread: Run (job, workers) calls
// job (worker) once on each of the first workers workers, worker 0 being the caller, and returns
// when every call has returned. Only the helpers a job needs are woken; the others sleep on.
// The threads wait idle between jobs and are joined by the destructor.
class KBOR_AnalysisPool {
public:
    // threads - 1 helper threads; fewer when the system refuses to start more.
    explicit KBOR_AnalysisPool(int threads);
    ~KBOR_AnalysisPool();
    KBOR_AnalysisPool(const KBOR_AnalysisPool&) = delete;
    KBOR_AnalysisPool& operator=(const KBOR_AnalysisPool&) = delete;

    int Size() const { return int(m_threads.size()) + 1; }
    // workers is limited to 1 .. Size (); every worker when not given.
    void Run(const std::function<void(int)>& job, int workers = 0);

private:
    void Work(int worker);

    // A word a thread waits on, and whether it sleeps in the kernel on it: a waker that finds
    // it awake (still spinning, or not yet waiting) makes no system call.
    struct alignas(64) Wake {
        std::atomic<unsigned> word{0};
        std::atomic<bool> sleeping{false};
    };
    static void WaitWhile(Wake& wake, unsigned value);
    static void Change(Wake& wake, unsigned (*change)(std::atomic<unsigned>&), unsigned until = ~0u);

    // Each helper waits on a generation of its own, so that a job wakes exactly the helpers it
    // uses; the caller waits on the count of helpers still in the job.
    std::unique_ptr<Wake[]> m_wake;
    Wake m_running;
    std::atomic<bool> m_stop{false};
    const std::function<void(int)>* m_job = nullptr;  // set before a helper's generation moves on
    std::vector<std::thread> m_threads;
};
