#pragma once
#include "engine/base/Clock.h"
#include "sources/capture/ICaptureDevice.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One capture PCM: 2 channels of 16-bit samples at 48000 Hz (channels and sample format may be
// converted by the PCM, the rate not), read without blocking in packets of one 20 ms period.
// Its mixer's capture elements are its input pins.
class CAlsaCaptureDevice : public ICaptureDevice {
public:
    // mixer: the control device of the PCM's card ("" for none).
    CAlsaCaptureDevice(std::string pcm, std::string mixer);
    ~CAlsaCaptureDevice() override;

    CaptureKind Kind() const override { return CaptureKind::Audio; }
    HRESULT ConnectAudio(const CaptureAudioFormat& wanted) override;
    HRESULT GetPins(std::vector<CapturePinInfo>& pins) override;
    HRESULT EnableMixerInput(int pinIndex, bool enable) override;
    HRESULT GetAudioFormat(CaptureAudioFormat& format) override;
    HRESULT GetVolume(int& volume) override;
    HRESULT PutVolume(int volume) override;
    HRESULT Run(CaptureSampleSink sink) override;
    HRESULT Stop() override;

    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kPeriodFrames = kRate / 50;

    const std::string& PcmName() const { return m_pcm; }
    void SetClock(const CClock* clock) { m_clock = clock; }
    // Overruns and suspends recovered since Run, and the fault that ended streaming ("" while none).
    int64_t Recoveries() const { return m_recoveries; }
    std::string StreamError();

private:
    struct MixerPin {
        std::string element;
        unsigned elementIndex = 0;
        int item = -1;  // item of a capture-source enumeration, -1 for a switch or volume
    };
    void ReadMixerPins();
    void Stream(void* pcm, CaptureSampleSink sink, const CClock* clock, int64_t runMicros);

    std::string m_pcm;
    std::string m_mixer;
    std::vector<MixerPin> m_mixerPins;
    std::vector<std::string> m_pinNames;
    bool m_pinsRead = false;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<const CClock*> m_clock{nullptr};
    std::atomic<int64_t> m_recoveries{0};
    std::mutex m_errorMutex;
    std::string m_error;
};
