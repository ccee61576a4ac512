#include "engine/core/CMessageReceiverBase.h"

#include "engine/base/Clock.h"
#include "engine/core/MainPrintfTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

CMessageReceiverBase::CMessageReceiverBase() {
    ThreadId id = 0;
    if (StartThread(&id, &CMessageReceiverBase::WorkerEntry, this) != S_OK) id = 0;
    m_workerThreadId.store(id);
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
    // Other threads may ask IsWorkerThread meanwhile (a console posting to a controller that is
    // going): the id stays readable until the worker is gone, then turns 0.
    ThreadId id = m_workerThreadId.load();
    if (id != 0 && CurrentThreadId() != id) {
        JoinThread(&id);
        m_workerThreadId.store(0);
    }
}

void CMessageReceiverBase::WorkerEntry(void* self) { static_cast<CMessageReceiverBase*>(self)->WorkerLoop(); }

void CMessageReceiverBase::WorkerLoop() {
    // An idle worker sleeps until a message arrives or a stop is asked for: a post that finds it
    // asleep and the stop notify, so a wait without timeout loses no wake-up and costs nothing.
    // Drops not yet told are looked at again each slice, so that they are told once due.
    std::unique_lock<std::mutex> lock(m_queueMutex);
    bool named = false;
    for (;;) {
        if (m_stopRequested) return;
        if (m_queue.empty()) {
            if (m_dropsUntold) {
                if (ReportDueLocked(CClock::Get().MonotonicMicros(), true)) {
                    lock.unlock();
                    ReportDrops(true);
                    lock.lock();
                    continue;
                }
                m_workerAsleep = true;
                m_wake.wait_for(lock, std::chrono::milliseconds(20));
                m_workerAsleep = false;
                continue;
            }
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
            m_takenSince = true;
            const bool untold = m_dropsUntold;
            lock.unlock();
            // Outside the lock; the worker is joined before the receiver goes.
            if (waiters) {
                if (emptied)
                    m_room.notify_all();  // WaitQueueEmpty waits here as well
                else
                    m_room.notify_one();
            }
            if (!named) {
                named = true;
                std::string name = ReceiverName();
                std::lock_guard<std::mutex> nameLock(m_queueMutex);
                m_name = std::move(name);
            }
            if (untold) ReportDrops(true);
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

const char* DropNoun(int type, bool one) {
    switch (type) {
    case MSG_MONITOR: return one ? "monitor picture" : "monitor pictures";
    case MSG_FRAME_TIME: return one ? "frame time" : "frame times";
    case MSG_STATISTICS: return one ? "statistics record" : "statistics records";
    case MSG_GRAPH_TEXT: return one ? "graph listing" : "graph listings";
    case MSG_MEDIA: return one ? "media packet" : "media packets";
    case MSG_VIDEO_PACKET: return one ? "coded video packet" : "coded video packets";
    case MSG_AUDIO_PACKET: return one ? "coded audio packet" : "coded audio packets";
    case MSG_TEST_PACKET: return one ? "test packet" : "test packets";
    case MSG_PLAYER_PACKET: return one ? "player packet" : "player packets";
    case MSG_STREAM_CHUNK: return one ? "stream chunk" : "stream chunks";
    case MSG_PACKET_BUNDLE: return one ? "packet bundle" : "packet bundles";
    case MSG_SMOOTH_TICK: return one ? "smoother tick" : "smoother ticks";
    case MSG_POLL: return one ? "poll" : "polls";
    case MSG_ECHO: return one ? "echo" : "echoes";
    default: return nullptr;
    }
}
}  // namespace

// Kept in the header's order of the enum's comment: what a person typed or is to read, and the
// control messages that change what the nodes do, are never dropped; only what a newer message of
// its kind makes stale is, and the flows that were refused before still are.
CMessageReceiverBase::Overflow CMessageReceiverBase::OverflowOf(int type) {
    switch (type) {
    case MSG_MONITOR:
    case MSG_FRAME_TIME:
    case MSG_STATISTICS:
        return Overflow::Replace;
    case MSG_GRAPH_TEXT:
        return Overflow::Latest;
    case MSG_TEXT:
    case MSG_PRINTF:
    case MSG_START:
    case MSG_STOP:
    case MSG_CLOSE:
    case MSG_ADD_LISTENER:
    case MSG_REMOVE_LISTENER:
    case MSG_SHOWGRAPH:
    case MSG_RESTART:
    case MSG_SHOW_TUNER:
    case MSG_HIDE_TUNER:
    case MSG_SDP:
    case MSG_SDP_UP:
    case MSG_SDP_TEXT:
    case MSG_SETUP_UPLOAD:
    case MSG_SETUP_ENC12:
    case MSG_SETUP_ENC13:
    case MSG_SETUP_ENC15:
    case MSG_REQUEST_HEADERS:
    case MSG_VIDEO_HEADER:
    case MSG_AUDIO_HEADER:
    case MSG_SETUP_ENC21:
    case MSG_RESET:
    case MSG_SETUP_3GP:
    case MSG_SET_FRAME_RATE:
    case MSG_HEADER_INFO:
    case MSG_RESTART_WRITER:
    case MSG_SETUP_SMOOTHER:
    case MSG_TUNER_PRESENT:
    case MSG_SHUTDOWN:
    case MSG_FLUSH:
        return Overflow::Keep;
    default:
        return Overflow::Refuse;
    }
}

CMessageReceiverBase::QuietPosts::QuietPosts() { ++t_quietPosts; }
CMessageReceiverBase::QuietPosts::~QuietPosts() { --t_quietPosts; }

void CMessageReceiverBase::CountDropLocked(int type) {
    const int slot = type >= 0 && type < kCountedTypes ? type : kCountedTypes - 1;
    ++m_drops[static_cast<size_t>(slot)];
    m_dropsUntold = true;
}

int CMessageReceiverBase::OverflowLocked(const CMessage& msg, Overflow how, std::vector<CMessage>& gone, bool& wake) {
    if (how == Overflow::Replace || how == Overflow::Latest) {
        auto older = std::find_if(m_queue.begin(), m_queue.end(), [&](const CMessage& m) { return m.type == msg.type; });
        if (older != m_queue.end()) {
            gone.push_back(*older);
            m_queue.erase(older);
            CountDropLocked(msg.type);
            wake = PushLocked(msg);
            return 0;
        }
        if (how == Overflow::Replace) {
            CountDropLocked(msg.type);
            return -1;
        }
    }
    if ((how == Overflow::Keep || how == Overflow::Latest) && static_cast<int>(m_queue.size()) < kBeyondLimitCap) {
        wake = PushLocked(msg);
        return 0;
    }
    CountDropLocked(msg.type);
    return -1;
}

bool CMessageReceiverBase::ReportDueLocked(int64_t now, bool fromWorker) const {
    if (!m_dropsUntold) return false;
    if (!m_reported) return true;
    if (now - m_lastReportMicros < kFullReportMicros) return false;
    // While the worker takes nothing, the line told before still waits to be read with it.
    return fromWorker || m_takenSince;
}

void CMessageReceiverBase::ReportDrops(bool fromWorker) {
    // On the worker the name is asked again: a node's id may have come after its first message.
    std::string asked = fromWorker ? ReceiverName() : std::string();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!asked.empty()) m_name = std::move(asked);
        const int64_t now = CClock::Get().MonotonicMicros();
        if (!ReportDueLocked(now, fromWorker)) return;
        std::string name = m_name;
        if (name.empty()) {
            // The worker has not named it yet: the class, which needs no virtual call.
            int status = 0;
            char* plain = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
            name = status == 0 && plain != nullptr ? plain : typeid(*this).name();
            std::free(plain);
        }
        line = "printf message queue full: " + name + " dropped ";
        bool first = true;
        for (int type = 0; type < kCountedTypes; ++type) {
            const int64_t n = m_drops[static_cast<size_t>(type)];
            if (n == 0) continue;
            if (!first) line += ", ";
            first = false;
            line += std::to_string(n) + " ";
            if (const char* noun = DropNoun(type, n == 1))
                line += noun;
            else
                line += n == 1 ? "message of type " + std::to_string(type) : "messages of type " + std::to_string(type);
        }
        if (m_reported) line += " since the last line";
        line += "\n";
        m_drops.fill(0);
        m_dropsUntold = false;
        m_reported = true;
        m_takenSince = false;
        m_lastReportMicros = now;
    }
    PostPrintedLine(line.c_str());
}

int64_t CMessageReceiverBase::UntoldDrops(int type) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    const int slot = type >= 0 && type < kCountedTypes ? type : kCountedTypes - 1;
    return m_drops[static_cast<size_t>(slot)];
}

std::string CMessageReceiverBase::ReceiverName() {
    int status = 0;
    char* plain = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && plain != nullptr ? plain : typeid(*this).name();
    std::free(plain);
    return name;
}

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
    const bool mayWait = !IsWorkerThread();
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
        if (m_stopRequested) return -1;
        // Past the wait (or where no wait is allowed) it goes in beyond the limit: a command is
        // never refused for lack of room.
        const bool late = !mayWait || clock.MonotonicMicros() >= deadline;
        if (static_cast<int>(m_queue.size()) < m_queueLimit || (late && static_cast<int>(m_queue.size()) < kBeyondLimitCap)) {
            const bool wake = PushLocked(msg);
            // Another waiter may fit too.
            if (m_roomWaiters > 0 && static_cast<int>(m_queue.size()) < m_queueLimit) m_room.notify_one();
            lock.unlock();
            if (wake) WakeWorker();
            return 0;
        }
        if (late) return -1;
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
    std::vector<CMessage> gone;  // released after the lock
    bool wake = false;
    int result = 0;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (static_cast<int>(m_queue.size()) < m_queueLimit) {
            wake = PushLocked(msg);
        } else {
            result = OverflowLocked(msg, OverflowOf(msg.type), gone, wake);
            report = m_dropsUntold && ReportDueLocked(CClock::Get().MonotonicMicros(), false);
        }
    }
    if (wake) WakeWorker();
    gone.clear();
    // Printed after the queue mutex is released: the print takes the controller's queue, and
    // holding ours meanwhile could deadlock against a print going the other way.
    if (report) ReportDrops(false);
    return result;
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
    // A command goes in beyond the limit: the window's thread, which posts typed lines, must not
    // wait for a controller that may be waiting for it (a form open on the controller's thread).
    if (Enqueue(msg) == 0) return 0;
    return PostBeyondLimit(msg, kBeyondLimitCap) == 0 ? 0 : -1;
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
    const ThreadId id = m_workerThreadId.load();
    return id != 0 && CurrentThreadId() == id;
}
