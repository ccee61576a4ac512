#pragma once
// In: messages (MEDIA_MSG_*) posted by any thread
// Out: whatever the subclass's ThreadMain makes of them
#include "liveencoder/media/CCountingSemaphore.h"
#include "liveencoder/media/MediaNodeMessage.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CMediaFrame;

// An active object of the live encoder: a message queue without limit, a wake-up semaphore
// that counts one wake-up per queued message, and one thread that serves the queue.
//
// Every most-derived class calls StopNodeThread() first in its destructor, so that ThreadMain
// never runs on a partly destroyed object; the base destructor calls it again (idempotent) and
// then releases what is still queued (frames by reference, owned data with free()).
class CMediaNode {
public:
    CMediaNode() = default;
    virtual ~CMediaNode();
    CMediaNode(const CMediaNode&) = delete;
    CMediaNode& operator=(const CMediaNode&) = delete;

    // Posts MEDIA_MSG_STOP: stop the work, keep the thread.
    virtual void Stop();
    virtual const char* GetTypeName() const { return "CMediaNode"; }

    // Starts the node thread unless one runs.
    void StartNodeThread();
    // Posts MEDIA_MSG_STOP_THREAD and waits without limit for the thread to end; nothing
    // without a thread. Never call it on the node's own thread.
    void StopNodeThread();
    // Posts MEDIA_MSG_START.
    void Start();

    // Appends a message at the tail and raises the semaphore; any thread. With ownsData the
    // data (from malloc) pass to the node, which frees them after handling. A MEDIA_MSG_FRAME
    // carries one reference of its frame, which passes to the node.
    void PostMessage(uint32_t type, uint32_t parameter = 0, void* data = nullptr, uint32_t dataLength = 0,
                     bool ownsData = false);

    bool IsNodeThreadRunning();
    bool IsNodeThread() const;
    size_t QueuedCount();

protected:
    // The body of the node thread.
    virtual void ThreadMain() = 0;

    // The thread discipline in one place: waits for each message, hands it to handle, then
    // releases it (ReleaseMessage); after MEDIA_MSG_STOP_THREAD has been handled it releases
    // what is still queued (DrainMessages) and returns. A handler that keeps a frame or the
    // data sets message.data to null and so takes them over.
    // drainLine, when given, is logged for each message still queued after the stop.
    void RunNodeLoop(const std::function<void(MediaNodeMessage& message)>& handle, const char* drainLine = nullptr);

    // Waits for a wake-up and takes the oldest message; false when the queue was empty.
    bool WaitForMessage(MediaNodeMessage& message);
    // Drops a frame message's reference (deleting the frame at 0) and frees owned data.
    static void ReleaseMessage(MediaNodeMessage& message);
    // Releases every message still queued, logging errorLine for each when one is given.
    void DrainMessages(const char* errorLine = nullptr);

    bool IsStopRequested() const { return m_stop; }

private:
    std::mutex m_threadMutex;  // guards m_thread; held while StopNodeThread waits
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};  // set by the node thread while it runs
    std::mutex m_queueMutex;
    std::deque<MediaNodeMessage> m_queue;  // oldest first
    CCountingSemaphore m_wakeUp;           // lives as long as the node: a late post never meets a closed one
    std::atomic<bool> m_stop{false};
};
