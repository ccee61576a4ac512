#pragma once
// In: encoded frames of one stream's encoders, or raw PCM16/YUV420P frames from the bridge (raw recorder)
// Out: an MP4 or 3GP file, hinted, made ISMA-compliant and optimised after the stop when configured
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/lib/mp4/Mp4.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class CAudioProfile;
class CMainConfig;
class CMediaFrame;
class CMediaStream;
class CVideoProfile;

// Writes the frames of one stream (or, without a stream, the raw frames of the capture) into an
// MP4/3GP file. Each medium keeps one frame pending: it is written when the next one arrives, with
// the time between them as its duration, and the last one at the stop with its own duration.
class CMp4Recorder : public CMediaSink {
public:
    // stream null: the raw recorder. Neither is owned.
    CMp4Recorder(CMediaStream* stream, CMainConfig* mainSet);
    ~CMp4Recorder() override;

    const char* GetTypeName() const override { return "CMp4Recorder"; }

    bool IsRecording() const { return m_started; }
    // The file of the current or last recording (empty before the first).
    std::string GetFileName() const;
    // Why the current or last recording failed (empty when it did not): the file could not be
    // opened, or a write failed and the recording was stopped there.
    std::string GetFailure() const;

    // A configured file name is used when it is relative, not empty and has no ".." part.
    static bool IsSafeFileName(const std::string& name);
    // name without a final ".mp4" (any case), then "_YYYYMMDD_HHMMSS.mp4" of the local time.
    static std::string TimedFileName(const std::string& name, const std::tm& local);

protected:
    void ThreadMain() override;

private:
    struct Pending {
        CMediaFrame* frame = nullptr;
        uint64_t timestamp = 0;  // µs; for the first video frame with audio, the audio start
    };

    bool StartRecord();
    void StopRecord();
    void ProcessFrame(CMediaFrame* frame);
    bool OpenFile();
    bool AddVideoTrack();
    bool AddAudioTrack();
    void Abandon(const char* error);
    void SetFailure(const std::string& what);
    // Holds the file with an exclusive lock (an OFD lock over the whole file) while it is
    // recorded; false when another writer holds it. A name that cannot be opened is left to
    // the layer, which says why.
    bool LockFile(const std::string& name, bool create);
    void UnlockFile();
    void FollowFile(const std::string& name);
    // The first failed write stops the recording; what was written is kept.
    void WriteFailed();

    void WriteRawAudio(CMediaFrame* frame);
    void WriteRawPcm(CMediaFrame* frame, MP4Duration duration);
    void WriteEncodedAudio(CMediaFrame* frame);
    void WriteRawVideo(CMediaFrame* frame);
    void WriteRawPicture(CMediaFrame* frame, MP4Duration duration);
    void WriteVideoFrame(CMediaFrame* frame);
    // The pending video frame with its duration in the video time scale.
    void WriteVideoSample(CMediaFrame* frame, MP4Duration duration);
    void WriteH264Sample(CMediaFrame* frame, MP4Duration duration);
    bool IsKeyFrame(CMediaFrame* frame) const;
    MP4Duration RenderingOffset(CMediaFrame* frame) const;
    void AddHintTracks();

    static void Release(Pending& pending);

    CMediaStream* m_stream;
    CMainConfig* m_mainSet;
    CVideoProfile* m_videoProfile = nullptr;
    CAudioProfile* m_audioProfile = nullptr;

    bool m_videoOn = false, m_audioOn = false, m_textOn = false;
    MP4FileHandle m_file = MP4_INVALID_FILE_HANDLE;
    std::string m_fileName;
    mutable std::mutex m_nameMutex;  // m_fileName and m_failure are read by other threads
    std::string m_failure;
    bool m_writeFailed = false;
    bool m_openRefused = false;  // a start of this run could not open the file
    int m_lockFd = -1;           // holds the lock on the file being recorded

    uint32_t m_movieTimeScale = 90000, m_videoTimeScale = 90000, m_audioTimeScale = 90000;

    MP4TrackId m_videoTrack = MP4_INVALID_TRACK_ID, m_audioTrack = MP4_INVALID_TRACK_ID;
    uint16_t m_videoFrameType = 0, m_audioFrameType = 0;
    uint32_t m_videoFrameCount = 0, m_audioFrameCount = 0;
    Pending m_videoPending, m_audioPending;
    uint64_t m_videoStart = 0, m_audioStart = 0;
    uint64_t m_videoElapsed = 0;  // in the video time scale, up to the pending frame
    MP4Duration m_lastRawVideoDuration = 0;
    uint64_t m_audioDuration = 0;  // written so far, in the audio time scale
    uint64_t m_audioDelay = 0;     // the audio codec's priming, in the audio time scale
    uint64_t m_audioDelayUs = 0;   // the same in µs: the movie starts this long after m_audioStart
    uint16_t m_amrModeSet = 0;
    uint32_t m_rawChannels = 1;

    std::vector<uint8_t> m_sps, m_pps;
    std::vector<uint8_t> m_sample;   // H.264 samples, swapped PCM
    std::vector<uint8_t> m_picture;  // raw pictures whose planes are apart

    bool m_audioStarted = false;
    bool m_isma = true;
    bool m_iod = true;
};
