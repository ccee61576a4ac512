/*
 * Counts the references to a media frame and frees its data with it. A frame starts with one
 * reference; ReleaseMediaFrame drops one and deletes the frame at zero.
 */
#include "liveencoder/media/CMediaFrame.h"

#include <atomic>
#include <cstdlib>

namespace {
// Atomic because a frame's own mutex cannot guard a count shared by all frames.
std::atomic<int> g_liveFrames{0};
}  // namespace

int CMediaFrame::LiveFrames() { return g_liveFrames.load(); }

CMediaFrame::CMediaFrame(uint16_t type, void* data, uint32_t dataLength, uint64_t timestamp, uint64_t duration,
                         uint32_t durationScale, uint64_t presentationTime)
    : m_type(type), m_data(data), m_dataLength(dataLength), m_presentationTime(presentationTime),
      m_timestamp(timestamp), m_duration(duration), m_durationScale(durationScale) {
    ++g_liveFrames;
}

CMediaFrame::~CMediaFrame() {
    --g_liveFrames;
    if (!m_data) return;
    if (m_freeCallback)
        m_freeCallback(m_data);
    else
        std::free(m_data);
}

void CMediaFrame::AddReference() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_referenceCount;
}

bool CMediaFrame::RemoveReference() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_referenceCount == 0) return false;  // already released: never delete twice
    --m_referenceCount;
    // Decrement and test share one lock, so exactly one holder gets true.
    return m_referenceCount == 0;
}

uint16_t CMediaFrame::GetReferenceCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_referenceCount;
}

void CMediaFrame::DeleteMediaFrame() { delete this; }

void ReleaseMediaFrame(CMediaFrame* frame) {
    // The deletion waits until RemoveReference has let go of the mutex, which is destroyed with
    // the frame.
    if (frame && frame->RemoveReference()) frame->DeleteMediaFrame();
}
