/*
 * Takes the queue's own frame reference before posting, since the node thread may release it at
 * once.
 */
#include "liveencoder/media/CMediaSink.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/base/LiveLog.h"

void CMediaSink::EnqueueFrame(CMediaFrame* frame) {
    if (!frame) {
        LogDebug("EnqueueFrame: got NULL frame!?");
        return;
    }
    std::lock_guard<std::mutex> lock(m_enqueueMutex);
    frame->AddReference();
    PostMessage(MEDIA_MSG_FRAME, 0, frame);
}
