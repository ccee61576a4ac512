#pragma once
// In: raw frames enqueued by the bridge to the first video and audio encoder
// Out: RTP from each encoder's transmitters; MP4/3GP files from the recorders
#include "liveencoder/flow/CMediaFlow.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

class CAudioEncoder;
class CAudioProfile;
class CAudioProfileList;
class CMainConfig;
class CMediaCodec;
class CMediaStream;
class CMediaStreamList;
class CMp4Recorder;
class CRawFileSink;
class CVideoEncoder;
class CVideoProfile;
class CVideoProfileList;

// The profiles, streams and encoders of one start of the bridge. The main set is the caller's.
class CAVMediaFlow : public CMediaFlow {
public:
    explicit CAVMediaFlow(CMainConfig* mainSet);
    ~CAVMediaFlow() override;
    CAVMediaFlow(const CAVMediaFlow&) = delete;
    CAVMediaFlow& operator=(const CAVMediaFlow&) = delete;

    bool Start(std::string* why = nullptr) override;
    void Stop() override;
    bool GetStatus(int kind, std::string& value) override;

    // Checks and repairs the destinations, derives the main settings, and (with text) builds the
    // session description of every stream.
    void CreateSdpText(std::string* text);

    CVideoEncoder* AddVideoEncoder(CVideoProfile* profile);
    CAudioEncoder* AddAudioEncoder(CAudioProfile* profile);
    static CAudioEncoder* CreateAudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t channels,
                                             uint32_t sampleRate, uint16_t payloadSize);

    CMediaStreamList* GetStreamList() const { return m_streams.get(); }
    CVideoEncoder* GetVideoEncoders() const { return m_videoEncoders; }
    CAudioEncoder* GetAudioEncoders() const { return m_audioEncoders; }
    uint32_t GetSamplesPerFrame() const { return m_samplesPerFrame; }
    bool IsStarted() const { return m_started; }
    // The raw recorder (fed by the bridge) and the raw file sink; null unless enabled and started.
    CMp4Recorder* GetRawRecorder() const { return m_rawRecorder.get(); }
    // The first recorder failure of the last Stop (empty: every recording completed).
    const std::string& GetRecordFailure() const { return m_recordFailure; }
    CRawFileSink* GetRawFileSink() const { return m_rawFileSink.get(); }

    // The generator of replacement ports (tests seed it).
    static std::mt19937& PortGenerator();

private:
    void CreateDefaults();
    // Whether an encoder of the profile opens; the reason in one line when not.
    static bool VideoEncoderOpens(CVideoProfile& profile, std::string& why);
    void CheckStreamAddress(CMediaStream* stream, uint32_t portVar, uint32_t profileVar, uint32_t fixedVar,
                            uint32_t addressVar);

    CMainConfig* m_mainSet;
    bool m_started = false;
    uint32_t m_samplesPerFrame = 0;
    std::unique_ptr<CVideoProfileList> m_videoProfiles;
    std::unique_ptr<CAudioProfileList> m_audioProfiles;
    std::unique_ptr<CMediaStreamList> m_streams;
    CVideoEncoder* m_videoEncoders = nullptr;  // newest first, through the next-codec links
    CAudioEncoder* m_audioEncoders = nullptr;
    bool m_lastAudioInitOk = true;
    std::vector<std::unique_ptr<CMp4Recorder>> m_recorders;  // of the recording streams
    std::unique_ptr<CRawFileSink> m_rawFileSink;
    std::unique_ptr<CMp4Recorder> m_rawRecorder;
    std::string m_recordFailure;
};
