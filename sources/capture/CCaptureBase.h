#pragma once
#include "sources/capture/CaptureDevice.h"
#include "sources/capture/CaptureTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ICaptureCrossbar;
class ICaptureTuner;

// One capture graph for one device of one kind: device list, graph building, pins, crossbar
// routing, input mixer, run and stop, and the last failure as "%s : %d".
class CCaptureBase {
public:
    explicit CCaptureBase(CaptureKind kind);
    virtual ~CCaptureBase();
    CCaptureBase(const CCaptureBase&) = delete;
    CCaptureBase& operator=(const CCaptureBase&) = delete;

    // Rebuilds the device list; appends every name to names when given. The number found.
    int EnumCaptureDevices(std::vector<std::string>* names = nullptr);
    // requested: the PCM type the audio grabber is restricted to (null: none).
    HRESULT BuildCaptureGraph(int deviceIndex, const CaptureAudioFormat* requested);
    // Names of the device's own pins of one direction (PIN_INPUT, PIN_OUTPUT, PIN_ANY).
    HRESULT EnumCaptureDevicePins(std::vector<std::string>& names, int direction);
    // Names of the crossbar inputs in front of the device; the position is the input index.
    HRESULT EnumPinsOnCaptureFilter(std::vector<std::string>& names);
    int RouteCrossbarInput(int inputIndex);
    HRESULT SelectAudioInputPin(int pinIndex, int pinCount);
    HRESULT MuteGraphAudio();
    HRESULT GetCurrentFormat(CaptureVideoFormat& format);
    HRESULT GetCurrentFormat(CaptureAudioFormat& format);
    std::string GetDeviceName();
    // Runs the graph when it is built and not running; the device's result.
    HRESULT RunGraph();
    HRESULT StopGraph();
    void ReleaseGraph();
    virtual std::shared_ptr<ICaptureTuner> GetTVTuner();

    bool HasMediaControl() const { return m_mediaControl; }
    bool IsRunning() const { return m_graphState == 2; }
    std::string GetLastError();
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }
    // The device the graph was built for (null before and after); the dialogs' way to the
    // device behind the capture.
    std::shared_ptr<ICaptureDevice> GetDevice();

protected:
    // Called on the streaming thread for every sample while the callback is registered.
    virtual void SampleCB(double sampleTime, const uint8_t* data, size_t size) = 0;
    void SetCallback(bool on) { m_callbackOn = on; }
    void RecordError(const char* message, HRESULT hr);
    std::shared_ptr<ICaptureCrossbar> FindCrossbar();

    int height = 0;
    int width = 0;
    bool m_videoGrabber = false;
    bool m_audioGrabber = false;

private:
    HRESULT AddSampleGrabber();
    HRESULT Step(CaptureGraphStep step);
    HRESULT Connect(bool audio);

    const CaptureKind m_kind;
    std::optional<CaptureAudioFormat> m_requestedType;
    std::mutex m_errorMutex;
    std::string m_lastError;
    std::shared_ptr<ICaptureTuner> m_tvTuner;
    bool m_graph = false;
    bool m_builder = false;
    bool m_mediaControl = false;
    bool m_streamConfig = false;
    std::shared_ptr<ICaptureDevice> m_captureFilter;
    std::vector<CaptureDevice> m_devices;
    std::string m_deviceName;
    std::string m_selectedPinName;
    int m_deviceIndex = 0;
    std::atomic<int> m_graphState{0};
    std::atomic<bool> m_callbackOn{false};
};
