#pragma once
// In: CMediaFrame through EnqueueFrame (MEDIA_MSG_FRAME), MEDIA_MSG_START/STOP/STOP_THREAD
// Out: defined by the subclass (RTP packets, a file, frames to its own sinks)
#include "liveencoder/media/CMediaNode.h"

#include <atomic>
#include <mutex>

class CMediaFrame;

// A media node that accepts frames.
class CMediaSink : public CMediaNode {
public:
    CMediaSink() = default;
    const char* GetTypeName() const override { return "CMediaSink"; }

    // Adds a reference to the frame and queues it; the caller keeps its own reference. Any
    // thread. A null frame is refused with a debug line.
    void EnqueueFrame(CMediaFrame* frame);

    bool IsStarted() const { return m_started; }

protected:
    std::atomic<bool> m_started{false};  // set by the subclasses while their work runs

private:
    std::mutex m_enqueueMutex;
};
