#pragma once
// In: raw FRAME_TYPE_PCM16 and FRAME_TYPE_YUV420P frames through EnqueueFrame
// Out: the PCM bytes and the pictures' planes to the raw audio and video files, while they are open
#include "liveencoder/media/CMediaSink.h"

class CMainConfig;
class CMediaFrame;

// A sink for the raw capture. StartRaw opens no file (both descriptors stay -1), so frames are
// only released; the writing is complete for a caller that opens the descriptors.
class CRawFileSink : public CMediaSink {
public:
    explicit CRawFileSink(CMainConfig* mainSet);
    ~CRawFileSink() override;

    const char* GetTypeName() const override { return "CRawFileSink"; }
    bool AreFilesOpen() const { return m_filesOpen; }

protected:
    void ThreadMain() override;

private:
    void StartRaw();
    void StopRaw();
    void WriteRawFrame(CMediaFrame* frame);
    static bool WriteAll(int fd, const uint8_t* p, size_t n);

    CMainConfig* m_mainSet;
    int m_audioFd = -1;
    int m_videoFd = -1;
    bool m_filesOpen = false;
};
