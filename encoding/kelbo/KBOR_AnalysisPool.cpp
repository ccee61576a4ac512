#include "encoding/kelbo/KBOR_AnalysisPool.h"

#include <algorithm>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned), "a futex word");

// A bare futex: std::atomic::wait spins and yields to the scheduler a dozen times first,
// system calls that each picture of each helper paid for nothing.
void FutexWait(std::atomic<unsigned>& word, unsigned value) {
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<unsigned>& word) {
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

unsigned Increment(std::atomic<unsigned>& word) { return word.fetch_add(1, std::memory_order_seq_cst) + 1; }
unsigned Decrement(std::atomic<unsigned>& word) { return word.fetch_sub(1, std::memory_order_seq_cst) - 1; }

}  // namespace

void KBOR_AnalysisPool::WaitWhile(Wake& wake, unsigned value) {
    // No spinning first: the waits here last longer than a sleep and a wake-up cost (a helper
    // waits for the next picture, the caller for the last rows), and a spin would be paid in
    // full every picture. The flag goes up before the word is read again, the waker moves the
    // word before it reads the flag (both sequentially consistent): one of the two sees the
    // other.
    while (wake.word.load(std::memory_order_acquire) == value) {
        wake.sleeping.store(true, std::memory_order_seq_cst);
        if (wake.word.load(std::memory_order_seq_cst) != value) break;
        FutexWait(wake.word, value);
    }
    // Both ways out read the word with (at least) acquire order.
    wake.sleeping.store(false, std::memory_order_relaxed);
}

// Changes the word; wakes its sleeper when the new value is until (any value when not given).
void KBOR_AnalysisPool::Change(Wake& wake, unsigned (*change)(std::atomic<unsigned>&), unsigned until) {
    const unsigned now = change(wake.word);
    if ((until == ~0u || now == until) && wake.sleeping.load(std::memory_order_seq_cst)) FutexWakeAll(wake.word);
}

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
    for (size_t i = 1; i <= m_threads.size(); ++i) Change(m_wake[i], Increment);
    for (std::thread& t : m_threads) t.join();
}

void KBOR_AnalysisPool::Run(const std::function<void(int)>& job, int workers) {
    workers = workers <= 0 ? Size() : std::min(workers, Size());
    if (workers == 1) {
        job(0);
        return;
    }
    m_job = &job;
    m_running.word.store(unsigned(workers - 1), std::memory_order_relaxed);
    for (int i = 1; i < workers; ++i) Change(m_wake[i], Increment);
    job(0);
    for (unsigned running = m_running.word.load(std::memory_order_acquire); running != 0;
         running = m_running.word.load(std::memory_order_acquire))
        WaitWhile(m_running, running);
    m_job = nullptr;
}

void KBOR_AnalysisPool::Work(int worker) {
    Wake& wake = m_wake[worker];
    unsigned seen = 0;
    for (;;) {
        WaitWhile(wake, seen);
        seen = wake.word.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_relaxed)) return;
        (*m_job)(worker);
        Change(m_running, Decrement, 0);
    }
}
