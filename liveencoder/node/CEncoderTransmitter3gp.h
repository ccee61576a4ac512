#pragma once
// In: raw YUV 4:2:0 pictures and 16-bit PCM from the 3GP node (ForwardVideo, ForwardAudio)
// Out: CMediaFrame to the flow's first video and audio encoder, and to its raw recorder
#include "liveencoder/media/CMediaSource.h"

#include <cstdint>
#include <memory>
#include <string>

class CAVMediaFlow;
class CMainConfig;
class CMediaSink;

// Joins the 3GP graph node to the live encoder: writes the node's settings into the
// configuration, builds the media flow and keeps its session description.
class CEncoderTransmitter3gp : public CMediaSource {
public:
    CEncoderTransmitter3gp();
    ~CEncoderTransmitter3gp() override;

    bool IsDone() override { return false; }
    double GetProgress() override { return 0.0; }

    int Init(bool videoOn, bool audioOn, int channels, int sampleRate, float audioBitRate, const char* videoAddress,
             int videoPort, const char* audioAddress, int audioPort, int width, int height, float videoBitRate,
             float frameRate, int videoCodec, int audioCodec, const char* externalAddress);
    int Start();
    int StopFlow();
    int Reset();
    int ApplyMainSettings(CMainConfig& main, bool videoOn, bool audioOn);
    int ConfigureFlow(bool videoOn, bool audioOn, int width, int height, int videoCodec, int audioCodec,
                      const char* externalAddress);
    int ForwardAudio(const void* pcm, int bytes, double seconds);
    int ForwardVideo(const void* yuv, int bytes, double seconds);
    const char* GetSdpText() const { return m_sdpText.c_str(); }
    // The flow and its main set between Init and Reset (null otherwise), for settings beyond the 16.
    CAVMediaFlow* GetFlow() const { return m_flow.get(); }
    CMainConfig* GetMainSet() const { return m_mainSet.get(); }
    // Why the last Init or Start failed.
    const std::string& GetError() const { return m_error; }

    // At most this many characters of session description are kept.
    static constexpr size_t kMaxSdpText = 4095;
    // Media times that go back by more than this start a new time base, one common offset for
    // both media, which continues this long after the latest end of a frame handed on.
    static constexpr uint64_t kBackJumpMicros = 200000;
    static constexpr uint64_t kRestartStepMicros = 40000;

protected:
    void ThreadMain() override {}

private:
    std::unique_ptr<CMainConfig> m_mainSet;
    std::unique_ptr<CAVMediaFlow> m_flow;
    bool m_initialised = false;
    bool m_started = false;
    int m_width = 0, m_height = 0, m_channels = 0, m_sampleRate = 0;
    int m_audioBitRate = 0;  // bit/s
    int m_videoBitRate = 0;  // kbit/s
    float m_frameRate = 0;
    std::string m_videoAddress, m_audioAddress, m_externalAddress;
    int m_videoPort = 0, m_audioPort = 0;
    CMediaSink* m_videoTarget = nullptr;
    CMediaSink* m_audioTarget = nullptr;
    CMediaSink* m_rawTarget = nullptr;  // the raw recorder takes both media
    std::string m_sdpText;
    std::string m_error;

    // The time of a frame of medium 0 (video) or 1 (audio) lasting durationMicros, as the encoders
    // see it. rebased is set when the frame opens a new time base for its medium.
    uint64_t Rebase(int medium, uint64_t micros, uint64_t durationMicros, bool* rebased = nullptr);
    // Silence from the end of the sound before a restart to the first sound after it, so that the
    // encoder's count of samples keeps the sound where the pictures are.
    void FillAudioGap(uint64_t from, uint64_t to);
    struct MediaClock {
        bool seen = false;
        uint64_t lastRaw = 0;  // µs as the source gave it
        uint64_t offset = 0;   // added to the source's times
        uint64_t lastEnd = 0;  // end of the latest frame handed on, µs
        int epoch = 0;
    };
    MediaClock m_clocks[2];
    int m_epoch = 0;
    uint64_t m_epochOffset = 0;
    uint64_t m_latestEnd = 0;  // the latest end of a frame of either medium
};

CEncoderTransmitter3gp* CreateEncoderTransmitter3gp();
int InitEncoderTransmitter3gp(CEncoderTransmitter3gp* bridge, bool videoOn, bool audioOn, int channels, int sampleRate,
                              float audioBitRate, const char* videoAddress, int videoPort, const char* audioAddress,
                              int audioPort, int width, int height, float videoBitRate, float frameRate, int videoCodec,
                              int audioCodec, const char* externalAddress);
int DeleteEncoderTransmitter3gp(CEncoderTransmitter3gp* bridge);
