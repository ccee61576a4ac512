#pragma once
// What the tuner dialog tests share: a TV card on the simulated devices with signal on channels 5
// and 12, its tuner node, the tuner's files in a temporary folder, and a clock whose sleeps
// take no time but can be held at a channel, so that a scan can be caught in the middle.
#include "app/tests/WindowTestSupport.h"
#include "sources/DSTunerAnalogDevice.h"
#include "sources/capture/CSimulatedTuner.h"
#include "sources/capture/ChannelFiles.h"
#include "sources/tests/CaptureTestSupport.h"
#include "testsupport/ManualClock.h"
#include "testsupport/TempDir.h"

#include <chrono>
#include <QGuiApplication>

#include <condition_variable>
#include <mutex>
#include <string>

namespace tunertest {

// A devices file with one TV card: tuner, composite and two audio inputs, signal on channels 5 and 12.
inline const char* const kTvDevices =
    "video name=tv layouts=I420 size=64x48 crossbar=tuner,composite,audiotuner,audioline signal=5,12 "
    "band=44000000-300000000\n";

inline SimulatedDeviceConfig TvCard(const std::string& name, bool frequencyTuning = true) {
    SimulatedDeviceConfig c = capturetest::Video(name, {CaptureSubtype::I420}, 64, 48);
    c.crossbarInputs = {PHYS_VIDEO_TUNER, PHYS_VIDEO_COMPOSITE, PHYS_AUDIO_TUNER, PHYS_AUDIO_LINE};
    c.signalChannels = {5, 12};
    c.minFrequency = 44000000;
    c.maxFrequency = 300000000;
    c.frequencyTuning = frequencyTuning;
    return c;
}

// Holds the sleeping thread while the tuner sits on the chosen channel, until released.
class ChannelGate {
public:
    void HoldAt(int channel) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channel = channel;
        m_held = false;
        m_open = false;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    void Step(ICaptureTuner* tuner) {
        int channel = 0;
        if (tuner) tuner->GetChannel(channel);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_channel < 0 || channel != m_channel || m_open) return;
        m_held = true;
        m_cv.notify_all();
        // Bounded, so that a failed test does not hold the thread its dialog joins for ever.
        m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_channel = -1;
    bool m_held = false;
    bool m_open = false;
};

// A screenshot named for the platform too, so that the run under an X server keeps its own.
inline void Shot(QWidget* widget, const std::string& name) {
    const QString platform = QGuiApplication::platformName();
    wintest::SaveShot(widget, platform == QStringLiteral("offscreen") ? name : name + "-" + platform.toStdString());
}

inline std::string ShippedCountries() { return ReadFile(std::string(ORV_SOURCE_DIR) + "/home/countrycodes.data"); }

class TunerBench {
public:
    struct Options {
        bool countries = true;
        bool frequencyTuning = true;
        std::string channels;  // channels.txt; empty: none
    };
    TunerBench() : TunerBench(Options{}) {}
    explicit TunerBench(const Options& o) : clock(StepOptions(gate, m_tunerForGate)) {
        SetTunerFilesFolder(dir.Path());
        if (o.countries) dir.Write(kCountryFileName, ShippedCountries());
        if (!o.channels.empty()) dir.Write(kChannelFileName, o.channels);
        card = devices.Add(TvCard("tv", o.frequencyTuning));
        m_tunerForGate = card->Tuner().get();
        node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
    }
    ~TunerBench() { SetTunerFilesFolder(""); }

    CSimulatedTuner& Tuner() { return *static_cast<CSimulatedTuner*>(card->Tuner().get()); }
    int TunerChannel() {
        int c = 0;
        Tuner().GetChannel(c);
        return c;
    }
    int TunerFrequency() {
        int hz = 0;
        Tuner().GetVideoFrequency(hz);
        return hz;
    }
    std::string ChannelFile() const { return ReadFile(dir.File(kChannelFileName)); }

    ChannelGate gate;
    TempDir dir;

private:
    static ManualClockOptions StepOptions(ChannelGate& gate, ICaptureTuner*& tuner) {
        ManualClockOptions o;
        o.sleep = ManualClockOptions::Sleep::Step;
        o.stepMicros = 1000;
        o.beforeStep = [&gate, &tuner] { gate.Step(tuner); };
        return o;
    }
    ICaptureTuner* m_tunerForGate = nullptr;

public:
    ManualClock clock;
    capturetest::ScopedDevices devices;
    std::shared_ptr<CSimulatedCaptureDevice> card;
    DSTunerAnalogDevice node;  // last: it goes first
};

}  // namespace tunertest
