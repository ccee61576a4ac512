#pragma once
#include "engine/base/Clock.h"
#include "sources/capture/ICaptureDevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CV4l2Handle;
class CV4l2Crossbar;
class CV4l2Tuner;

// A video capture node: its formats and sizes, the format set, and a streaming thread over
// memory-mapped buffers. The crossbar (tuner input or several inputs) and tuner share the node.
class CV4l2CaptureDevice : public ICaptureDevice {
public:
    CV4l2CaptureDevice(std::shared_ptr<CV4l2Handle> handle, bool hasCrossbar);
    ~CV4l2CaptureDevice() override;

    CaptureKind Kind() const override { return CaptureKind::Video; }
    HRESULT GetPins(std::vector<CapturePinInfo>& pins) override;
    HRESULT GetVideoCapabilities(std::vector<CaptureVideoCapability>& caps) override;
    HRESULT GetVideoFormat(CaptureVideoFormat& format) override;
    HRESULT SetVideoFormat(const CaptureVideoFormat& format) override;
    std::shared_ptr<ICaptureCrossbar> Crossbar() override;
    std::shared_ptr<ICaptureTuner> Tuner() override;
    HRESULT Run(CaptureSampleSink sink) override;
    HRESULT Stop() override;

    void SetClock(const CClock* clock) { m_clock = clock; }
    // The text of the fault that ended streaming ("" while none).
    std::string StreamError();
    // Buffers the driver handed back that were dropped as malformed.
    int64_t Dropped() const { return m_dropped; }

    // The layout of a driver pixel format, None for one not used.
    static CaptureSubtype SubtypeOf(uint32_t pixelFormat);
    static uint32_t PixelFormatOf(CaptureSubtype subtype);

private:
    struct Buffer {
        void* address = nullptr;
        size_t length = 0;
    };
    void Stream(CaptureSampleSink sink, int64_t runMicros);
    void ReleaseBuffers();

    std::shared_ptr<CV4l2Handle> m_handle;
    bool m_hasCrossbar;
    std::shared_ptr<CV4l2Crossbar> m_crossbar;
    std::shared_ptr<CV4l2Tuner> m_tuner;
    std::vector<Buffer> m_buffers;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    bool m_streaming = false;
    std::atomic<const CClock*> m_clock{nullptr};
    std::atomic<int64_t> m_dropped{0};
    std::mutex m_errorMutex;
    std::string m_error;
};
