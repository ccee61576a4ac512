#pragma once
#include "sources/capture/CaptureTypes.h"

#include <memory>
#include <vector>

class ICaptureCrossbar;
class ICaptureTuner;

// One capture device of one kind as a backend offers it. The capture objects hold it through a
// shared pointer, so a device lives while a graph uses it. Every operation but the sink's
// calls runs on the owner's thread.
class ICaptureDevice {
public:
    virtual ~ICaptureDevice() = default;

    virtual CaptureKind Kind() const = 0;

    // Each point of building a graph for the device; S_OK unless the device cannot go on.
    virtual HRESULT GraphStep(CaptureGraphStep step) {
        (void)step;
        return S_OK;
    }
    // Audio: connects the grabber that wants this PCM type; a device that cannot deliver it fails.
    virtual HRESULT ConnectAudio(const CaptureAudioFormat& wanted) {
        (void)wanted;
        return S_OK;
    }

    // The device's own pins, in enumeration order.
    virtual HRESULT GetPins(std::vector<CapturePinInfo>& pins) = 0;
    // Input mixer of pin index (its position in GetPins); E_NOINTERFACE without one.
    virtual HRESULT EnableMixerInput(int pinIndex, bool enable) {
        (void)pinIndex;
        (void)enable;
        return E_NOINTERFACE;
    }

    // Video formats. S_OK with the list, or the failure of reading it.
    virtual HRESULT GetVideoCapabilities(std::vector<CaptureVideoCapability>& caps) {
        caps.clear();
        return E_NOTIMPL;
    }
    virtual HRESULT GetVideoFormat(CaptureVideoFormat& format) {
        (void)format;
        return E_NOTIMPL;
    }
    virtual HRESULT SetVideoFormat(const CaptureVideoFormat& format) {
        (void)format;
        return E_NOTIMPL;
    }
    // Audio format the capture pin delivers now.
    virtual HRESULT GetAudioFormat(CaptureAudioFormat& format) {
        (void)format;
        return E_NOTIMPL;
    }

    // The crossbar upstream of the device, or null.
    virtual std::shared_ptr<ICaptureCrossbar> Crossbar() { return nullptr; }
    // The TV tuner upstream of the device, or null.
    virtual std::shared_ptr<ICaptureTuner> Tuner() { return nullptr; }

    // Output volume of the graph's audio; E_NOTIMPL where there is nothing to set.
    virtual HRESULT GetVolume(int& volume) {
        (void)volume;
        return E_NOTIMPL;
    }
    virtual HRESULT PutVolume(int volume) {
        (void)volume;
        return E_NOTIMPL;
    }

    // Starts the streaming thread, which calls sink for every sample. Stop joins it: once
    // Stop has returned the sink is not called again.
    virtual HRESULT Run(CaptureSampleSink sink) = 0;
    virtual HRESULT Stop() = 0;
};
