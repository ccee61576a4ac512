#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/ThreadUtils.h"
#include "testsupport/ManualClock.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Its worker can be held in a handler and let go again, as often as a test likes; it records the
// data words of the monitoring messages it handles.
class HoldingReceiver : public CMessageReceiverBase {
public:
    ~HoldingReceiver() override {
        Release();
        StopWorker();
    }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_TEXT && msg.data != nullptr && std::strcmp(static_cast<const char*>(msg.data), "hold") == 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return !m_holding; });
            m_held = false;
        } else if (msg.type != MSG_TEXT) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_values.push_back(reinterpret_cast<intptr_t>(msg.data));
        }
        ++m_handled;
        return 0;
    }
    // Returns once the worker is held.
    void Hold() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_holding = true;
        }
        ASSERT_EQ(PostText("hold"), 0);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_cv.notify_all();
    }
    bool IsHeld() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    std::vector<intptr_t> Values() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    int Handled() const { return m_handled; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holding = false;
    bool m_held = false;
    std::vector<intptr_t> m_values;
    std::atomic<int> m_handled{0};
};

TEST(CMessageReceiverBase, QueueHolds128AndRefusesThe129th) {
    MainPrintfCapture printed;
    Gate gate;
    auto r = std::make_unique<RecordingReceiver>(&gate);
    // The first message blocks the worker; the queue is empty again once it is taken.
    ASSERT_EQ(r->Post(MSG_START, nullptr, false, ROUTE_LOCAL), 0);
    ASSERT_TRUE(WaitFor([&] { return r->Started(); }));
    int before = CountedFrees();
    for (int i = 0; i < 127; ++i) ASSERT_EQ(r->PostMessage(CountedMessage(i)), 0) << i;
    EXPECT_EQ(r->Post(kCountedType, new CountedPayload{127}, true, ROUTE_LOCAL), 0);
    EXPECT_EQ(r->QueuedCount(), 128);
    EXPECT_EQ(printed.Receiver().Handled(), 0);

    // A message of a type the system does not know is refused, and the refused owned payload is
    // freed at once; the first drop is told at once, naming the receiver and what went.
    EXPECT_EQ(r->PostMessage(CountedMessage(128)), -1);
    EXPECT_EQ(CountedFrees() - before, 1);
    EXPECT_EQ(r->Post(kCountedType, new CountedPayload{129}, true, ROUTE_LOCAL), -1);
    EXPECT_EQ(CountedFrees() - before, 2);
    EXPECT_EQ(printed.Lines(1),
              std::vector<std::string>{"printf message queue full: RecordingReceiver "
                                       "dropped 1 message of type 60\n"});
    // A command is never refused for lack of room: it goes in beyond the limit.
    EXPECT_EQ(r->PostText("one more"), 0);
    EXPECT_EQ(r->QueuedCount(), 129);

    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return r->Handled() == 130; }));
    EXPECT_EQ(CountedFrees() - before, 130);
    EXPECT_EQ(r->Texts().back(), "one more");
}

// Fills a receiver whose worker is held at its first message with queueLimit messages.
void FillHeld(RecordingReceiver& r, int type = MSG_TEXT) {
    ASSERT_EQ(r.PostText("block"), 0);
    ASSERT_TRUE(WaitFor([&] { return r.Started(); }));
    for (int i = 0; i < CMessageReceiverBase::kQueueLimit; ++i)
        ASSERT_EQ(type == MSG_TEXT ? r.PostText("fill") : r.Post(type, nullptr, false, ROUTE_LOCAL), 0);
}

// What a person typed and what is printed for a listener, and the messages that change what a
// node does, go in beyond the limit of a full queue, in order.
TEST(CMessageReceiverBase, CommandsPrintedLinesAndControlGoBeyondAFullQueue) {
    MainPrintfCapture printed;
    Gate gate;
    RecordingReceiver r(&gate);
    FillHeld(r);
    EXPECT_EQ(r.PostText("typed"), 0);
    char* line = new char[8];
    std::strcpy(line, "printed");
    EXPECT_EQ(r.PostMessage(CMessage(MSG_PRINTF, line, true, ROUTE_LOCAL)), 0);
    for (int type : {MSG_START, MSG_STOP, MSG_SHUTDOWN, MSG_FLUSH, MSG_TUNER_PRESENT, MSG_GRAPH_TEXT})
        EXPECT_EQ(r.Post(type, nullptr, false, ROUTE_LOCAL), 0) << type;
    EXPECT_EQ(r.PostTextWaiting("waited", 0), 0);
    EXPECT_EQ(r.QueuedCount(), CMessageReceiverBase::kQueueLimit + 9);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return r.Handled() == CMessageReceiverBase::kQueueLimit + 10; }));
    const auto texts = r.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "typed");
    EXPECT_EQ(texts[texts.size() - 2], "printed");
    EXPECT_EQ(texts.back(), "waited");
    const auto types = r.Types();
    EXPECT_EQ(std::vector<int>(types.end() - 7, types.end() - 1),
              (std::vector<int>{MSG_START, MSG_STOP, MSG_SHUTDOWN, MSG_FLUSH, MSG_TUNER_PRESENT, MSG_GRAPH_TEXT}));
    // Nothing was dropped, so nothing is told.
    ASSERT_TRUE(printed.Receiver().WaitQueueEmpty(20000000));
    EXPECT_TRUE(printed.Receiver().Texts().empty());
}

// A monitor picture, frame time or statistics record replaces the oldest queued one of its type;
// a graph listing the older listing. The queue stays at its limit, the newest are kept.
TEST(CMessageReceiverBase, StaleMonitoringIsReplacedByTheNewest) {
    MainPrintfCapture printed;
    for (int type : {MSG_MONITOR, MSG_FRAME_TIME, MSG_STATISTICS, MSG_GRAPH_TEXT}) {
        SCOPED_TRACE(type);
        HoldingReceiver r;
        r.Hold();
        // The values ride in the data word, not owned.
        for (intptr_t i = 1; i <= CMessageReceiverBase::kQueueLimit + 50; ++i)
            ASSERT_EQ(r.PostMessage(CMessage(type, reinterpret_cast<void*>(i), false, ROUTE_LOCAL)), 0) << i;
        EXPECT_EQ(r.QueuedCount(), CMessageReceiverBase::kQueueLimit);
        r.Release();
        ASSERT_TRUE(WaitFor([&] { return r.Values().size() == CMessageReceiverBase::kQueueLimit; }));
        std::vector<intptr_t> newest;
        for (intptr_t i = 51; i <= CMessageReceiverBase::kQueueLimit + 50; ++i) newest.push_back(i);
        EXPECT_EQ(r.Values(), newest);
    }
}

// With the worker held, the first drop is told at once and later ones wait for the worker; once
// it runs, the count goes out at most once a second of the process clock, naming what went.
TEST(CMessageReceiverBase, QueueFullIsToldAtMostOnceASecondWithWhatWasDropped) {
    ManualClockOptions options;
    options.sleep = ManualClockOptions::Sleep::Pause;
    ManualClock clock(options);
    MainPrintfCapture printed;
    const std::string prefix = "printf message queue full: (anonymous namespace)::HoldingReceiver dropped ";
    HoldingReceiver r;
    r.Hold();
    for (int i = 0; i < CMessageReceiverBase::kQueueLimit + 50; ++i)
        ASSERT_EQ(r.Post(MSG_MONITOR, nullptr, false, ROUTE_LOCAL), 0);
    // A frame time finds none of its type to replace and is dropped.
    EXPECT_EQ(r.Post(MSG_FRAME_TIME, nullptr, false, ROUTE_LOCAL), -1);
    auto lines = printed.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], prefix + "1 monitor picture\n");
    // Seconds pass while the worker takes nothing: the line told is still to be read, no more come.
    clock.Advance(5000000);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(r.Post(MSG_MONITOR, nullptr, false, ROUTE_LOCAL), 0);
    EXPECT_EQ(r.UntoldDrops(MSG_MONITOR), 69);
    EXPECT_EQ(r.UntoldDrops(MSG_FRAME_TIME), 1);
    // The worker runs: the rest is told in one line as it takes its next message.
    r.Release();
    lines = printed.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], prefix + "69 monitor pictures, 1 frame time since the last line\n");
    ASSERT_TRUE(r.WaitQueueEmpty(20000000));

    // Drops within the second after a line are held back, also once the worker drained the
    // queue; the idle worker tells them when the second has passed.
    r.Hold();
    for (int i = 0; i < CMessageReceiverBase::kQueueLimit + 5; ++i)
        ASSERT_EQ(r.Post(MSG_MONITOR, nullptr, false, ROUTE_LOCAL), 0);
    r.Release();
    ASSERT_TRUE(WaitFor([&] { return r.QueuedCount() == 0 && !r.IsHeld(); }));
    ASSERT_TRUE(printed.Receiver().WaitQueueEmpty(20000000));
    EXPECT_EQ(printed.Receiver().Texts().size(), 2u);
    EXPECT_EQ(r.UntoldDrops(MSG_MONITOR), 5);
    clock.Advance(CMessageReceiverBase::kFullReportMicros);
    lines = printed.Lines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], prefix + "5 monitor pictures since the last line\n");
    EXPECT_EQ(r.UntoldDrops(MSG_MONITOR), 0);
}

// A waiting post gives up waiting after its time and goes in beyond the limit; on the worker
// itself it does not wait at all.
TEST(CMessageReceiverBase, PostWaitingGoesBeyondTheLimitAfterItsWait) {
    HoldingReceiver r;
    r.Hold();
    for (int i = 0; i < CMessageReceiverBase::kQueueLimit; ++i) ASSERT_EQ(r.PostText("fill"), 0);
    EXPECT_EQ(r.PostTextWaiting("late", 1000), 0);
    EXPECT_EQ(r.QueuedCount(), CMessageReceiverBase::kQueueLimit + 1);
    r.Release();
    ASSERT_TRUE(WaitFor([&] { return r.Handled() == CMessageReceiverBase::kQueueLimit + 2; }));
}

TEST(CMessageReceiverBase, FullQueueWithoutControllerPrintsNowhere) {
    CMessageReceiverBase* previous = SetMainPrintfTarget(nullptr);
    Gate gate;
    {
        RecordingReceiver r(&gate);
        ASSERT_EQ(r.PostText("block"), 0);
        ASSERT_TRUE(WaitFor([&] { return r.Started(); }));
        for (int i = 0; i < 128; ++i) ASSERT_EQ(r.PostText("x"), 0);
        EXPECT_EQ(r.Post(MSG_ECHO, nullptr, false, ROUTE_LOCAL), -1);
        gate.Open();
    }
    SetMainPrintfTarget(previous);
}

TEST(CMessageReceiverBase, PostTextCopiesAndRefusesEmpty) {
    RecordingReceiver r;
    EXPECT_EQ(r.PostText(""), -1);
    EXPECT_EQ(r.PostText(nullptr), -1);
    char buffer[16];
    std::strcpy(buffer, "start");
    ASSERT_EQ(r.PostText(buffer), 0);
    std::strcpy(buffer, "XXXXX");  // the queued text is a copy
    ASSERT_TRUE(WaitFor([&] { return r.Handled() == 1; }));
    EXPECT_EQ(r.Texts(), std::vector<std::string>{"start"});
    EXPECT_EQ(r.Types(), std::vector<int>{MSG_TEXT});
}

// Counts what it handles in a counter that outlives it; the first message blocks on a gate.
class BlockingCounter : public CMessageReceiverBase {
public:
    BlockingCounter(Gate& g, std::atomic<int>& n) : m_gate(g), m_n(n) {}
    ~BlockingCounter() override { StopWorker(); }
    int OnMessage(CMessage) override {
        if (++m_n == 1) m_gate.Wait();
        return 0;
    }

private:
    Gate& m_gate;
    std::atomic<int>& m_n;
};

TEST(CMessageReceiverBase, DestroyReleasesQueuedMessagesUnhandled) {
    Gate gate;
    std::atomic<int> handled{0};
    auto r = std::make_unique<BlockingCounter>(gate, handled);
    ASSERT_EQ(r->PostText("first"), 0);
    ASSERT_TRUE(WaitFor([&] { return handled == 1; }));
    int before = CountedFrees();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(r->PostText(("owned text " + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(r->PostMessage(CountedMessage(i)), 0);
    }
    // The queue is released before the worker is waited for: the frees happen while the
    // handler is still blocked.
    std::thread destroyer([&] { r.reset(); });
    EXPECT_TRUE(WaitFor([&] { return CountedFrees() - before == 50; }));
    gate.Open();
    destroyer.join();
    EXPECT_EQ(CountedFrees() - before, 50);
    EXPECT_EQ(handled, 1);
}

// Enqueue order is recorded under a lock held across the post, so it is the true queue order.
class OrderReceiver : public CMessageReceiverBase {
public:
    ~OrderReceiver() override { StopWorker(); }
    int PostMessage(CMessage msg) override {
        std::lock_guard<std::mutex> lock(m_enterMutex);
        int result = CMessageReceiverBase::PostMessage(msg);
        if (result == 0) m_entered.push_back(reinterpret_cast<intptr_t>(msg.data));
        return result;
    }
    int OnMessage(CMessage msg) override {
        m_handled.push_back(reinterpret_cast<intptr_t>(msg.data));
        return 0;
    }
    std::mutex m_enterMutex;
    std::vector<intptr_t> m_entered;
    std::vector<intptr_t> m_handled;  // touched by the worker only until it is joined
};

TEST(CMessageReceiverBase, FifoOrderFromTwoThreads) {
    CMessageReceiverBase* previous = SetMainPrintfTarget(nullptr);
    constexpr int kEach = 2000;
    std::vector<intptr_t> entered, handled;
    {
        OrderReceiver r;
        auto producer = [&](intptr_t tag) {
            for (intptr_t i = 1; i <= kEach; ++i) {
                void* value = reinterpret_cast<void*>(tag * 100000 + i);
                while (r.Post(MSG_ECHO, value, false, ROUTE_LOCAL) != 0) std::this_thread::yield();
            }
        };
        std::thread a(producer, 1), b(producer, 2);
        a.join();
        b.join();
        ASSERT_TRUE(WaitFor([&] { return r.QueuedCount() == 0; }));
        // A message being handled finishes before StopWorker returns.
        r.StopWorker();
        entered = r.m_entered;
        handled = r.m_handled;
    }
    SetMainPrintfTarget(previous);
    ASSERT_EQ(entered.size(), 2u * kEach);
    EXPECT_EQ(handled, entered);
    // Both producers really interleaved, each in its own order.
    intptr_t last[3] = {0, 0, 0};
    for (intptr_t v : handled) {
        intptr_t tag = v / 100000, seq = v % 100000;
        EXPECT_EQ(seq, last[tag] + 1);
        last[tag] = seq;
    }
}

TEST(CMessageReceiverBase, HandlerPostingToItselfIsNotReentrant) {
    class SelfPoster : public CMessageReceiverBase {
    public:
        ~SelfPoster() override { StopWorker(); }
        int OnMessage(CMessage msg) override {
            int depth = ++m_depth;
            if (depth > 1) m_reentered = true;
            m_order.push_back(msg.type);
            if (msg.type == MSG_START) {
                Post(MSG_STOP, nullptr, false, ROUTE_LOCAL);
                PostText("after");
                m_order.push_back(-1);  // marks the end of the first handler
            }
            --m_depth;
            ++m_handled;
            return 0;
        }
        std::atomic<int> m_depth{0};
        std::atomic<bool> m_reentered{false};
        std::atomic<int> m_handled{0};
        std::vector<int> m_order;
    };
    SelfPoster r;
    ASSERT_EQ(r.Post(MSG_START, nullptr, false, ROUTE_DOWNSTREAM), 0);
    ASSERT_TRUE(WaitFor([&] { return r.m_handled == 3; }));
    r.StopWorker();
    EXPECT_FALSE(r.m_reentered);
    EXPECT_EQ(r.m_order, (std::vector<int>{MSG_START, -1, MSG_STOP, MSG_TEXT}));
}

TEST(CMessageReceiverBase, StopWorkerIsIdempotentAndEndsTheThread) {
    int threads = RegisteredThreadCount();
    {
        auto r = std::make_unique<RecordingReceiver>();
        EXPECT_EQ(RegisteredThreadCount(), threads + 1);
        r->StopWorker();
        EXPECT_EQ(RegisteredThreadCount(), threads);
        r->StopWorker();
        // Posts after the stop are kept until destruction and then released.
        EXPECT_EQ(r->PostMessage(CountedMessage()), 0);
    }
    EXPECT_EQ(RegisteredThreadCount(), threads);
}

// Another thread posts, and so asks whose worker it is, while the receiver stops and joins its
// worker: the console's worker does so while the controller is being destroyed. Under
// ThreadSanitizer an id read without the rule it is written under is a reported race.
TEST(CMessageReceiverBase, PostsFromAnotherThreadWhileTheWorkerStops) {
    for (int round = 0; round < 20; ++round) {
        RecordingReceiver r;
        std::atomic<bool> stopped{false};
        std::atomic<int> posts{0};
        std::thread poster([&] {
            while (!stopped.load()) {
                r.PostTextWaiting("line", 0);
                r.IsWorkerThread();
                ++posts;
            }
        });
        const bool posting = WaitFor([&] { return posts.load() > 0; });
        r.StopWorker();
        const int atStop = posts.load();
        const bool postedAfter = WaitFor([&] { return posts.load() > atStop; });
        stopped = true;
        poster.join();
        ASSERT_TRUE(posting && postedAfter);
        EXPECT_FALSE(r.IsWorkerThread());
        EXPECT_EQ(r.PostTextWaiting("late", 0), -1);
    }
}

TEST(CMessageReceiverBase, IdleWorkerPicksUpAMessageQuickly) {
    RecordingReceiver r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(r.PostText("wake"), 0);
    ASSERT_TRUE(WaitFor([&] { return r.Handled() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Eight senders post in bursts and wait for each burst to be handled, so the worker goes idle
// over and over and every burst has to wake it: a lost wake-up leaves a burst unhandled.
TEST(CMessageReceiverBase, BurstsFromEightThreadsWakeTheIdleWorker) {
    class TagReceiver : public CMessageReceiverBase {
    public:
        ~TagReceiver() override { StopWorker(); }
        int OnMessage(CMessage msg) override {
            const auto value = reinterpret_cast<intptr_t>(msg.data);
            const int sender = static_cast<int>(value >> 24);
            const intptr_t seq = value & 0xFFFFFF;
            if (seq != last[sender] + 1) ++outOfOrder;
            last[sender] = seq;
            handled[sender].fetch_add(1, std::memory_order_release);
            return 0;
        }
        intptr_t last[8] = {};  // the worker's only
        std::atomic<int> outOfOrder{0};
        std::atomic<int> handled[8] = {};
    };
    constexpr int kSenders = 8;
    // At most two bursts of 8 from each of 8 senders wait at once: the 128 places never fill,
    // so no post may fail.
    constexpr int kBurst = 8;
    constexpr int kTotal = kUnderTsan ? 16000 : 100000;
    constexpr int kEach = kTotal / kSenders;
    std::atomic<int> refused{0}, stalled{0};
    TagReceiver r;
    auto sender = [&](int tag) {
        int sent = 0;
        for (int burst = 0; sent < kEach; ++burst) {
            for (int k = 0; k < kBurst && sent < kEach; ++k) {
                void* value = reinterpret_cast<void*>((static_cast<intptr_t>(tag) << 24) | ++sent);
                if (r.Post(MSG_ECHO, value, false, ROUTE_LOCAL) != 0) ++refused;
            }
            // Most bursts wait until they are handled, letting the worker run dry; every fourth
            // is followed at once by the next.
            if (burst % 4 != 3 &&
                !WaitFor([&] { return r.handled[tag].load(std::memory_order_acquire) == sent; }, 20000)) {
                ++stalled;
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) threads.emplace_back(sender, t);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int t = 0; t < kSenders; ++t)
                if (r.handled[t].load() != kEach) return false;
            return true;
        },
        20000));
    r.StopWorker();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(stalled.load(), 0) << "a burst waited for a worker that did not wake";
    EXPECT_EQ(r.outOfOrder.load(), 0);
    for (int t = 0; t < kSenders; ++t) {
        EXPECT_EQ(r.handled[t].load(), kEach) << t;
        EXPECT_EQ(r.last[t], kEach) << t;
    }
}

TEST(CMessageReceiverBase, WaitQueueEmptyReturnsOnceTheQueueDrains) {
    Gate gate;
    RecordingReceiver r(&gate);
    ASSERT_EQ(r.PostText("block"), 0);
    ASSERT_TRUE(WaitFor([&] { return r.Started(); }));
    ASSERT_EQ(r.PostText("queued"), 0);
    EXPECT_FALSE(r.WaitQueueEmpty(20000));
    std::thread opener([&] { gate.Open(); });
    EXPECT_TRUE(r.WaitQueueEmpty(20000000));
    opener.join();
    EXPECT_EQ(r.QueuedCount(), 0);
}

// A post that waits for room enters behind what filled the queue; a stop ends the wait with -1.
TEST(CMessageReceiverBase, PostWaitingEntersOnceRoomFreesAndEndsOnStop) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "room");
        Gate gate;
        RecordingReceiver r(&gate);
        ASSERT_EQ(r.PostText("block"), 0);
        ASSERT_TRUE(WaitFor([&] { return r.Started(); }));
        for (int i = 0; i < CMessageReceiverBase::kQueueLimit; ++i) ASSERT_EQ(r.PostText("queued"), 0);
        std::atomic<int> result{1};
        std::thread waiter([&] { result = r.PostTextWaiting("late", 20000000); });
        if (stop) {
            // The stop waits for the blocked handler; the waiting post must not.
            std::thread stopper([&] { r.StopWorker(); });
            waiter.join();
            EXPECT_EQ(result.load(), -1);
            gate.Open();
            stopper.join();
            EXPECT_EQ(r.Handled(), 1);
        } else {
            gate.Open();
            waiter.join();
            EXPECT_EQ(result.load(), 0);
            ASSERT_TRUE(WaitFor([&] { return r.Handled() == CMessageReceiverBase::kQueueLimit + 2; }));
            EXPECT_EQ(r.Texts().back(), "late");
        }
    }
}

}  // namespace
