#pragma once
#include "engine/core/CMessage.h"
#include "engine/base/CMutexLock.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <condition_variable>
#include <deque>

// Base of every active object: a FIFO of at most 128 messages and one worker thread that hands
// them one by one to OnMessage.
//
// Every most-derived class calls StopWorker() first in its destructor, so that OnMessage never
// runs on a partly destroyed object; the base destructor calls it again (it is idempotent).
class CMessageReceiverBase {
public:
    static constexpr int kQueueLimit = 128;

    CMessageReceiverBase();
    virtual ~CMessageReceiverBase();
    CMessageReceiverBase(const CMessageReceiverBase&) = delete;
    CMessageReceiverBase& operator=(const CMessageReceiverBase&) = delete;

    virtual int Post(int type, void* data, bool owns, int route);
    virtual int PostText(const char* text);
    virtual int PostMessage(CMessage msg);
    virtual int OnMessage(CMessage msg) = 0;

    // Releases every queued message unhandled, ends the worker and waits for it. A message
    // being handled finishes first. Never call it on the worker itself.
    void StopWorker();

    int QueuedCount();
    bool IsWorkerThread() const;

protected:
    // Queues a copy without the full-queue print; -1 when full.
    int Enqueue(const CMessage& msg);

private:
    static void WorkerEntry(void* self);
    void WorkerLoop();

    std::deque<CMessage> m_queue;
    OrvMutex m_queueMutex;
    ThreadId m_workerThreadId = 0;
    std::atomic<bool> m_stopRequested{false};
    int m_queueLimit = kQueueLimit;
    std::condition_variable_any m_wake;
    OrvMutex m_stopMutex;
};
