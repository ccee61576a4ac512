#pragma once
// In: "init" text or MSG_SETUP_3GP, MSG_MEDIA (raw YUV 4:2:0 and PCM), MSG_SDP, MSG_SDP_UP
// Out: MSG_SDP_TEXT (at once, every 15 s and on MSG_SDP); the encoded media leave as RTP
#include "engine/base/ThreadUtils.h"
#include "engine/core/CGraphNode.h"
#include "liveencoder/node/Encoder3gpSettings.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

class CEncoderTransmitter3gp;

// The graph node of the live encoder: its settings build and start an encoder-transmitter
// bridge, and the raw media it receives go to the bridge.
class C3gpAVEncoder : public CGraphNode {
public:
    C3gpAVEncoder();
    ~C3gpAVEncoder() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "3gp AV Encoder and Transmitter"; }

    int ParseCommand(const char* text);
    int StartEncoderTransmitter(const Encoder3gpSettings& settings);
    int StopEncoderTransmitter();
    int PassVideoFrame(const void* payload, int size, double timestamp);
    int PassAudioFrame(const void* payload, int size, double timestamp);

    // Between MSG_SDP_TEXT repeats, on the engine clock.
    static constexpr int64_t kSdpRepeatMicros = 15000000;

private:
    static void SdpTimerThread(void* node);
    void SendSdp(int route, bool evenEmpty);
    void DiscardQueuedMedia();
    static void ReportReplacedPorts(CEncoderTransmitter3gp& bridge, const Encoder3gpSettings& s);

    CEncoderTransmitter3gp* m_bridge = nullptr;
    int m_channels = 0;
    int m_sampleRate = 0;
    bool m_videoOn = false;
    bool m_audioOn = false;
    bool m_started = false;
    int m_width = 0, m_height = 0;
    int m_pcmRate = 0, m_pcmChannels = 0;
    bool m_warnedVideo = false, m_warnedAudio = false;
    ThreadId m_timerThread = 0;
    std::atomic<bool> m_timerRunning{false};
    std::mutex m_timerMutex;
    std::condition_variable m_timerWake;
    std::string m_sdpText;
    std::mutex m_sdpMutex;  // guards m_sdpText
};
