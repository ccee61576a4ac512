#pragma once
#include "engine/core/CMessage.h"
#include "engine/base/CMutexLock.h"
#include "engine/base/ThreadUtils.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

// Base of every active object: a FIFO of 128 messages and one worker thread that hands them one
// by one to OnMessage.
//
// What a full queue does depends on the message (OverflowOf): commands and printed lines go in
// beyond the limit, since what a person typed or is to read is never lost for lack of room; a
// monitor picture, frame time or statistics record replaces the oldest queued one of its type, a
// graph listing the older listing; media and ticks are refused as before. What is dropped is
// counted by type and told in one "message queue full" line naming the receiver, at most once a
// second (process clock) and, while the worker takes nothing, once.
//
// Every most-derived class calls StopWorker() first in its destructor, so that OnMessage never
// runs on a partly destroyed object; the base destructor calls it again (it is idempotent).
class CMessageReceiverBase {
public:
    static constexpr int kQueueLimit = 128;
    // How far beyond the limit commands and printed lines go: a bound for a runaway sender only.
    static constexpr int kBeyondLimitCap = 100000;
    // The shortest time between two "message queue full" lines of one receiver.
    static constexpr int64_t kFullReportMicros = 1000000;

    // What a post to a full queue does with a message of the type.
    enum class Overflow {
        Keep,     // goes in beyond the limit (commands, printed lines, control)
        Replace,  // replaces the oldest queued message of its type, else dropped (monitoring)
        Latest,   // replaces an older queued one of its type, else goes in beyond the limit (listings)
        Refuse,   // dropped (media, ticks, echo, types the system does not know)
    };
    static Overflow OverflowOf(int type);
    // How long a command waits for room in a full queue before it is refused with a line.
    static constexpr int64_t kCommandWaitMicros = 10000000;

    CMessageReceiverBase();
    virtual ~CMessageReceiverBase();
    CMessageReceiverBase(const CMessageReceiverBase&) = delete;
    CMessageReceiverBase& operator=(const CMessageReceiverBase&) = delete;

    // The queue takes the message (0) or releases it at once, which frees an owned payload (-1),
    // as OverflowOf says for a full queue. Any thread.
    virtual int Post(int type, void* data, bool owns, int route);
    // A command: copied, never refused for lack of room; -1 only for a null or empty text or
    // past kBeyondLimitCap. Any thread; it never waits.
    virtual int PostText(const char* text);
    virtual int PostMessage(CMessage msg);
    virtual int OnMessage(CMessage msg) = 0;

    // Queues msg, waiting while the queue is full, in order for each caller; once timeoutMicros
    // (process clock) passed it goes in beyond the limit (as PostText). -1 when the worker stopped
    // (a stop releases every waiter). On the worker itself it does not wait. Commands from
    // standard input, scripts and the console come through here, so none is lost to a burst.
    int PostWaiting(CMessage msg, int64_t timeoutMicros);
    int PostTextWaiting(const char* text, int64_t timeoutMicros);
    // Broadcasts hold one while they post. It no longer changes anything: a full listener is told
    // about at most once a second, and printed lines are never dropped for lack of room, so the
    // line cannot go round and round through the controller.
    class QuietPosts {
    public:
        QuietPosts();
        ~QuietPosts();
        QuietPosts(const QuietPosts&) = delete;
        QuietPosts& operator=(const QuietPosts&) = delete;
    };
    // Queues msg beyond the limit, up to cap messages in all; -1 past the cap or once stopped.
    // For replies that a bounded sender produces for commands it was given (graph listings,
    // "added" lines) and for printed lines, which a burst must not lose.
    int PostBeyondLimit(CMessage msg, int cap = std::numeric_limits<int>::max());
    static constexpr int kPrintCap = kBeyondLimitCap;
    // Posts a copy of a printed line, a whole "printf ..." text command, to the MainPrintf target
    // beyond its limit up to kPrintCap; -1 without a target or past the cap. Counts as a line
    // printed on the calling thread. MainPrintf formats into it; the base prints through it.
    // What the cap refuses is counted, and the count goes ahead of the next line that fits as
    // one line of its own: "(N printed lines dropped: the controller was too busy)".
    static int PostPrintedLine(const char* line);
    // Printed lines the cap refused that are not told yet.
    static int64_t DroppedPrintedLines();

    // Releases every queued message unhandled, ends the worker and waits for it. A message
    // being handled finishes first. Never call it on the worker itself.
    void StopWorker();

    int QueuedCount();
    // Waits until the queue is empty (the last message taken may still be being handled), at
    // most timeoutMicros of real time; true when it emptied. Never call it on the worker itself.
    bool WaitQueueEmpty(int64_t timeoutMicros);
    bool IsWorkerThread() const;

    // The name the "message queue full" line gives: the class by default, a node's name and id.
    // Asked on the worker (before the first message and at each report), so it may be virtual.
    virtual std::string ReceiverName();
    // Dropped messages of the type not yet told.
    int64_t UntoldDrops(int type);

protected:
    // A receiver that must absorb bursts (the standard output) holds more than 128.
    void SetQueueLimit(int limit);

    // Called on the worker when OnMessage refused a text command (a negative result) without
    // printing why; nothing by default.
    virtual void OnRefusedText(const char* text);

    // Queues a copy without the full-queue print; -1 when full.
    int Enqueue(const CMessage& msg);
    // Releases, unhandled, every queued message of the type; the others keep their order.
    // Returns how many went.
    int DiscardQueued(int type);

private:
    static void WorkerEntry(void* self);
    void WorkerLoop();

    // Appends msg under the held queue lock. True when the caller has to wake the worker, which
    // it does through WakeWorker once it has released the lock: a worker woken into a held lock
    // would only go to sleep on it again.
    bool PushLocked(const CMessage& msg);
    void WakeWorker();
    // The full-queue rule, under the held queue lock: 0 queued, -1 dropped. Counts what goes.
    // What a replaced message leaves is handed back, for release outside the lock.
    int OverflowLocked(const CMessage& msg, Overflow how, std::vector<CMessage>& gone, bool& wake);
    void CountDropLocked(int type);
    // Prints the "message queue full" line when one is due; never under the queue lock.
    void ReportDrops(bool fromWorker);
    bool ReportDueLocked(int64_t now, bool fromWorker) const;

    std::deque<CMessage> m_queue;
    // A plain mutex: nothing that runs under it takes it again (payloads are released outside it).
    std::mutex m_queueMutex;
    std::atomic<ThreadId> m_workerThreadId{0};
    std::atomic<bool> m_stopRequested{false};
    int m_queueLimit = kQueueLimit;
    // The worker sleeps on m_wake; a post wakes it only when it sleeps and nobody has yet.
    std::condition_variable m_wake;
    bool m_workerAsleep = false;
    // Posters between PushLocked and the end of their notify; StopWorker waits for them, so that
    // none touches the receiver after it.
    std::atomic<int> m_waking{0};
    std::condition_variable m_room;  // signalled when the worker takes a message (all when it empties)
    int m_roomWaiters = 0;           // threads in PostWaiting or WaitQueueEmpty
    OrvMutex m_stopMutex;

    // Drops not yet told, by type (types past the table count under the last entry), and when
    // the last line went (process clock). m_takenSince: the worker took a message since then.
    static constexpr int kCountedTypes = 64;
    std::array<int64_t, kCountedTypes> m_drops{};
    bool m_dropsUntold = false;
    bool m_reported = false;
    bool m_takenSince = true;
    int64_t m_lastReportMicros = 0;
    std::string m_name;  // ReceiverName, as the worker last asked it
};
