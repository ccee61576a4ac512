/*
 * Plays the part of a capture device from a fixed description: it answers graph steps, formats,
 * pins, mixer and volume, and makes pictures or a sine tone on its own thread. Run starts that
 * thread, which passes samples to the sink at their due times until Stop. Failures are produced on
 * request, by graph step or by named fault. The description does not change after construction and
 * is read without a lock, while format, mixer and volume are shared under the mutex.
 */
#include "sources/capture/CSimulatedCaptureDevice.h"

#include "sources/capture/CSimulatedCrossbar.h"
#include "sources/capture/CSimulatedTuner.h"
#include "sources/capture/SimulatedPicture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {
// The longest single sleep of the streaming thread, so that Stop is prompt.
constexpr int64_t kMaxNap = 5000;
}  // namespace

CSimulatedCaptureDevice::CSimulatedCaptureDevice(SimulatedDeviceConfig config) : m_config(std::move(config)) {
    // Every device has at least one pin, and the mixer states are sized after this so that both
    // vectors match.
    if (m_config.pins.empty()) m_config.pins.push_back({"Capture", PIN_OUTPUT, true, false});
    // -1 marks a pin whose mixer input was never switched; EnableMixerInput later stores 1 or 0.
    m_mixer.assign(m_config.pins.size(), -1);
    if (!m_config.crossbarInputs.empty()) {
        m_crossbar = std::make_shared<CSimulatedCrossbar>(m_config.crossbarInputs);
        // A tuner exists only behind a crossbar with a tuner input; otherwise Tuner returns null.
        if (m_crossbar->HasTunerInput()) m_tuner = std::make_shared<CSimulatedTuner>(m_config);
    }
    m_format = m_config.current;
    // With no current format given, the device starts with the first capability at its largest
    // size.
    if (m_format.subtype == CaptureSubtype::None && !m_config.capabilities.empty()) {
        const CaptureVideoCapability& first = m_config.capabilities.front();
        m_format.subtype = first.subtype;
        m_format.width = first.maxWidth;
        m_format.height = first.maxHeight;
    }
    if (m_format.subtype == CaptureSubtype::RGB24 && m_config.current.subtype == CaptureSubtype::None)
        m_format.bottomUp = true;
    if (m_config.lineBytes > 0) m_format.lineBytes = m_config.lineBytes;
}

// Destroying a std::thread that is still joinable ends the process, so the streaming thread is
// joined first.
CSimulatedCaptureDevice::~CSimulatedCaptureDevice() { Stop(); }

HRESULT CSimulatedCaptureDevice::GraphStep(CaptureGraphStep step) {
    return m_config.failSteps.count(step) != 0 ? E_FAIL : S_OK;
}

HRESULT CSimulatedCaptureDevice::ConnectAudio(const CaptureAudioFormat& wanted) {
    // Only 16-bit requests can be refused, and only if the description says the device does not
    // deliver them.
    if (wanted.bits == 16 && !m_config.delivers16Bit) return E_FAIL;
    return S_OK;
}

HRESULT CSimulatedCaptureDevice::GetPins(std::vector<CapturePinInfo>& pins) {
    pins = m_config.pins;
    return S_OK;
}

HRESULT CSimulatedCaptureDevice::EnableMixerInput(int pinIndex, bool enable) {
    if (pinIndex < 0 || pinIndex >= static_cast<int>(m_config.pins.size())) return E_FAIL;
    // A valid pin without a mixer gets a different code from an index out of range.
    if (!m_config.pins[static_cast<size_t>(pinIndex)].hasMixer) return E_NOINTERFACE;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mixer[static_cast<size_t>(pinIndex)] = enable ? 1 : 0;
    return S_OK;
}

int CSimulatedCaptureDevice::MixerState(int pinIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // -1 is the answer both for an index out of range and for a pin that was never switched.
    if (pinIndex < 0 || pinIndex >= static_cast<int>(m_mixer.size())) return -1;
    return m_mixer[static_cast<size_t>(pinIndex)];
}

HRESULT CSimulatedCaptureDevice::GetVideoCapabilities(std::vector<CaptureVideoCapability>& caps) {
    caps.clear();
    if (m_config.kind != CaptureKind::Video) return E_NOTIMPL;
    // This fault gives S_FALSE with an empty list. That is no negative code, so a caller testing
    // only for failure must also cope with no capabilities.
    if (m_config.faults.count("caps") != 0) return S_FALSE;
    caps = m_config.capabilities;
    return S_OK;
}

HRESULT CSimulatedCaptureDevice::GetVideoFormat(CaptureVideoFormat& format) {
    if (m_config.kind != CaptureKind::Video) return E_NOTIMPL;
    std::lock_guard<std::mutex> lock(m_mutex);
    format = m_format;
    return S_OK;
}

HRESULT CSimulatedCaptureDevice::SetVideoFormat(const CaptureVideoFormat& format) {
    if (m_config.kind != CaptureKind::Video || m_config.faults.count("setformat") != 0) return E_FAIL;
    bool offered = false;
    // A capability covers all sizes up to its maximum: one of 640x480 accepts 320x240 in the same
    // subtype but not 800x600.
    for (const auto& c : m_config.capabilities)
        offered = offered || (c.subtype == format.subtype && format.width > 0 && format.height > 0 &&
                              format.width <= c.maxWidth && format.height <= c.maxHeight);
    if (!offered) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_format = format;
    // Direction and line length are set by the device, whatever the caller passed in.
    m_format.bottomUp = format.subtype == CaptureSubtype::RGB24;
    m_format.lineBytes = m_config.lineBytes;
    // Counts accepted formats only; refused ones have returned above.
    ++m_formatSets;
    return S_OK;
}

int CSimulatedCaptureDevice::FormatSets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_formatSets;
}

HRESULT CSimulatedCaptureDevice::GetAudioFormat(CaptureAudioFormat& format) {
    if (m_config.kind != CaptureKind::Audio) return E_NOTIMPL;
    format = m_config.audio;
    return S_OK;
}

std::shared_ptr<ICaptureCrossbar> CSimulatedCaptureDevice::Crossbar() { return m_crossbar; }
std::shared_ptr<ICaptureTuner> CSimulatedCaptureDevice::Tuner() { return m_tuner; }

HRESULT CSimulatedCaptureDevice::GetVolume(int& volume) {
    if (m_config.kind != CaptureKind::Audio) return E_NOTIMPL;
    std::lock_guard<std::mutex> lock(m_mutex);
    volume = m_volume;
    return S_OK;
}

HRESULT CSimulatedCaptureDevice::PutVolume(int volume) {
    if (m_config.kind != CaptureKind::Audio) return E_NOTIMPL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume = volume;
    return S_OK;
}

int CSimulatedCaptureDevice::Volume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_volume;
}

HRESULT CSimulatedCaptureDevice::Run(CaptureSampleSink sink) {
    if (m_config.faults.count("run") != 0) return E_FAIL;
    // Assigning to a joinable std::thread would end the process. A thread told to stop from inside
    // its own sink has not been joined yet, so another Stop from outside is needed before the next
    // Run.
    if (m_running || m_thread.joinable()) return E_FAIL;
    const CClock* clock = m_clock.load();
    if (clock == nullptr) clock = &CClock::Get();
    // Set before the thread starts, because Stream leaves its loop as soon as it finds this false.
    m_running = true;
    m_thread = std::thread(&CSimulatedCaptureDevice::Stream, this, std::move(sink), clock);
    return S_OK;
}

HRESULT CSimulatedCaptureDevice::Stop() {
    m_running = false;
    // A thread cannot join itself, so a Stop from within the sink only clears the flag and the
    // loop ends after the current sample. From any other thread the join ensures that no sink call
    // is running or will follow.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    return S_OK;
}

void CSimulatedCaptureDevice::Stream(CaptureSampleSink sink, const CClock* clock) {
    const bool video = m_config.kind == CaptureKind::Video;
    CaptureVideoFormat format;
    {
        // The format is copied once, so SetVideoFormat during a run takes effect at the next Run
        // and a picture's layout cannot change halfway.
        std::lock_guard<std::mutex> lock(m_mutex);
        format = m_format;
    }
    // The lower limits protect the divisions below; descriptions added in code do not pass through
    // the checks of ParseLine.
    const int fps = std::max(1, m_config.framesPerSecond);
    const int rate = std::max(1, m_config.audio.rate);
    const int channels = std::max(1, m_config.audio.channels);
    // Audio frames per buffer, rounded down but at least one: 44100 Hz and 20 ms give 882.
    const int frames = std::max(1, rate * std::max(1, m_config.bufferMs) / 1000);
    std::vector<uint8_t> buffer;
    const int64_t start = clock->MonotonicMicros();
    int64_t n = 0;
    while (m_running) {
        // Sample n is due at its own time since Run; the time never drifts.
        int64_t due = video ? n * 1000000 / fps : n * frames * 1000000LL / rate;
        // At 25 pictures a second sample 3 is due at 120000 microseconds. If the sink was slow,
        // the following samples go out without a wait until the thread has caught up; none is
        // dropped.
        int64_t now = clock->MonotonicMicros() - start;
        if (now < due) {
            clock->SleepMicros(std::min(due - now, kMaxNap));
            continue;
        }
        if (video) {
            // Room beyond the sample for converters that read whole vectors past a line's end.
            buffer.reserve(CaptureSampleSize(format.subtype, format.width, format.height, format.lineBytes) + 1024);
            DrawSimulatedFrame(format.subtype, format.width, format.height, format.lineBytes, format.bottomUp, n,
                               buffer);
        } else {
            buffer.reserve(static_cast<size_t>(frames) * channels * 2 + 1024);
            // Each value takes two bytes, so 882 frames in 2 channels make 3528 bytes.
            buffer.resize(static_cast<size_t>(frames) * channels * 2);
            for (int i = 0; i < frames; ++i) {
                // Time counts from the start of the run, not of the buffer, so the tone continues
                // without a jump from one buffer to the next.
                double t = static_cast<double>(n * frames + i) / rate;
                int16_t s = static_cast<int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * m_config.toneHz * t)));
                for (int c = 0; c < channels; ++c) {
                    // All channels carry the same value, interleaved, with the low byte first.
                    size_t at = (static_cast<size_t>(i) * channels + c) * 2;
                    buffer[at] = static_cast<uint8_t>(s & 0xFF);
                    buffer[at + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
                }
            }
        }
        size_t size = buffer.size();
        size_t cut = m_shorten;
        // A cut as large as the buffer or larger gives a size of 0; a plain subtraction would wrap
        // around to a huge unsigned number.
        size = cut < size ? size - cut : 0;
        // The buffer is reused for the next sample, so the sink must copy what it wants to keep.
        // The time is the due time in seconds, not the moment of delivery.
        sink(buffer.data(), size, static_cast<double>(due) / 1e6);
        ++m_delivered;
        ++n;
    }
}
