// Nanoseconds per hop of a message through a chain of 8 graph nodes, beside the same handoff
// through 8 threads joined by plain std::mutex + std::condition_variable queues, in the same run.
// The sender keeps at most 64 messages on the way, inside every node's queue limit.
//   bench_message_hops [--quick] [messages]      (200000 unless given; --quick: 5000)
#include "engine/core/CGraphNode.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Hops per message on both sides: 8 nodes in one chain, 8 queues with a thread each in the other,
// so both times are divided by the same number.
constexpr int kHops = 8;
constexpr int kWindow = 64;

// Counts what leaves the chain and lets the sender wait for room in the window.
struct Arrivals {
    // Guards count, which the last hop's thread raises while the sender reads it.
    std::mutex mutex;
    std::condition_variable cv;
    long long count = 0;
    // One wake-up is enough because only the sending thread ever waits here.
    void Add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        cv.notify_one();
    }
    // The condition is checked under the lock before sleeping, so an arrival that came earlier is
    // not missed. The count is never reset, so n is a total since the start of the run.
    void WaitAtLeast(long long n) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return count >= n; });
    }
};

class HopNode : public CGraphNode {
public:
    explicit HopNode(Arrivals* last) : m_last(last) {}
    // Stops the worker while m_last and this OnMessage override still exist; the base destructor
    // would run after both are gone.
    ~HopNode() override { StopWorker(); }
    const char* GetName() override { return "hop"; }
    int OnMessage(CMessage msg) override {
        if (m_last != nullptr)
            m_last->Add();
        else
            SendToOutputs(msg);
        return 0;
    }

private:
    // Null in every node but the last, which counts instead of forwarding. Not owned, so it must
    // outlive the node.
    Arrivals* m_last;
};

double NodeChainSeconds(long long messages) {
    // Declared before the chain, so it is destroyed after the nodes that point to it.
    Arrivals arrivals;
    std::vector<std::unique_ptr<HopNode>> chain;
    for (int i = 0; i < kHops; ++i) chain.push_back(std::make_unique<HopNode>(i == kHops - 1 ? &arrivals : nullptr));
    // Eight nodes need seven links, and each link is entered at both its ends.
    for (int i = 0; i + 1 < kHops; ++i) {
        chain[i]->AddOutput(chain[i + 1].get());
        chain[i + 1]->AddInput(chain[i].get());
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < messages; ++i) {
        // Message 100 waits for 37 arrivals: 100 were posted, so 63 are on the way and this one
        // makes 64.
        if (i >= kWindow) arrivals.WaitAtLeast(i - kWindow + 1);
        chain[0]->Post(MSG_ECHO, nullptr, false, ROUTE_LOCAL);
    }
    arrivals.WaitAtLeast(messages);
    // Read before the workers stop, so that shutting down is not timed.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& node : chain) node->StopWorker();
    return s;
}

// The peer: one plain queue and one thread per hop.
struct PlainQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<long long> items;
    void Push(long long v) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(v);
        }
        // Notifies after the inner block has released the mutex, so the woken thread need not wait
        // for it.
        cv.notify_one();
    }
    long long Pop() {
        std::unique_lock<std::mutex> lock(mutex);
        // There is no timeout, so a thread leaves its queue only when an item comes; that is why
        // stopping takes a marker item.
        cv.wait(lock, [&] { return !items.empty(); });
        long long v = items.front();
        items.pop_front();
        return v;
    }
};

double PlainChainSeconds(long long messages) {
    Arrivals arrivals;
    // Built at full size at once, because a queue holding a mutex cannot be moved as a growing
    // vector would need.
    std::vector<PlainQueue> queues(kHops);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHops; ++i) {
        // Captures i by value, since the loop goes on changing it; the queues and arrivals are
        // shared by reference and outlive the joined threads.
        threads.emplace_back([&, i] {
            for (;;) {
                long long v = queues[i].Pop();
                if (i + 1 < kHops)
                    queues[i + 1].Push(v);
                else if (v >= 0)
                    arrivals.Add();
                // Tested after the push, so a negative marker reaches the next thread before this
                // one ends. The last thread does not count it as an arrival.
                if (v < 0) return;
            }
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < messages; ++i) {
        if (i >= kWindow) arrivals.WaitAtLeast(i - kWindow + 1);
        queues[0].Push(i);
    }
    arrivals.WaitAtLeast(messages);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    queues[0].Push(-1);  // ends every thread on its way down
    for (auto& t : threads) t.join();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    long long messages = 200000;
    for (int i = 1; i < argc; ++i) {
        // Later arguments win: "--quick 300" runs 300 messages. Text that is not a number reads as
        // 0 and ends in the usage line.
        if (std::strcmp(argv[i], "--quick") == 0)
            messages = 5000;
        else if ((messages = std::atoll(argv[i])) <= 0) {
            std::fprintf(stderr, "usage: %s [--quick] [messages]\n", argv[0]);
            return 2;
        }
    }
    // Seconds to nanoseconds, shared over all hops: 1.6 s for 200000 messages is 1.6e9 / 1600000 =
    // 1000 ns.
    const double nodes = NodeChainSeconds(messages) * 1e9 / (static_cast<double>(messages) * kHops);
    const double plain = PlainChainSeconds(messages) * 1e9 / (static_cast<double>(messages) * kHops);
    std::printf("%lld messages through %d hops, at most %d on the way\n", messages, kHops, kWindow);
    std::printf("graph nodes:                       %9.0f ns per hop\n", nodes);
    std::printf("std::mutex + condvar queue (peer): %9.0f ns per hop\n", plain);
    std::printf("ratio nodes/plain: %.2f\n", plain > 0 ? nodes / plain : 0.0);
    return 0;
}
