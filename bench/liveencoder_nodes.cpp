// Frames per second through source -> node -> 8 sinks of the live encoder's media nodes, beside
// the same shape built from plain queues (mutex, condition variable, shared_ptr) in the same run.
//   bench_liveencoder_nodes [frames]
#include "liveencoder/media/CMediaFeeder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/media/CMediaSource.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Measures how fast frames pass from a producer through one relay thread to eight sink threads,
// first with the media nodes and then with plain queues. In both runs the main thread is the
// producer, and the relay hands the same frame to each sink without copying its data. A frame adds
// to g_freed when it is destroyed, and the run waits until that count reaches the number sent, so
// the time covers full delivery. Wall time is used because the work is spread over several
// threads.
constexpr int kSinks = 8;
// Shared by the two runs, so each sets it to zero first. It is atomic because the last holder of a
// frame may be any of the threads.
std::atomic<long> g_freed{0};

// Counts after freeing, so a frame that has been counted has already given up its data.
void CountFree(void* data) {
    std::free(data);
    ++g_freed;
}

class Source : public CMediaSource {
public:
    // Stopping here, in the most derived destructor, ends the thread while the object still has
    // its own ThreadMain. The other two node classes do the same.
    ~Source() override { StopNodeThread(); }
    bool IsDone() override { return false; }
    double GetProgress() override { return 0.0; }

protected:
    // The benchmark never starts this thread; frames enter by calling ForwardFrame from the main
    // thread.
    void ThreadMain() override {
        RunNodeLoop([](MediaNodeMessage&) {});
    }
};

class Relay : public CMediaSink, public CMediaFeeder {
public:
    ~Relay() override { StopNodeThread(); }

protected:
    void ThreadMain() override {
        RunNodeLoop([this](MediaNodeMessage& message) {
            if (message.type != MEDIA_MSG_FRAME) return;
            auto* frame = static_cast<CMediaFrame*>(message.data);
            // Clearing the pointer takes the frame out of the message, so that the loop no longer
            // sees it and ForwardFrame alone deals with it.
            message.data = nullptr;
            ForwardFrame(frame);
        });
    }
};

class Sink : public CMediaSink {
public:
    ~Sink() override { StopNodeThread(); }
    uint64_t sum = 0;

protected:
    void ThreadMain() override {
        RunNodeLoop([this](MediaNodeMessage& message) {
            // The pointer stays in the message here, so the sink releases nothing itself. Reading
            // the timestamp makes it touch each frame.
            if (message.type == MEDIA_MSG_FRAME) sum += static_cast<CMediaFrame*>(message.data)->GetTimestamp();
        });
    }
};

double RunMediaNodes(long frames) {
    g_freed = 0;
    Source source;
    Relay relay;
    // Declared after the relay and so destroyed before it, which is why the relay must be stopped
    // before this function returns.
    std::array<Sink, kSinks> sinks;
    source.AddSink(&relay);
    for (Sink& sink : sinks) {
        relay.AddSink(&sink);
        sink.StartNodeThread();
    }
    // Started once its sinks are attached and running, so the first frame already reaches all
    // eight.
    relay.StartNodeThread();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < frames; ++i) {
        // The 64-byte payload matches that of PlainFrame, so both sides pay for a similar
        // allocation.
        auto* frame = new CMediaFrame(FRAME_TYPE_PCM16, std::malloc(64), 64, static_cast<uint64_t>(i));
        frame->SetFreeCallback(&CountFree);
        source.ForwardFrame(frame);
    }
    while (g_freed.load() < frames) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stops the forwarding thread first, so nothing is being sent while the sinks are shut down.
    relay.StopNodeThread();
    relay.StopSinks();
    return static_cast<double>(frames) / seconds;
}

// The peer: the same shape from standard parts.
struct PlainFrame {
    uint64_t timestamp;
    std::unique_ptr<char[]> data{new char[64]};
    // Runs when the last shared_ptr goes, so a frame held by eight sinks still counts once.
    ~PlainFrame() { ++g_freed; }
};
using FramePtr = std::shared_ptr<PlainFrame>;

class PlainQueue {
public:
    void Push(FramePtr frame) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(frame));
        }
        // Notifies after the lock is released, so the woken thread needn't wait for it.
        m_wake.notify_one();
    }
    // Null ends the consumer.
    FramePtr Pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wakeups as well as items pushed before the wait began.
        m_wake.wait(lock, [this] { return !m_items.empty(); });
        FramePtr frame = std::move(m_items.front());
        m_items.pop_front();
        return frame;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<FramePtr> m_items;
};

// The threads use the queues and sums by reference, so they have to be joined before these locals
// go away.
double RunPlainQueues(long frames) {
    g_freed = 0;
    PlainQueue relayQueue;
    std::array<PlainQueue, kSinks> sinkQueues;
    std::vector<std::thread> threads;
    std::array<uint64_t, kSinks> sums{};
    for (int s = 0; s < kSinks; ++s)
        threads.emplace_back([&, s] {
            while (FramePtr frame = sinkQueues[s].Pop()) sums[s] += frame->timestamp;
        });
    // Each Push copies the shared_ptr, not the frame. A null ends the loop and is passed on once
    // to each sink, since one null stops one consumer.
    threads.emplace_back([&] {
        while (FramePtr frame = relayQueue.Pop())
            for (PlainQueue& queue : sinkQueues) queue.Push(frame);
        for (PlainQueue& queue : sinkQueues) queue.Push(nullptr);
    });
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < frames; ++i) {
        auto frame = std::make_shared<PlainFrame>();
        frame->timestamp = static_cast<uint64_t>(i);
        // Moving leaves the producer without a reference; otherwise it could delay the release
        // that is being counted.
        relayQueue.Push(std::move(frame));
    }
    while (g_freed.load() < frames) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One null is enough to end all nine threads, as the relay passes it on. It comes after the
    // clock is read, so shutdown isn't timed.
    relayQueue.Push(nullptr);
    for (std::thread& thread : threads) thread.join();
    return static_cast<double>(frames) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long frames = argc > 1 ? std::atol(argv[1]) : 200000;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    // The runs follow one another, never overlapping, because they share g_freed.
    const double nodes = RunMediaNodes(frames);
    const double plain = RunPlainQueues(frames);
    std::printf("source -> node -> %d sinks, %ld frames\n", kSinks, frames);
    std::printf("media nodes:  %12.0f frames/s\n", nodes);
    std::printf("plain queues: %12.0f frames/s (peer)\n", plain);
    std::printf("ratio nodes/plain: %.2f\n", nodes / plain);
    return 0;
}
