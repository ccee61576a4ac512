/*
 * Runs a message queue served by one thread: PostMessage appends under m_queueMutex and then
 * raises m_wakeUp, while RunNodeLoop on the node thread waits for, handles and releases one
 * message at a time until the stop message has been handled. StopNodeThread posts that message and
 * joins. Whatever is still queued afterwards is released by DrainMessages, from the loop or the
 * destructor. m_threadMutex covers starting and joining, m_queueMutex the queue.
 */
#include "liveencoder/media/CMediaNode.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/base/LiveLog.h"

#include <cstdlib>
#include <system_error>

CMediaNode::~CMediaNode() {
    StopNodeThread();
    DrainMessages();
}

void CMediaNode::Stop() { PostMessage(MEDIA_MSG_STOP); }

void CMediaNode::Start() { PostMessage(MEDIA_MSG_START); }

void CMediaNode::StartNodeThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // A thread that has ended but was not yet joined still counts as running here.
    if (m_thread.joinable()) return;
    {
        // One wake-up per message already waiting, none left over from an earlier thread.
        std::lock_guard<std::mutex> queueLock(m_queueMutex);
        m_wakeUp.Reset(m_queue.size());
    }
    m_stop = false;
    try {
        m_thread = std::thread([this] {
            m_threadId = std::this_thread::get_id();
            ThreadMain();
            m_threadId = std::thread::id();
        });
    } catch (const std::system_error& e) {
        LogError("%s: no node thread: %s", GetTypeName(), e.what());
    }
}

void CMediaNode::StopNodeThread() {
    // Set before the mutex is taken and the message posted, so a ThreadMain that polls
    // IsStopRequested sees the stop without reaching the message.
    m_stop = true;
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (!m_thread.joinable()) return;
    // A thread cannot join itself, so the call gives up here; m_stop stays set.
    if (IsNodeThread()) {
        LogError("%s: StopNodeThread called on its own thread", GetTypeName());
        return;
    }
    PostMessage(MEDIA_MSG_STOP_THREAD);
    m_thread.join();
    m_thread = std::thread();
}

void CMediaNode::PostMessage(uint32_t type, uint32_t parameter, void* data, uint32_t dataLength, bool ownsData) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        MediaNodeMessage message;
        message.type = type;
        message.parameter = parameter;
        message.dataLength = dataLength;
        message.ownsData = ownsData;
        message.data = data;
        m_queue.push_back(message);
    }
    m_wakeUp.Post();
}

bool CMediaNode::IsNodeThreadRunning() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_thread.joinable();
}

bool CMediaNode::IsNodeThread() const { return m_threadId.load() == std::this_thread::get_id(); }

size_t CMediaNode::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

bool CMediaNode::WaitForMessage(MediaNodeMessage& message) {
    m_wakeUp.Wait();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // DrainMessages empties the queue without using up its wake-ups, so a wake-up may find
    // nothing.
    if (m_queue.empty()) return false;
    message = m_queue.front();
    m_queue.pop_front();
    return true;
}

void CMediaNode::ReleaseMessage(MediaNodeMessage& message) {
    if (message.type == MEDIA_MSG_FRAME) {
        ReleaseMediaFrame(static_cast<CMediaFrame*>(message.data));
    } else if (message.ownsData) {
        std::free(message.data);
    }
    message.data = nullptr;
}

void CMediaNode::DrainMessages(const char* errorLine) {
    std::deque<MediaNodeMessage> rest;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        rest.swap(m_queue);
    }
    // Released outside the queue mutex: a free callback may post to another node.
    for (MediaNodeMessage& message : rest) {
        if (errorLine) LogError("%s", errorLine);
        ReleaseMessage(message);
    }
}

void CMediaNode::RunNodeLoop(const std::function<void(MediaNodeMessage& message)>& handle, const char* drainLine) {
    for (;;) {
        MediaNodeMessage message;
        if (!WaitForMessage(message)) continue;
        // Read before handle runs, because the handler gets the message by reference and may
        // change it.
        const bool last = message.type == MEDIA_MSG_STOP_THREAD;
        handle(message);
        ReleaseMessage(message);
        if (last) break;
    }
    DrainMessages(drainLine);
}
