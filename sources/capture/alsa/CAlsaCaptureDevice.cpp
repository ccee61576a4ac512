/*
 * Captures sound from one ALSA PCM and hands it to a sink in packets of equal size. Run opens and
 * starts the PCM, then gives it to a thread whose loop reads, fills a packet, stamps it with
 * seconds since Run and calls the sink there; that thread also closes the PCM. Stop clears
 * m_running and joins, and is needed before the next Run even when streaming ended by a fault. The
 * mixer part is separate: it lists the capture sources as pins once and opens the mixer anew for
 * each change.
 */
#include "sources/capture/alsa/CAlsaCaptureDevice.h"

#include "engine/base/CLogger.h"
#include "sources/capture/alsa/AlsaErrorLog.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>

namespace {
// The longest wait for samples, so that Stop is prompt.
constexpr int kWaitMs = 100;

std::string Failure(const std::string& pcm, const char* what, int error) {
    return "audio capture " + pcm + ": " + what + ": " + snd_strerror(error);
}

// Opens the PCM and sets 2 x S16_LE at exactly 48000 Hz without resampling; null when it cannot.
snd_pcm_t* OpenPcm(const std::string& name, std::string& error) {
    snd_pcm_t* pcm = nullptr;
    int r = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (r < 0) {
        error = Failure(name, "open", r);
        return nullptr;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned period = CAlsaCaptureDevice::kPeriodFrames;
    // 960 frames are 20 ms, eight periods 7680 frames or 160 ms: the slack the reader has before
    // an overrun, if the PCM grants these sizes.
    snd_pcm_uframes_t periodFrames = period, bufferFrames = period * 8;
    int dir = 0;
    // The chain stops at the first refusal, so r holds that step's error for the message.
    if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0 || (r = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0)) < 0 ||
        (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (r = snd_pcm_hw_params_set_channels(pcm, hw, CAlsaCaptureDevice::kChannels)) < 0 ||
        (r = snd_pcm_hw_params_set_rate(pcm, hw, CAlsaCaptureDevice::kRate, 0)) < 0) {
        error = Failure(name, "format 2 x 16 bit at 48000 Hz", r);
        snd_pcm_close(pcm);
        return nullptr;
    }
    // Sizes are only wishes here; Stream collects whole packets whatever period the PCM settles
    // on.
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &periodFrames, &dir);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &bufferFrames);
    if ((r = snd_pcm_hw_params(pcm, hw)) < 0) {
        error = Failure(name, "parameters", r);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

snd_mixer_t* OpenMixer(const std::string& name) {
    if (name.empty()) return nullptr;
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
    // The simple elements must be registered before the load that creates them.
    if (snd_mixer_attach(mixer, name.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer) < 0) {
        snd_mixer_close(mixer);
        return nullptr;
    }
    return mixer;
}

std::string OneLine(const char* text) {
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}
}  // namespace

CAlsaCaptureDevice::CAlsaCaptureDevice(std::string pcm, std::string mixer)
    : m_pcm(std::move(pcm)), m_mixer(std::move(mixer)) {
    RouteAlsaErrorsToLog();
}

CAlsaCaptureDevice::~CAlsaCaptureDevice() { Stop(); }

HRESULT CAlsaCaptureDevice::ConnectAudio(const CaptureAudioFormat& wanted) {
    if (wanted.channels != kChannels || wanted.rate != kRate || wanted.bits != 16) return E_FAIL;
    // While streaming, the PCM is already held by this object, and a second open of it could fail
    // as busy.
    if (m_running || m_thread.joinable()) return S_OK;
    std::string error;
    snd_pcm_t* pcm = OpenPcm(m_pcm, error);
    if (pcm == nullptr) {
        Log(error, LOGLEVEL_NOTICE);
        return E_FAIL;
    }
    // Opened only as a test; Run opens it again.
    snd_pcm_close(pcm);
    return S_OK;
}

HRESULT CAlsaCaptureDevice::GetAudioFormat(CaptureAudioFormat& format) {
    format.channels = kChannels;
    format.rate = kRate;
    format.bits = 16;
    return S_OK;
}

void CAlsaCaptureDevice::ReadMixerPins() {
    if (m_pinsRead) return;
    // Set before the mixer is opened: a mixer that fails is not tried again and the pin numbers
    // stay fixed.
    m_pinsRead = true;
    snd_mixer_t* mixer = OpenMixer(m_mixer);
    if (mixer == nullptr) return;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e)) continue;
        std::string name = OneLine(snd_mixer_selem_get_name(e));
        unsigned index = snd_mixer_selem_get_index(e);
        if (snd_mixer_selem_is_enum_capture(e)) {
            int items = snd_mixer_selem_get_enum_items(e);
            // Each item of a source selector becomes a pin of its own: one with Mic, Line and CD
            // gives three.
            for (int i = 0; i < items && i < 64; ++i) {
                char item[64] = {0};
                if (snd_mixer_selem_get_enum_item_name(e, static_cast<unsigned>(i), sizeof(item) - 1, item) < 0)
                    continue;
                // Both vectors grow together, so one index serves the pin and its name.
                m_mixerPins.push_back({name, index, i});
                m_pinNames.push_back(OneLine(item));
            }
        } else if (snd_mixer_selem_has_capture_switch(e) || snd_mixer_selem_has_capture_volume(e)) {
            m_mixerPins.push_back({name, index, -1});
            m_pinNames.push_back(name);
        }
    }
    snd_mixer_close(mixer);
}

HRESULT CAlsaCaptureDevice::GetPins(std::vector<CapturePinInfo>& pins) {
    ReadMixerPins();
    pins.clear();
    for (const std::string& name : m_pinNames) pins.push_back({name, PIN_INPUT, true, true});
    // The output follows the inputs, so its index equals the number of mixer pins, which
    // EnableMixerInput tests for.
    pins.push_back({"Capture", PIN_OUTPUT, true, false});
    return S_OK;
}

HRESULT CAlsaCaptureDevice::EnableMixerInput(int pinIndex, bool enable) {
    ReadMixerPins();
    if (pinIndex == static_cast<int>(m_mixerPins.size())) return E_NOINTERFACE;
    if (pinIndex < 0 || pinIndex > static_cast<int>(m_mixerPins.size())) return E_FAIL;
    const MixerPin& pin = m_mixerPins[static_cast<size_t>(pinIndex)];
    snd_mixer_t* mixer = OpenMixer(m_mixer);
    if (mixer == nullptr) return E_FAIL;
    snd_mixer_selem_id_t* id = nullptr;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_name(id, pin.element.c_str());
    snd_mixer_selem_id_set_index(id, pin.elementIndex);
    snd_mixer_elem_t* e = snd_mixer_find_selem(mixer, id);
    int r = 0;
    if (e == nullptr) {
        r = -ENOENT;
    } else if (pin.item >= 0) {
        // Choosing a source is enabling it; there is nothing to disable.
        if (enable)
            for (int c = 0; c <= SND_MIXER_SCHN_LAST && r >= 0; ++c)
                if (snd_mixer_selem_has_capture_channel(e, static_cast<snd_mixer_selem_channel_id_t>(c)) || c == 0)
                    r = snd_mixer_selem_set_enum_item(e, static_cast<snd_mixer_selem_channel_id_t>(c),
                                                      static_cast<unsigned>(pin.item));
    } else if (snd_mixer_selem_has_capture_switch(e)) {
        r = snd_mixer_selem_set_capture_switch_all(e, enable ? 1 : 0);
    }
    snd_mixer_close(mixer);
    // A pin with only a capture volume has nothing to switch and reports success with r still 0.
    return r < 0 ? E_FAIL : S_OK;
}

// Nothing to mute on the graph's output: the sound only goes to the grabber.
HRESULT CAlsaCaptureDevice::GetVolume(int& volume) {
    volume = 0;
    return S_OK;
}

HRESULT CAlsaCaptureDevice::PutVolume(int) { return S_OK; }

std::string CAlsaCaptureDevice::StreamError() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_error;
}

HRESULT CAlsaCaptureDevice::Run(CaptureSampleSink sink) {
    // After a fault the thread has ended but is still joinable; starting over it would terminate
    // the program, so Stop has to come first.
    if (m_running || m_thread.joinable()) return E_FAIL;
    std::string error;
    snd_pcm_t* pcm = OpenPcm(m_pcm, error);
    if (pcm == nullptr) {
        Log(error, LOGLEVEL_WARNING);
        return E_FAIL;
    }
    int r = snd_pcm_prepare(pcm);
    if (r >= 0) r = snd_pcm_start(pcm);
    if (r < 0) {
        Log(Failure(m_pcm, "start", r), LOGLEVEL_WARNING);
        snd_pcm_close(pcm);
        return E_FAIL;
    }
    {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        m_error.clear();
    }
    m_recoveries = 0;
    const CClock* clock = m_clock.load();
    if (clock == nullptr) clock = &CClock::Get();
    m_running = true;
    // The thread takes over the PCM, and the time passed last is zero for the packets' times.
    m_thread = std::thread(&CAlsaCaptureDevice::Stream, this, static_cast<void*>(pcm), std::move(sink), clock,
                           clock->MonotonicMicros());
    return S_OK;
}

HRESULT CAlsaCaptureDevice::Stop() {
    m_running = false;
    // A thread cannot join itself, so a Stop from within the sink only clears the flag and leaves
    // the join to a later call.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    return S_OK;
}

void CAlsaCaptureDevice::Stream(void* handle, CaptureSampleSink sink, const CClock* clock, int64_t runMicros) {
    snd_pcm_t* pcm = static_cast<snd_pcm_t*>(handle);
    const size_t frameBytes = kChannels * 2;
    std::vector<uint8_t> packet(static_cast<size_t>(kPeriodFrames) * frameBytes);
    snd_pcm_uframes_t filled = 0;
    int64_t delivered = 0;  // frames handed to the sink since Run
    while (m_running) {
        // A PCM that runs ahead of the clock (a file, null) is held to real time.
        int64_t due = runMicros + delivered * 1000000 / kRate;
        // With 4800 frames delivered, the next packet is due 100000 microseconds after Run. Being
        // up to 1 ms early is let through; longer waits are cut to 100 ms so that m_running is
        // checked again.
        int64_t now = clock->MonotonicMicros();
        if (due > now + 1000) {
            clock->SleepMicros(std::min<int64_t>(due - now, kWaitMs * 1000));
            continue;
        }
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, packet.data() + filled * frameBytes, kPeriodFrames - filled);
        if (n == -EAGAIN) {
            snd_pcm_wait(pcm, kWaitMs);
            continue;
        }
        if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
            if (n != -EINTR) ++m_recoveries;
            int r = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            // Recovering an overrun only prepares a capture PCM, so it has to be started again;
            // after -EINTR it may still be running, and the start's -EBADFD is then no fault.
            if (r >= 0) r = snd_pcm_start(pcm);
            if (r < 0 && r != -EBADFD) {
                std::string text = Failure(m_pcm, "recover", r);
                Log(text, LOGLEVEL_WARNING);
                std::lock_guard<std::mutex> lock(m_errorMutex);
                m_error = text;
                break;
            }
            continue;
        }
        if (n < 0) {
            std::string text = Failure(m_pcm, "read", static_cast<int>(n));
            Log(text, LOGLEVEL_WARNING);
            std::lock_guard<std::mutex> lock(m_errorMutex);
            m_error = text;
            break;
        }
        filled += static_cast<snd_pcm_uframes_t>(n);
        // A short read stays in the packet and the next one continues behind it.
        if (filled < static_cast<snd_pcm_uframes_t>(kPeriodFrames)) continue;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) delay = 0;
        int64_t readAt = clock->MonotonicMicros();
        // Time of the packet's first frame: read at 1.0 s with 480 frames still waiting, it is 1.0
        // - (480 + 960) / 48000 = 0.97 s.
        double time =
            static_cast<double>(readAt - runMicros) / 1e6 - static_cast<double>(delay + kPeriodFrames) / kRate;
        sink(packet.data(), packet.size(), time);
        delivered += kPeriodFrames;
        filled = 0;
    }
    // Reached after Stop and after a fault alike; drop discards what is still buffered instead of
    // waiting for it.
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
}
