#pragma once
// What the capture tests share: simulated devices registered for one test, a clock the test
// steps, and a receiver that keeps every packet a capture object hands it.
#include "engine/base/Clock.h"
#include "engine/core/CMediaPacket.h"
#include "sources/capture/CCaptureBackends.h"
#include "sources/capture/CCaptureCallbackBase.h"
#include "sources/capture/CSimulatedCaptureBackend.h"
#include "sources/capture/CSimulatedCaptureDevice.h"
#include "engine/core/CGraphNode.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capturetest {

// Registers a simulated backend for the scope of a test; the devices file is unset meanwhile.
class ScopedDevices {
public:
    ScopedDevices() {
        const char* old = std::getenv("ORVANTE_CAPTURE_DEVICES");
        if (old != nullptr) m_saved = old, m_hadFile = true;
        unsetenv("ORVANTE_CAPTURE_DEVICES");
        backend = std::make_shared<CSimulatedCaptureBackend>();
        CCaptureBackends::Add("test", backend);
    }
    ~ScopedDevices() {
        CCaptureBackends::Remove("test");
        if (m_hadFile) setenv("ORVANTE_CAPTURE_DEVICES", m_saved.c_str(), 1);
    }
    std::shared_ptr<CSimulatedCaptureDevice> Add(const SimulatedDeviceConfig& c) { return backend->AddDevice(c); }
    std::shared_ptr<CSimulatedCaptureDevice> AddLine(const std::string& line) {
        SimulatedDeviceConfig c;
        std::string reason;
        if (!CSimulatedCaptureBackend::ParseLine(line, c, reason)) return nullptr;
        return backend->AddDevice(c);
    }
    std::shared_ptr<CSimulatedCaptureBackend> backend;

private:
    std::string m_saved;
    bool m_hadFile = false;
};

// Time moves only when the test says so; a sleeping streaming thread just waits for that.
class StepClock : public CClock {
public:
    int64_t MonotonicMicros() const override { return m_now.load(); }
    void SleepMicros(int64_t) const override { std::this_thread::sleep_for(std::chrono::microseconds(100)); }
    void Advance(int64_t micros) { m_now += micros; }

private:
    std::atomic<int64_t> m_now{5000000};
};

struct Kept {
    std::unique_ptr<CMediaPacket> packet;
    bool timestampOnly = false;
};

class KeepingReceiver : public CCaptureCallbackBase {
public:
    int CaptureBufferCB(CMediaPacket* packet, bool timestampOnly) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.push_back({std::unique_ptr<CMediaPacket>(packet), timestampOnly});
        ++m_count;
        return 0;
    }
    int Count() const { return m_count; }
    // Moves out what arrived so far.
    std::vector<Kept> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_kept);
    }

private:
    std::mutex m_mutex;
    std::vector<Kept> m_kept;
    std::atomic<int> m_count{0};
};

inline SimulatedDeviceConfig Video(const std::string& name, std::vector<CaptureSubtype> layouts, int w = 64,
                                   int h = 48) {
    SimulatedDeviceConfig c;
    c.kind = CaptureKind::Video;
    c.description = name;
    for (CaptureSubtype s : layouts) c.capabilities.push_back({s, w, h, true, 128});
    return c;
}

inline SimulatedDeviceConfig Audio(const std::string& name, int rate = 48000, int channels = 2, int bits = 16) {
    SimulatedDeviceConfig c;
    c.kind = CaptureKind::Audio;
    c.description = name;
    c.audio = {channels, rate, bits};
    c.pins = {
        {"Line In", PIN_INPUT, true, true}, {"Mic In", PIN_INPUT, true, true}, {"Capture", PIN_OUTPUT, true, false}};
    return c;
}

inline bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

}  // namespace capturetest

namespace capturetest {

// One message as a node was handed it, in the order the sending threads handed them.
struct Delivery {
    const CGraphNode* to;
    int type;
    int route;
    const void* data;
};

class DeliveryLog {
public:
    void Add(const Delivery& d) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_list.push_back(d);
    }
    std::vector<Delivery> List() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list.size();
    }

private:
    std::mutex m_mutex;
    std::vector<Delivery> m_list;
};

// A graph node that writes every message it is posted into a shared log before queueing it.
class LoggingNode : public CGraphNode {
public:
    explicit LoggingNode(DeliveryLog& log) : m_log(log) {}
    ~LoggingNode() override { StopWorker(); }
    int PostMessage(CMessage msg) override {
        m_log.Add({this, msg.type, msg.route, msg.data});
        return CGraphNode::PostMessage(msg);
    }
    int OnMessage(CMessage) override { return 0; }
    const char* GetName() override { return "logging node"; }

private:
    DeliveryLog& m_log;
};

}  // namespace capturetest
