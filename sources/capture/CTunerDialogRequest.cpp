/*
 * Whichever comes second, the closer or the first close request, runs the closer, and only after
 * m_mutex is released.
 */
#include "sources/capture/CTunerDialogRequest.h"

void CTunerDialogRequest::SetCloser(std::function<void()> closer) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closeRequested) {
        // The closer may call back into this object, which would deadlock if the mutex were still
        // held.
        lock.unlock();
        if (closer) closer();
        return;
    }
    m_closer = std::move(closer);
}

bool CTunerDialogRequest::CloseRequested() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closeRequested;
}

void CTunerDialogRequest::RequestClose() {
    std::function<void()> closer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closeRequested) return;
        m_closeRequested = true;
        closer = std::move(m_closer);
    }
    if (closer) closer();
}
