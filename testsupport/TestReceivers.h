#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/core/CMessage.h"
#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/WaitFor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A one-shot gate a handler can wait on.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Payload type 60, unused by the system: a record whose frees are counted.
inline constexpr int kCountedType = 60;
struct CountedPayload {
    int value = 0;
};
inline std::atomic<int>& CountedFrees() {
    static std::atomic<int> frees{0};
    return frees;
}
inline void ReleaseCounted(void* p) {
    delete static_cast<CountedPayload*>(p);
    ++CountedFrees();
}
inline void RegisterCountedPayload() { CMessage::RegisterPayloadRelease(kCountedType, &ReleaseCounted); }
inline CMessage CountedMessage(int value = 0, int route = ROUTE_LOCAL) {
    RegisterCountedPayload();
    return CMessage(kCountedType, new CountedPayload{value}, true, route);
}

// Records every message it handles: the type and, for text types, the text. When a gate is
// given, the first message blocks the worker until the gate opens.
class RecordingReceiver : public CMessageReceiverBase {
public:
    explicit RecordingReceiver(Gate* gate = nullptr) : m_gate(gate) {}
    ~RecordingReceiver() override { StopWorker(); }

    int OnMessage(CMessage msg) override {
        if (m_gate && !m_passedGate) {
            m_started = true;
            m_gate->Wait();
            m_passedGate = true;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_types.push_back(msg.type);
        if ((msg.type == MSG_TEXT || msg.type == MSG_PRINTF) && msg.data)
            m_texts.emplace_back(static_cast<const char*>(msg.data));
        ++m_handled;
        return 0;
    }

    int Handled() const { return m_handled; }
    bool Started() const { return m_started; }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    std::vector<int> Types() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_types;
    }

private:
    Gate* m_gate;
    bool m_passedGate = false;
    std::atomic<bool> m_started{false};
    std::atomic<int> m_handled{0};
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
    std::vector<int> m_types;
};

// Makes a RecordingReceiver the MainPrintf target for the scope of a test.
class MainPrintfCapture {
public:
    MainPrintfCapture() { m_previous = SetMainPrintfTarget(&m_receiver); }
    ~MainPrintfCapture() { SetMainPrintfTarget(m_previous); }
    // Waits until n lines arrived and returns them.
    std::vector<std::string> Lines(size_t n) {
        WaitFor([&] { return m_receiver.Texts().size() >= n; });
        return m_receiver.Texts();
    }
    RecordingReceiver& Receiver() { return m_receiver; }

private:
    RecordingReceiver m_receiver;
    CMessageReceiverBase* m_previous = nullptr;
};
