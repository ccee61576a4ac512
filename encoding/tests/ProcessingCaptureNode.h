#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// An output for node tests: records every message it is sent, on the sender's thread, so a
// test that calls a node's OnMessage directly sees the result at once.
class ProcessingCaptureNode : public CGraphNode {
public:
    struct Item {
        int type = 0;
        const CMediaPacket* packet = nullptr;  // identity only; the message keeps it alive
        CMessage msg;
    };

    ~ProcessingCaptureNode() override { StopWorker(); }
    int PostMessage(CMessage msg) override {
        // A closed gate holds the sender, as a slow receiver would.
        while (gateClosed.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard<std::mutex> lock(m_mutex);
        Item item;
        item.type = msg.type;
        item.packet = static_cast<const CMediaPacket*>(msg.data);
        item.msg = msg;
        m_items.push_back(std::move(item));
        return 0;
    }
    int OnMessage(CMessage) override { return 0; }
    const char* GetName() override { return "capture"; }

    std::vector<Item> Items() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }
    // Waits (a few seconds at most) until n items arrived.
    std::vector<Item> WaitFor(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_items.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Items();
    }

    std::atomic<bool> gateClosed{false};

private:
    std::mutex m_mutex;
    std::vector<Item> m_items;
};

inline CMessage ProcessingText(const char* s) {
    char* t = new char[std::strlen(s) + 1];
    std::strcpy(t, s);
    return CMessage(MSG_TEXT, t, true, ROUTE_LOCAL);
}

inline CMessage ProcessingMedia(const std::vector<uint8_t>& bytes, double ts, int format, int width = 0,
                                int height = 0, int size = -1) {
    auto* p = new CMediaPacket(bytes.data(), ts, format, 0.04, 1, width, height,
                               size < 0 ? static_cast<int>(bytes.size()) : size);
    return CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL);
}
