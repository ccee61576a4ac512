#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/CMessage.h"
#include "testsupport/WaitFor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// When a capture node records a message.
enum class CaptureOn {
    Handling,  // on its own worker, in queue order
    Post,      // on the sender's thread as it posts, so a test that calls a node's OnMessage
               // directly sees the result at once
};

// The tests' one capture node: an output that records what it is sent. Record is what it keeps
// of each message; convert makes it, or returns nothing for a message not to keep. While holding
// posts (Post only), a sender waits, as it would on a slow receiver.
template <typename Record>
class BasicCaptureNode : public CGraphNode {
public:
    using Convert = std::function<std::optional<Record>(const CMessage&)>;

    explicit BasicCaptureNode(Convert convert, CaptureOn on = CaptureOn::Handling)
        : m_convert(std::move(convert)), m_on(on) {}
    ~BasicCaptureNode() override { StopWorker(); }

    int PostMessage(CMessage msg) override {
        if (m_on == CaptureOn::Handling) return CGraphNode::PostMessage(msg);
        while (m_holdPosts.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        Keep(msg);
        return 0;
    }
    int OnMessage(CMessage msg) override {
        if (m_on == CaptureOn::Handling) Keep(msg);
        return 0;
    }
    const char* GetName() override { return "capture"; }

    std::vector<Record> Items() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    // Runs f over the records under the node's lock (no copy), and returns what f returns.
    template <typename F>
    auto With(F f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(static_cast<const std::vector<Record>&>(m_items));
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }
    // Waits until at least n records are there; false at the time limit.
    bool WaitForCount(size_t n, int timeoutMs = kEventWaitMs) {
        return ::WaitFor([&] { return Size() >= n; }, timeoutMs);
    }
    // Waits as WaitForCount and returns what is there then.
    std::vector<Record> WaitItems(size_t n, int timeoutMs = kEventWaitMs) {
        WaitForCount(n, timeoutMs);
        return Items();
    }
    void HoldPosts(bool hold) { m_holdPosts = hold; }

private:
    void Keep(const CMessage& msg) {
        std::optional<Record> record = m_convert(msg);
        if (!record) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(std::move(*record));
    }

    Convert m_convert;
    const CaptureOn m_on;
    std::atomic<bool> m_holdPosts{false};
    std::mutex m_mutex;
    std::vector<Record> m_items;
};

// Keeps the messages themselves (which keeps their payloads alive).
class MessageCaptureNode : public BasicCaptureNode<CMessage> {
public:
    // Stopped here, the most derived class, before any part of it is torn down.
    ~MessageCaptureNode() override { StopWorker(); }
    explicit MessageCaptureNode(CaptureOn on = CaptureOn::Handling)
        : BasicCaptureNode<CMessage>([](const CMessage& m) { return m; }, on) {}

    std::vector<CMessage> Messages(int type) {
        std::vector<CMessage> out;
        for (const CMessage& m : Items())
            if (m.type == type) out.push_back(m);
        return out;
    }
    size_t Count(int type) { return Messages(type).size(); }
    // Waits until at least n messages of the type arrived.
    bool WaitFor(int type, size_t n, int timeoutMs = kEventWaitMs) {
        return ::WaitFor([&] { return Count(type) >= n; }, timeoutMs);
    }
};

// The payload bytes of a media packet message (none for other messages).
inline std::vector<uint8_t> PacketBytes(const CMessage& msg) {
    const auto* p = static_cast<const CMediaPacket*>(msg.data);
    return p && p->data ? std::vector<uint8_t>(p->data, p->data + p->size) : std::vector<uint8_t>();
}
