#pragma once
#include "liveencoder/media/CMediaFeeder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"
#include "testsupport/TestReceivers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// Frames whose data are counted when freed; the sequence number is the timestamp.
inline std::atomic<int>& FramesFreed() {
    static std::atomic<int> freed{0};
    return freed;
}
inline void CountFree(void* data) {
    std::free(data);
    ++FramesFreed();
}
inline CMediaFrame* NewCountedFrame(uint64_t sequence) {
    void* data = std::malloc(8);
    std::memcpy(data, &sequence, 8);
    auto* frame = new CMediaFrame(FRAME_TYPE_PCM16, data, 8, sequence);
    frame->SetFreeCallback(&CountFree);
    return frame;
}

// A sink that records the timestamps of the frames it handles. With a gate, its thread blocks
// on the first message until the gate opens.
class RecordingSink : public CMediaSink {
public:
    explicit RecordingSink(Gate* gate = nullptr) : m_gate(gate) {}
    ~RecordingSink() override { StopNodeThread(); }

    std::vector<uint64_t> Timestamps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timestamps;
    }
    size_t Handled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timestamps.size();
    }
    int Starts() const { return m_starts; }
    bool Blocked() const { return m_blocked; }

protected:
    void ThreadMain() override {
        RunNodeLoop([this](MediaNodeMessage& message) {
            if (m_gate) {
                m_blocked = true;
                m_gate->Wait();
                m_gate = nullptr;
            }
            if (message.type == MEDIA_MSG_START) ++m_starts;
            if (message.type != MEDIA_MSG_FRAME) return;
            auto* frame = static_cast<CMediaFrame*>(message.data);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_timestamps.push_back(frame->GetTimestamp());
        });
    }

private:
    Gate* m_gate;
    std::atomic<bool> m_blocked{false};
    std::atomic<int> m_starts{0};
    std::mutex m_mutex;
    std::vector<uint64_t> m_timestamps;
};

// A sink that passes every frame on to its own sinks, as an encoder passes its output.
class RelayNode : public CMediaSink, public CMediaFeeder {
public:
    ~RelayNode() override { StopNodeThread(); }

protected:
    void ThreadMain() override {
        RunNodeLoop([this](MediaNodeMessage& message) {
            if (message.type != MEDIA_MSG_FRAME) return;
            // The message's reference goes on to the sinks.
            auto* frame = static_cast<CMediaFrame*>(message.data);
            message.data = nullptr;
            ForwardFrame(frame);
        });
    }
};
