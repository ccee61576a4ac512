/*
 * Runs a media sink whose node thread turns queued messages into calls: a start message sets the
 * open state, a stop closes the descriptors, and a frame is written out as bare samples or picture
 * planes. Nothing is written unless a descriptor is open, and the descriptors and the open flag
 * are changed on the node thread until the destructor has stopped it. The configured raw picture
 * size decides which pictures are accepted.
 */
#include "liveencoder/record/CRawFileSink.h"

#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/YuvFrameDescriptor.h"

#include <unistd.h>

#include <cerrno>

CRawFileSink::CRawFileSink(CMainConfig* mainSet) : m_mainSet(mainSet) {}

CRawFileSink::~CRawFileSink() {
    // The thread has to end first, as it may still be writing to the descriptors that StopRaw
    // closes.
    StopNodeThread();
    StopRaw();
}

void CRawFileSink::ThreadMain() {
    RunNodeLoop(
        [this](MediaNodeMessage& message) {
            switch (message.type) {
            case MEDIA_MSG_START:
                StartRaw();
                break;
            case MEDIA_MSG_STOP:
            case MEDIA_MSG_STOP_THREAD:
                StopRaw();
                break;
            case MEDIA_MSG_FRAME:
                if (message.data) WriteRawFrame(static_cast<CMediaFrame*>(message.data));
                break;
            default:
                break;
            }
        },
        "recorder - had msg after stop");
}

void CRawFileSink::StartRaw() {
    if (!m_mainSet) return;
    // The settings are looked at, but no file is opened from them: the descriptors stay closed.
    const bool audio = m_mainSet->GetBoolValue(MainVar::audioEnable);
    const bool video = m_mainSet->GetBoolValue(MainVar::videoEnable);
    LogDebug("raw sink audio %d (%s%s) video %d (%s%s)", audio ? 1 : 0,
             m_mainSet->GetBoolValue(MainVar::rawAudioUseFifo) ? "fifo " : "",
             m_mainSet->GetStringValue(MainVar::rawAudioFile) ? m_mainSet->GetStringValue(MainVar::rawAudioFile) : "",
             video ? 1 : 0, m_mainSet->GetBoolValue(MainVar::rawVideoUseFifo) ? "fifo " : "",
             m_mainSet->GetStringValue(MainVar::rawVideoFile) ? m_mainSet->GetStringValue(MainVar::rawVideoFile) : "");
    // One open descriptor is enough to set the flag, so WriteRawFrame still tests the descriptor
    // for the kind of frame it holds.
    m_filesOpen = m_audioFd >= 0 || m_videoFd >= 0;
}

void CRawFileSink::StopRaw() {
    if (m_audioFd >= 0) close(m_audioFd);
    if (m_videoFd >= 0) close(m_videoFd);
    // Back to -1 so that a second call, such as the destructor's after a stop message, does not
    // close a descriptor number that may by then belong to something else.
    m_audioFd = m_videoFd = -1;
    m_filesOpen = false;
}

bool CRawFileSink::WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, since retrying it could loop without progress. A
        // short write goes on from where it ended: 600 of 1000 bytes leaves p 600 further and n at
        // 400.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void CRawFileSink::WriteRawFrame(CMediaFrame* frame) {
    if (!m_filesOpen || !m_mainSet) return;
    if (frame->GetType() == FRAME_TYPE_PCM16 && m_audioFd >= 0) {
        if (!WriteAll(m_audioFd, static_cast<const uint8_t*>(frame->GetData()), frame->GetDataLength()))
            LogError("raw sink - can't write audio");
    } else if (frame->GetType() == FRAME_TYPE_YUV420P && m_videoFd >= 0 &&
               frame->GetDataLength() >= sizeof(YuvFrameDescriptor)) {
        // A video frame's data is a descriptor pointing to the planes, not the pixels, hence the
        // length test against the struct.
        const auto* d = static_cast<const YuvFrameDescriptor*>(frame->GetData());
        const uint32_t w = m_mainSet->GetRawWidth(), h = m_mainSet->GetRawHeight();
        // The planes go out with no header between pictures, so one of another size would shift
        // all that follow it.
        if (d->width != w || d->height != h) return;
        bool ok = true;
        if (d->yStride == w) {
            ok = WriteAll(m_videoFd, d->yPlane, m_mainSet->GetRawYSize()) &&
                 WriteAll(m_videoFd, d->uPlane, m_mainSet->GetRawUVSize()) &&
                 WriteAll(m_videoFd, d->vPlane, m_mainSet->GetRawUVSize());
        } else {
            // Padded rows are written one by one without their padding: 176x144 gives 144 rows of
            // 176 bytes, then 72 rows of 88 for U and for V. The first failure clears ok and ends
            // the remaining loops.
            for (uint32_t y = 0; ok && y < h; ++y) ok = WriteAll(m_videoFd, d->yPlane + y * d->yStride, w);
            for (const uint8_t* plane : {d->uPlane, d->vPlane})
                for (uint32_t y = 0; ok && y < h / 2; ++y) ok = WriteAll(m_videoFd, plane + y * d->uvStride, w / 2);
        }
        if (!ok) LogError("raw sink - can't write video");
    }
}
