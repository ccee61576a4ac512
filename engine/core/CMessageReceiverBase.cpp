#include "engine/core/CMessageReceiverBase.h"

#include "engine/base/Clock.h"
#include "engine/core/MainPrintfTarget.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

CMessageReceiverBase::CMessageReceiverBase() {
    if (StartThread(&m_workerThreadId, &CMessageReceiverBase::WorkerEntry, this) != S_OK) m_workerThreadId = 0;
}

CMessageReceiverBase::~CMessageReceiverBase() { StopWorker(); }

void CMessageReceiverBase::StopWorker() {
    CMutexLock stopLock(m_stopMutex);
    std::deque<CMessage> released;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        released.swap(m_queue);
        m_stopRequested = true;
        m_workerAsleep = false;  // no later post wakes it
        m_wake.notify_all();
        m_room.notify_all();
    }
    while (m_waking.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    // Released front to back, unhandled, before the worker is waited for.
    while (!released.empty()) released.pop_front();
    if (m_workerThreadId != 0 && !IsWorkerThread()) JoinThread(&m_workerThreadId);
}

void CMessageReceiverBase::WorkerEntry(void* self) { static_cast<CMessageReceiverBase*>(self)->WorkerLoop(); }

void CMessageReceiverBase::WorkerLoop() {
    // An idle worker sleeps until a message arrives or a stop is asked for: a post that finds it
    // asleep and the stop notify, so a wait without timeout loses no wake-up and costs nothing.
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
        if (m_stopRequested) return;
        if (m_queue.empty()) {
            m_workerAsleep = true;
            m_wake.wait(lock);
            m_workerAsleep = false;
            continue;
        }
        {
            CMessage msg = m_queue.front();
            m_queue.pop_front();
            const bool waiters = m_roomWaiters > 0;
            const bool emptied = m_queue.empty();
            lock.unlock();
            // Outside the lock; the worker is joined before the receiver goes.
            if (waiters) {
                if (emptied)
                    m_room.notify_all();  // WaitQueueEmpty waits here as well
                else
                    m_room.notify_one();
            }
            const int printsBefore = MainPrintfCountOnThisThread();
            const int result = OnMessage(msg);
            if (result < 0 && msg.type == MSG_TEXT && msg.data != nullptr &&
                MainPrintfCountOnThisThread() == printsBefore)
                OnRefusedText(static_cast<const char*>(msg.data));
        }  // the handled copy goes before the lock is taken again
        lock.lock();
    }
}

bool CMessageReceiverBase::PushLocked(const CMessage& msg) {
    m_queue.push_back(msg);
    // Only the first post after the worker fell asleep wakes it; later ones find it woken.
    if (!m_workerAsleep) return false;
    m_workerAsleep = false;
    m_waking.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CMessageReceiverBase::WakeWorker() {
    m_wake.notify_one();
    m_waking.fetch_sub(1, std::memory_order_release);
}

int CMessageReceiverBase::Enqueue(const CMessage& msg) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (static_cast<int>(m_queue.size()) >= m_queueLimit) return -1;
        wake = PushLocked(msg);
    }
    if (wake) WakeWorker();
    return 0;
}

namespace {
thread_local int t_quietPosts = 0;
}

CMessageReceiverBase::QuietPosts::QuietPosts() { ++t_quietPosts; }
CMessageReceiverBase::QuietPosts::~QuietPosts() { --t_quietPosts; }

int CMessageReceiverBase::PostBeyondLimit(CMessage msg, int cap) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stopRequested || static_cast<int>(m_queue.size()) >= cap) return -1;
        wake = PushLocked(msg);
    }
    if (wake) WakeWorker();
    return 0;
}

int CMessageReceiverBase::PostWaiting(CMessage msg, int64_t timeoutMicros) {
    CClock& clock = CClock::Get();
    const int64_t deadline = clock.MonotonicMicros() + timeoutMicros;
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
        if (m_stopRequested) return -1;
        if (static_cast<int>(m_queue.size()) < m_queueLimit) {
            const bool wake = PushLocked(msg);
            // Another waiter may fit too.
            if (m_roomWaiters > 0 && static_cast<int>(m_queue.size()) < m_queueLimit) m_room.notify_one();
            lock.unlock();
            if (wake) WakeWorker();
            return 0;
        }
        if (clock.MonotonicMicros() >= deadline) return -1;
        // Woken by the worker taking a message; the slice only lets an injected clock's
        // deadline be seen.
        ++m_roomWaiters;
        m_room.wait_for(lock, std::chrono::milliseconds(20));
        --m_roomWaiters;
    }
}

int CMessageReceiverBase::PostTextWaiting(const char* text, int64_t timeoutMicros) {
    if (text == nullptr || text[0] == '\0') return -1;
    size_t len = std::strlen(text);
    char* copy = new char[len + 1];
    std::memcpy(copy, text, len + 1);
    return PostWaiting(CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL), timeoutMicros);
}

int CMessageReceiverBase::PostMessage(CMessage msg) {
    if (Enqueue(msg) == 0) return 0;
    if (t_quietPosts > 0) return -1;
    // Printed after the queue mutex is released: the print takes the controller's queue, and
    // holding ours meanwhile could deadlock against a print going the other way.
    PostPrintedLine("printf message queue full\n");
    return -1;
}

namespace {
std::atomic<int64_t> g_droppedPrints{0};

CMessage PrintedTextMessage(const char* line) {
    size_t len = std::strlen(line);
    char* copy = new char[len + 1];
    std::memcpy(copy, line, len + 1);
    return CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL);
}
}  // namespace

int64_t CMessageReceiverBase::DroppedPrintedLines() { return g_droppedPrints.load(); }

int CMessageReceiverBase::PostPrintedLine(const char* line) {
    // Held while posting, so the target cannot be cleared and deleted under us.
    std::unique_lock<std::recursive_mutex> hold = HoldMainPrintfTarget();
    CMessageReceiverBase* target = GetMainPrintfTarget();
    if (target == nullptr) return -1;
    // Lines lost before are told first, leaving room for the line itself.
    if (const int64_t dropped = g_droppedPrints.exchange(0); dropped > 0) {
        const std::string notice =
            "printf (" + std::to_string(dropped) + " printed lines dropped: the controller was too busy)\n";
        if (target->PostBeyondLimit(PrintedTextMessage(notice.c_str()), kPrintCap - 1) != 0) g_droppedPrints += dropped;
    }
    // Beyond the queue limit, up to a cap: a burst of lines (fifty consoles starting) is not
    // lost, while a runaway flood still is bounded.
    if (target->PostBeyondLimit(PrintedTextMessage(line), kPrintCap) == 0) return 0;
    ++g_droppedPrints;
    return -1;
}

int CMessageReceiverBase::Post(int type, void* data, bool owns, int route) {
    return PostMessage(CMessage(type, data, owns, route));
}

int CMessageReceiverBase::PostText(const char* text) {
    if (text == nullptr || text[0] == '\0') return -1;
    size_t len = std::strlen(text);
    char* copy = new char[len + 1];
    std::memcpy(copy, text, len + 1);
    CMessage msg(MSG_TEXT, copy, true, ROUTE_LOCAL);
    return Enqueue(msg);
}

void CMessageReceiverBase::OnRefusedText(const char*) {}

void CMessageReceiverBase::SetQueueLimit(int limit) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queueLimit = limit > 0 ? limit : kQueueLimit;
}

int CMessageReceiverBase::DiscardQueued(int type) {
    // Released after the lock, in queue order.
    std::vector<CMessage> gone;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        for (const CMessage& m : m_queue)
            if (m.type == type) gone.push_back(m);
        if (gone.empty()) return 0;
        std::erase_if(m_queue, [type](const CMessage& m) { return m.type == type; });
        if (m_roomWaiters > 0) m_room.notify_all();
    }
    const int count = static_cast<int>(gone.size());
    gone.clear();
    return count;
}

int CMessageReceiverBase::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return static_cast<int>(m_queue.size());
}

bool CMessageReceiverBase::WaitQueueEmpty(int64_t timeoutMicros) {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    ++m_roomWaiters;
    const bool done = m_room.wait_for(lock, std::chrono::microseconds(timeoutMicros < 0 ? 0 : timeoutMicros),
                                      [this] { return m_queue.empty() || m_stopRequested; });
    --m_roomWaiters;
    return done && m_queue.empty();
}

bool CMessageReceiverBase::IsWorkerThread() const {
    return m_workerThreadId != 0 && CurrentThreadId() == m_workerThreadId;
}
