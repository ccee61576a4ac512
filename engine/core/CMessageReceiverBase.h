#pragma once
#include "engine/core/CMessage.h"
#include "engine/base/CMutexLock.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

// Base of every active object: a FIFO of at most 128 messages and one worker thread that hands
// them one by one to OnMessage.
//
// Every most-derived class calls StopWorker() first in its destructor, so that OnMessage never
// runs on a partly destroyed object; the base destructor calls it again (it is idempotent).
class CMessageReceiverBase {
public:
    static constexpr int kQueueLimit = 128;
    // How long a command waits for room in a full queue before it is refused with a line.
    static constexpr int64_t kCommandWaitMicros = 10000000;

    CMessageReceiverBase();
    virtual ~CMessageReceiverBase();
    CMessageReceiverBase(const CMessageReceiverBase&) = delete;
    CMessageReceiverBase& operator=(const CMessageReceiverBase&) = delete;

    virtual int Post(int type, void* data, bool owns, int route);
    virtual int PostText(const char* text);
    virtual int PostMessage(CMessage msg);
    virtual int OnMessage(CMessage msg) = 0;

    // Queues msg, waiting while the queue is full, in order for each caller; -1 once
    // timeoutMicros (process clock) passed or the worker stopped. Never call it on the worker
    // itself. Commands from standard input, scripts and the console come through here, so none
    // is lost to a burst.
    int PostWaiting(CMessage msg, int64_t timeoutMicros);
    int PostTextWaiting(const char* text, int64_t timeoutMicros);
    // While one lives on a thread, PostMessage from that thread skips the full-queue print.
    // Broadcasts use it: a full listener must not be told about itself through the controller
    // it is full of, round and round.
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
    static constexpr int kPrintCap = 4 * kQueueLimit;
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

    std::deque<CMessage> m_queue;
    // A plain mutex: nothing that runs under it takes it again (payloads are released outside it).
    std::mutex m_queueMutex;
    ThreadId m_workerThreadId = 0;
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
};
