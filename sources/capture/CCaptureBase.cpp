/*
 * Builds and drives one capture graph by sending a device a fixed sequence of graph steps and
 * noting in flags how far the build came. Enumeration fills the device list, BuildCaptureGraph
 * picks one entry by index and keeps its device, and the pin, format, routing and run calls then
 * work on that device until ReleaseGraph lets it go. Samples arrive on the device's streaming
 * thread and reach SampleCB while the callback flag is on. The last error has a mutex, and the
 * graph state and callback flag are atomic; the remaining state has no lock, so control calls must
 * not overlap.
 */
#include "sources/capture/CCaptureBase.h"

#include "engine/base/CLogger.h"
#include "sources/capture/CCaptureBackends.h"
#include "sources/capture/ICaptureCrossbar.h"
#include "sources/capture/ICaptureDevice.h"
#include "sources/capture/ICaptureTuner.h"

#include <cstdio>

CCaptureBase::CCaptureBase(CaptureKind kind) : m_kind(kind) {}

CCaptureBase::~CCaptureBase() {
    ReleaseGraph();
    m_devices.clear();
}

// Keeps the message with the code as a signed decimal, for example "No Capture Device availible :
// -1", cut to fit 512 bytes. The log gets the message without the number.
void CCaptureBase::RecordError(const char* message, HRESULT hr) {
    char text[512];
    std::snprintf(text, sizeof text, "%s : %d", message, static_cast<int>(hr));
    {
        // The lock covers just the assignment, so logging never runs while another thread waits
        // for the error text.
        std::lock_guard<std::mutex> lock(m_errorMutex);
        m_lastError = text;
    }
    Log(message, LOGLEVEL_NOTICE);
}

std::string CCaptureBase::GetLastError() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastError;
}

std::shared_ptr<ICaptureDevice> CCaptureBase::GetDevice() { return m_captureFilter; }

// An index into m_devices is what BuildCaptureGraph takes. Names are appended without clearing the
// caller's vector, so positions in it equal device indices only if it was empty before the call.
int CCaptureBase::EnumCaptureDevices(std::vector<std::string>* names) {
    m_devices.clear();
    for (CaptureDeviceEntry& e : CCaptureBackends::Enumerate(m_kind)) {
        std::string name;
        // The description wins over the friendly name; an entry with neither cannot be shown and
        // is passed over.
        if (e.hasDescription)
            name = e.description;
        else if (e.hasFriendlyName)
            name = e.friendlyName;
        else
            continue;
        // A backend may list an entry whose device could not be bound. Skipping it here, before
        // both lists grow, keeps them in step: of three entries with the second unbound, the third
        // gets index 1.
        if (!e.device) continue;
        m_devices.push_back({name, e.device});
        if (names != nullptr) names->push_back(name);
    }
    return static_cast<int>(m_devices.size());
}

// Without a device a step counts as done, so callers that go on to use m_captureFilter must know
// by other means that it is set.
HRESULT CCaptureBase::Step(CaptureGraphStep step) { return m_captureFilter ? m_captureFilter->GraphStep(step) : S_OK; }

// Runs the steps in order, then adds the grabber, then routes the crossbar's audio. A negative
// result is a failure; S_FALSE means the graph stands but the device has no crossbar.
HRESULT CCaptureBase::BuildCaptureGraph(int deviceIndex, const CaptureAudioFormat* requested) {
    m_graphState = 0;
    m_deviceIndex = deviceIndex;
    m_requestedType.reset();
    if (requested != nullptr) m_requestedType = *requested;

    // The previous graph is stopped and dropped first, even if the new index turns out to be
    // unusable. The device list survives this, so indices from the last enumeration still hold.
    ReleaseGraph();
    // Enumerating only when the list is empty keeps the index tied to the list the caller chose
    // from.
    if (m_devices.empty()) EnumCaptureDevices(nullptr);
    // A negative index is no device either.
    if (deviceIndex < 0 || deviceIndex >= static_cast<int>(m_devices.size())) {
        // The recorded code is -1 while the caller gets -123.
        RecordError("No Capture Device availible", -1);
        return -123;
    }
    // The first three steps go to this local pointer. m_captureFilter is set only when they have
    // succeeded, so their early returns have nothing to release.
    std::shared_ptr<ICaptureDevice> device = m_devices[static_cast<size_t>(deviceIndex)].device;
    HRESULT hr = device->GraphStep(CaptureGraphStep::CreateBuilder);
    if (hr < 0) return hr;
    hr = device->GraphStep(CaptureGraphStep::CreateGraph);
    if (hr < 0) {
        RecordError("Create Filter Graph failed", hr);
        return hr;
    }
    hr = device->GraphStep(CaptureGraphStep::SetFiltergraph);
    if (hr < 0) {
        RecordError("Set Filter Graph failed", hr);
        return hr;
    }
    m_builder = true;
    m_graph = true;
    // From here on Step reaches the device, and a failure below has to go through ReleaseGraph.
    m_captureFilter = device;

    struct Query {
        CaptureGraphStep step;
        const char* text;
    };
    static const Query kQueries[] = {
        {CaptureGraphStep::QueryMediaControl, "QueryInterface IID_IMediaControl failed"},
        {CaptureGraphStep::QueryMediaEvent, "QueryInterface IID_IMediaEventEx failed"},
        {CaptureGraphStep::QueryMediaFilter, "QueryInterface IID_IMediaFilter failed"},
        {CaptureGraphStep::FindStreamConfig, "FindInterface  PIN_CATEGORY_CAPTURE failed"},
    };
    for (const Query& q : kQueries) {
        hr = Step(q.step);
        if (hr < 0) {
            RecordError(q.text, hr);
            ReleaseGraph();
            return hr;
        }
        // RunGraph and StopGraph depend on this flag. If a later query fails, ReleaseGraph clears
        // it again.
        if (q.step == CaptureGraphStep::QueryMediaControl) m_mediaControl = true;
    }
    m_streamConfig = true;

    hr = AddSampleGrabber();
    if (hr < 0) {
        ReleaseGraph();
        return hr;
    }
    // ReleaseGraph does not clear the name, so GetDeviceName keeps answering with the last device
    // whose grabber chain was completed.
    m_deviceName = m_devices[static_cast<size_t>(deviceIndex)].name;

    std::shared_ptr<ICaptureCrossbar> crossbar = FindCrossbar();
    if (!crossbar) return S_FALSE;
    int outputs = 0, inputs = 0;
    hr = crossbar->GetPinCounts(outputs, inputs);
    if (hr < 0) return hr;
    // Makes the sound follow the picture: from the video decoder output to the input routed to it,
    // to that input's related audio pin, to an audio decoder output that accepts it. If output 0
    // is the video decoder fed by input 0, and input 0 is related to input 2, the first audio
    // decoder output able to take input 2 is routed to it.
    for (int out = 0; out < outputs; ++out) {
        int related = -1, type = 0;
        if (crossbar->GetPinInfo(false, out, related, type) < 0 || type != PHYS_VIDEO_DECODER) continue;
        int routed = -1;
        if (crossbar->GetRoutedTo(out, routed) < 0 || routed < 0 || routed >= inputs) break;
        int audioIn = -1, inType = 0;
        if (crossbar->GetPinInfo(true, routed, audioIn, inType) < 0 || audioIn < 0 || audioIn >= inputs) break;
        for (int aout = 0; aout < outputs; ++aout) {
            int r = -1, t = 0;
            if (crossbar->GetPinInfo(false, aout, r, t) < 0 || t != PHYS_AUDIO_DECODER) continue;
            if (crossbar->CanRoute(aout, audioIn) == S_OK) {
                crossbar->Route(aout, audioIn);
                break;
            }
        }
        // Only the first video decoder output is followed.
        break;
    }
    // This is still the result of GetPinCounts; an audio route that could not be made does not
    // fail the build.
    return hr;
}

HRESULT CCaptureBase::Connect(bool audio) {
    HRESULT hr = Step(CaptureGraphStep::EnumPins);
    if (hr < 0) {
        RecordError("pFilter->EnumPins(&pEnum)", hr);
        return hr;
    }
    // The plain connection comes first; the requested PCM type is offered only to an audio device
    // that accepted it, and either refusal is recorded with the same text.
    hr = Step(CaptureGraphStep::ConnectGrabber);
    if (hr >= 0 && audio && m_requestedType) hr = m_captureFilter->ConnectAudio(*m_requestedType);
    if (hr < 0) RecordError("pGraph->Connect(pOut, pIn)", hr);
    return hr;
}

// Video goes through grabber and renderer, each created, added and connected in that order; audio
// ends at the grabber. Nothing is undone here on failure, since BuildCaptureGraph releases the
// whole graph.
HRESULT CCaptureBase::AddSampleGrabber() {
    HRESULT hr = Step(CaptureGraphStep::CreateGrabber);
    if (hr < 0) {
        RecordError("CoCreateInstance  CLSID_SampleGrabber failed", hr);
        return hr;
    }
    hr = Step(CaptureGraphStep::AddGrabber);
    if (hr < 0) {
        RecordError("AddFilter CLSID_SampleGrabber failed", hr);
        return hr;
    }
    if (m_kind == CaptureKind::Video) {
        m_videoGrabber = true;
        hr = Connect(false);
        if (hr < 0) return hr;
        hr = Step(CaptureGraphStep::CreateRenderer);
        if (hr < 0) {
            RecordError("CoCreateInstance CLSID_NullRenderer failed", hr);
            return hr;
        }
        hr = Step(CaptureGraphStep::AddRenderer);
        if (hr < 0) {
            RecordError("AddFilter CLSID_NullRenderer failed", hr);
            return hr;
        }
        hr = Step(CaptureGraphStep::ConnectRenderer);
        if (hr < 0) RecordError("pGraph->Connect(pOut, pIn)", hr);
        return hr;
    }
    m_audioGrabber = true;
    // The type restriction has to be on the grabber before Connect, which settles the format
    // between the pins.
    if (m_requestedType) {
        hr = Step(CaptureGraphStep::SetGrabberType);
        if (hr < 0) {
            RecordError("m_pAudioSampleGrabber->SetMediaType(mt)", hr);
            return hr;
        }
    }
    return Connect(true);
}

std::shared_ptr<ICaptureCrossbar> CCaptureBase::FindCrossbar() {
    return m_captureFilter ? m_captureFilter->Crossbar() : nullptr;
}

HRESULT CCaptureBase::EnumCaptureDevicePins(std::vector<std::string>& names, int direction) {
    names.clear();
    if (!m_captureFilter) {
        RecordError("EnumPinsOnCaptureFilter: No interface", E_NOINTERFACE);
        return E_NOINTERFACE;
    }
    std::vector<CapturePinInfo> pins;
    HRESULT hr = Step(CaptureGraphStep::EnumPins);
    if (hr >= 0) hr = m_captureFilter->GetPins(pins);
    if (hr < 0) {
        RecordError("m_pCaptureDevice->EnumPins(&pEnum)", hr);
        names.push_back("<ERROR>");
        return hr;
    }
    // A pin of unknown direction appears as "<ERROR>" whichever direction was asked for. With
    // PIN_ANY each pin gives one entry, so positions equal pin indices; with a single direction
    // they need not.
    for (const CapturePinInfo& p : pins) {
        if (!p.directionKnown)
            names.push_back("<ERROR>");
        else if (direction == PIN_ANY || p.direction == direction)
            names.push_back(p.name);
    }
    return S_OK;
}

// Device, builder and crossbar are checked in turn, each with its own error text, so the last
// error tells which one was missing.
HRESULT CCaptureBase::EnumPinsOnCaptureFilter(std::vector<std::string>& names) {
    names.clear();
    if (!m_captureFilter) {
        RecordError("EnumPinsOnCaptureFilter: No capture device", E_NOINTERFACE);
        return E_NOINTERFACE;
    }
    if (!m_builder) {
        RecordError("EnumPinsOnCaptureFilter: No graph", E_NOINTERFACE);
        return E_NOINTERFACE;
    }
    std::shared_ptr<ICaptureCrossbar> crossbar = FindCrossbar();
    if (!crossbar) {
        RecordError("EnumPinsOnCaptureFilter: No interface", E_NOINTERFACE);
        return E_NOINTERFACE;
    }
    int outputs = 0, inputs = 0;
    HRESULT hr = crossbar->GetPinCounts(outputs, inputs);
    if (hr < 0) {
        RecordError("pFilter->EnumPins(&pEnum)", hr);
        names.push_back("<ERROR>");
        return hr;
    }
    for (int i = 0; i < inputs; ++i) names.push_back(crossbar->InputName(i));
    return S_OK;
}

// Returns 1 when the first video decoder output accepted the input, otherwise 0. The matching
// audio route is tried as well but does not change the result.
int CCaptureBase::RouteCrossbarInput(int inputIndex) {
    std::shared_ptr<ICaptureCrossbar> crossbar = FindCrossbar();
    if (!crossbar) return 0;
    int outputs = 0, inputs = 0;
    if (crossbar->GetPinCounts(outputs, inputs) < 0) return 0;
    int result = 0;
    int inputType = 0;
    for (int out = 0; out < outputs; ++out) {
        int related = -1, type = 0;
        if (crossbar->GetPinInfo(false, out, related, type) < 0 || type != PHYS_VIDEO_DECODER) continue;
        result = crossbar->Route(out, inputIndex) >= 0 ? 1 : 0;
        break;
    }
    int audioIn = -1;
    if (crossbar->GetPinInfo(true, inputIndex, audioIn, inputType) < 0) return result;
    if (audioIn >= 0 && audioIn < inputs) {
        for (int out = 0; out < outputs; ++out) {
            int r = -1, t = 0;
            if (crossbar->GetPinInfo(false, out, r, t) < 0 || t != PHYS_AUDIO_DECODER) continue;
            if (crossbar->CanRoute(out, audioIn) == S_OK) {
                crossbar->Route(out, audioIn);
                break;
            }
        }
    }
    // A found crossbar implies a device, so m_captureFilter needs no check here.
    if (inputType == PHYS_VIDEO_TUNER) m_tvTuner = m_captureFilter->Tuner();
    return result;
}

HRESULT CCaptureBase::SelectAudioInputPin(int pinIndex, int pinCount) {
    if (!m_captureFilter) return E_FAIL;
    std::vector<CapturePinInfo> pins;
    if (m_captureFilter->GetPins(pins) < 0) return E_FAIL;
    // Disabling every input because the chosen pin has no mixer would silence the device.
    if (pinIndex < 0 || pinIndex >= static_cast<int>(pins.size()) || pinIndex >= pinCount ||
        !pins[static_cast<size_t>(pinIndex)].hasMixer)
        return E_NOINTERFACE;
    HRESULT hr = S_OK;
    // Switches the chosen input on and the other inputs with a mixer off: with three such pins and
    // pinIndex 1, pins 0 and 2 are disabled and pin 1 enabled. Pins at or beyond pinCount are left
    // as they are.
    for (int i = 0; i < pinCount && i < static_cast<int>(pins.size()); ++i) {
        if (!pins[static_cast<size_t>(i)].hasMixer) continue;
        if (i == pinIndex) m_selectedPinName = pins[static_cast<size_t>(i)].name;
        hr = m_captureFilter->EnableMixerInput(i, i == pinIndex);
    }
    std::shared_ptr<ICaptureCrossbar> crossbar = FindCrossbar();
    if (crossbar) {
        // The counts start at zero, so a failed GetPinCounts that leaves them alone just skips the
        // search for a tuner.
        int outputs = 0, inputs = 0;
        crossbar->GetPinCounts(outputs, inputs);
        for (int out = 0; out < outputs; ++out) {
            int routed = -1, related = -1, type = 0;
            if (crossbar->GetRoutedTo(out, routed) < 0 || routed < 0) continue;
            if (crossbar->GetPinInfo(true, routed, related, type) >= 0 && type == PHYS_AUDIO_TUNER) {
                m_tvTuner = m_captureFilter->Tuner();
                break;
            }
        }
    }
    return hr;
}

HRESULT CCaptureBase::MuteGraphAudio() {
    if (!m_graph || !m_captureFilter) return S_OK;
    int volume = 0;
    // The volume is written only if the device can report one. A device without volume control,
    // such as a simulated video device answering E_NOTIMPL, is left alone and the call still
    // succeeds.
    if (m_captureFilter->GetVolume(volume) == S_OK) m_captureFilter->PutVolume(-10000);
    return S_OK;
}

HRESULT CCaptureBase::GetCurrentFormat(CaptureVideoFormat& format) {
    // m_streamConfig is set only after m_captureFilter and cleared together with it, so it also
    // vouches for the device pointer used below.
    if (!m_streamConfig) return E_FAIL;
    HRESULT hr = Step(CaptureGraphStep::ReadFormat);
    if (hr < 0) {
        RecordError("CreateMediaType Out of memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return m_captureFilter->GetVideoFormat(format);
}

HRESULT CCaptureBase::GetCurrentFormat(CaptureAudioFormat& format) {
    if (!m_streamConfig) return E_FAIL;
    HRESULT hr = Step(CaptureGraphStep::ReadFormat);
    if (hr < 0) {
        RecordError("CreateMediaType Out of memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return m_captureFilter->GetAudioFormat(format);
}

std::string CCaptureBase::GetDeviceName() { return m_deviceName; }

HRESULT CCaptureBase::RunGraph() {
    if (!m_mediaControl || m_graphState == 2) return S_FALSE;
    // The flag is tested for each sample, so SetCallback can switch delivery on and off while the
    // graph runs. The lambda holds a bare this, so the device must be stopped before this object
    // goes away.
    HRESULT hr = m_captureFilter->Run([this](const uint8_t* data, size_t size, double time) {
        if (m_callbackOn) SampleCB(time, data, size);
    });
    // State 2 is running and 0 is stopped. The first samples may arrive before this line, because
    // the device can start streaming inside Run.
    if (hr >= 0) m_graphState = 2;
    return hr;
}

HRESULT CCaptureBase::StopGraph() {
    if (!m_mediaControl) return E_FAIL;
    // Stopping a stopped graph is no error and gives S_FALSE; if the device refuses to stop, the
    // state stays at running.
    if (m_graphState == 0) return S_FALSE;
    HRESULT hr = m_captureFilter->Stop();
    if (hr >= 0) m_graphState = 0;
    return hr;
}

// Can be called at any time and more than once, also on a half-built graph. Device list, device
// name and requested type are kept.
void CCaptureBase::ReleaseGraph() {
    m_graphState = 0;
    // The streaming thread ends before anything it uses goes away.
    if (m_captureFilter) m_captureFilter->Stop();
    m_callbackOn = false;
    m_audioGrabber = false;
    m_videoGrabber = false;
    m_streamConfig = false;
    m_mediaControl = false;
    m_builder = false;
    m_tvTuner.reset();
    m_graph = false;
    m_captureFilter.reset();
}

std::shared_ptr<ICaptureTuner> CCaptureBase::GetTVTuner() { return m_tvTuner; }
