#pragma once
#include "engine/base/Clock.h"
#include "sources/capture/ICaptureDevice.h"
#include "sources/capture/SimulatedDeviceConfig.h"

#include <atomic>
#include <mutex>
#include <thread>

class CSimulatedCrossbar;
class CSimulatedTuner;

// A capture device made of its description: numbered pictures in its current layout at its
// frame rate, or a sine tone in buffers of its length, delivered by a streaming thread paced
// by a clock (the process clock unless one is set).
class CSimulatedCaptureDevice : public ICaptureDevice {
public:
    explicit CSimulatedCaptureDevice(SimulatedDeviceConfig config);
    ~CSimulatedCaptureDevice() override;

    CaptureKind Kind() const override { return m_config.kind; }
    HRESULT GraphStep(CaptureGraphStep step) override;
    HRESULT ConnectAudio(const CaptureAudioFormat& wanted) override;
    HRESULT GetPins(std::vector<CapturePinInfo>& pins) override;
    HRESULT EnableMixerInput(int pinIndex, bool enable) override;
    HRESULT GetVideoCapabilities(std::vector<CaptureVideoCapability>& caps) override;
    HRESULT GetVideoFormat(CaptureVideoFormat& format) override;
    HRESULT SetVideoFormat(const CaptureVideoFormat& format) override;
    HRESULT GetAudioFormat(CaptureAudioFormat& format) override;
    std::shared_ptr<ICaptureCrossbar> Crossbar() override;
    std::shared_ptr<ICaptureTuner> Tuner() override;
    HRESULT GetVolume(int& volume) override;
    HRESULT PutVolume(int volume) override;
    HRESULT Run(CaptureSampleSink sink) override;
    HRESULT Stop() override;

    void SetClock(const CClock* clock) { m_clock = clock; }
    const SimulatedDeviceConfig& Config() const { return m_config; }
    // For tests: mixer state per pin (-1 never set, 0 off, 1 on), the volume, how often the
    // format was set, and the sink calls so far.
    int MixerState(int pinIndex);
    int Volume();
    int FormatSets();
    int64_t Delivered() const { return m_delivered; }
    // Makes every sample from now on this many bytes shorter.
    void ShortenSamples(size_t bytes) { m_shorten = bytes; }

private:
    void Stream(CaptureSampleSink sink, const CClock* clock);

    SimulatedDeviceConfig m_config;
    std::shared_ptr<CSimulatedCrossbar> m_crossbar;
    std::shared_ptr<CSimulatedTuner> m_tuner;
    std::mutex m_mutex;
    CaptureVideoFormat m_format;
    std::vector<int> m_mixer;
    int m_volume = 0;
    int m_formatSets = 0;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<const CClock*> m_clock{nullptr};
    std::atomic<int64_t> m_delivered{0};
    std::atomic<size_t> m_shorten{0};
};
