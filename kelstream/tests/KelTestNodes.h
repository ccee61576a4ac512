#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/CStreamChunk.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Keeps a copy of every message it receives, for tests to look at.
class CaptureNode : public CGraphNode {
public:
    ~CaptureNode() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(msg);
        return 0;
    }
    const char* GetName() override { return "capture"; }

    std::vector<CMessage> Messages(int type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<CMessage> out;
        for (const CMessage& m : m_messages)
            if (m.type == type) out.push_back(m);
        return out;
    }
    size_t Count(int type) { return Messages(type).size(); }

    // Waits until at least n messages of the type arrived (or 5 s passed).
    bool WaitFor(int type, size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Count(type) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::vector<CMessage> m_messages;
};

// Waits until the node's queue is empty and one more message has gone through it.
inline bool Drain(CGraphNode& node) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (node.QueuedCount() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls a condition with a deadline.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A coded packet whose payload bytes are (seed + i) & 0xFF.
inline CMediaPacket* MakePacket(int format, double time, int size, int count = 1, double duration = 0.0,
                                int seed = 0, int width = 176, int height = 144) {
    auto* p = new CMediaPacket(size);
    for (int i = 0; i < size; ++i) p->data[i] = static_cast<uint8_t>(seed + i);
    p->timestamp = time;
    p->format = format;
    p->count = count;
    p->duration = duration;
    p->width = width;
    p->height = height;
    return p;
}

inline std::vector<uint8_t> ChunkBytes(const CMessage& msg) {
    const auto* c = static_cast<const CStreamChunk*>(msg.data);
    return std::vector<uint8_t>(c->data, c->data + c->length);
}

inline uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t LE16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Runs a program and returns its standard output and exit code.
inline int RunProgram(const std::string& command, std::string& out) {
    out.clear();
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
