#include "encoding/processing/CSmoothFeeder.h"
#include "encoding/RegisterEncodingNodes.h"
#include "encoding/tests/ProcessingCaptureNode.h"
#include "testsupport/ManualClock.h"
#include "testsupport/WaitFor.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessagePayloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// Wall and monotonic time set together by the test; sleeps stay real, so the clock thread ticks
// every 2 ms.
ManualClockOptions SmootherClock() {
    ManualClockOptions o;
    o.sleep = ManualClockOptions::Sleep::Real;
    o.localFromWall = true;
    o.install = false;
    o.monotonic = o.wall = static_cast<int64_t>(1.7e15);
    return o;
}

struct FeederFixture {
    FeederFixture() : node(&clock) {
        node.AddOutput(&capture);
        capture.AddInput(&node);
    }
    ManualClock clock{SmootherClock()};
    ProcessingCaptureNode capture;
    CSmoothFeeder node;

    CMessage Tick() { return CMessage(MSG_SMOOTH_TICK, nullptr, true, ROUTE_LOCAL); }
    // Every message posted before has been handled once two ticks posted after it were dequeued.
    void Barrier() {
        node.PostMessage(Tick());
        node.PostMessage(Tick());
        WaitFor([&] { return node.QueuedCount() == 0; });
    }
    void SetSeconds(double s) {
        const auto micros = static_cast<int64_t>(1.7e15 + s * 1e6);
        clock.SetMonotonic(micros);
        clock.SetWall(micros);
    }
};

CMessage Video(double ts) { return ProcessingMedia(std::vector<uint8_t>(24, 7), ts, MEDIA_FORMAT_YUV420P, 4, 4); }
CMessage Audio(double ts, int bytes, int format) {
    std::vector<uint8_t> b(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return ProcessingMedia(b, ts, format);
}
}  // namespace

TEST(CSmoothFeeder, RegisteredAndNamed) {
    RegisterEncodingNodes();
    auto node = CNodeFactory::Create("smoother");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->GetName(), "Smoothing and sync adjust of raw feed");
}

TEST(CSmoothFeeder, AudioIsCutInto256SampleFramePieces) {
    struct Case {
        int format;
        int bytes;
        int rate;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {MEDIA_FORMAT_PCM_STEREO_44100, 4096, 44100, {1024, 1024, 1024, 1024}},
        {MEDIA_FORMAT_PCM_MONO_8000, 1500, 8000, {512, 512, 476}},
        {MEDIA_FORMAT_PCM_MONO_48000, 1, 48000, {1}},
    };
    for (const Case& c : cases) {
        FeederFixture f;
        const int channels = c.format >= MEDIA_FORMAT_PCM_STEREO_8000 ? 2 : 1;
        f.node.OnMessage(Audio(5.0, c.bytes, c.format));
        f.node.OnMessage(Audio(5.0, 0, c.format));  // empty blocks are dropped
        f.node.OnMessage(f.Tick());                 // sets the clock base only
        EXPECT_TRUE(f.capture.Items().empty());
        f.SetSeconds(100.0);  // far past every due time
        f.node.OnMessage(f.Tick());
        auto items = f.capture.Items();
        ASSERT_EQ(items.size(), c.sizes.size()) << c.bytes;
        int offset = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            const CMediaPacket* p = items[i].packet;
            EXPECT_EQ(p->size, c.sizes[i]);
            EXPECT_EQ(p->format, c.format);
            EXPECT_DOUBLE_EQ(p->timestamp, 5.0 + static_cast<double>(offset / (2 * channels)) / c.rate);
            EXPECT_DOUBLE_EQ(p->duration, static_cast<double>(c.sizes[i] / (2 * channels)) / c.rate);
            EXPECT_EQ(p->count, 1);
            EXPECT_EQ(p->width, 0);
            EXPECT_EQ(p->data[0], static_cast<uint8_t>(offset));
            offset += c.sizes[i];
        }
    }
}

TEST(CSmoothFeeder, StereoPieceTimesAndDurations) {
    FeederFixture f;
    f.node.OnMessage(Audio(1.0, 4096, MEDIA_FORMAT_PCM_STEREO_44100));
    f.node.OnMessage(f.Tick());
    f.SetSeconds(50.0);
    f.node.OnMessage(f.Tick());
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(items[i].packet->timestamp, 1.0 + 256.0 * i / 44100);
        EXPECT_DOUBLE_EQ(items[i].packet->duration, 256.0 / 44100);
    }
}

// A video feed every 40 ms whose timestamps follow the clock: nothing leaves until about 3 s
// of feed are queued, then each frame leaves 3.0 s after its timestamp.
TEST(CSmoothFeeder, HoldsVideoForThreeSeconds) {
    FeederFixture f;
    int firstRelease = -1;
    size_t seen = 0;
    for (int k = 0; k <= 150; ++k) {
        const double t = k * 0.04;
        f.SetSeconds(t);
        f.node.OnMessage(Video(t));
        f.node.OnMessage(f.Tick());
        auto items = f.capture.Items();
        for (; seen < items.size(); ++seen) {
            if (firstRelease < 0) firstRelease = k;
            // It leaves when the clock reaches its timestamp + 3 s, within one step.
            EXPECT_NEAR(items[seen].packet->timestamp + 3.0, t, 0.04 + 1e-6) << "frame at step " << k;
        }
    }
    EXPECT_GE(firstRelease, 74);
    EXPECT_LE(firstRelease, 76);
    EXPECT_GE(seen, 74u);
    EXPECT_LE(seen, 77u);
}

TEST(CSmoothFeeder, OverdueFrontIsReleasedAtOnceAndTheClockSetBack) {
    FeederFixture f;
    for (int i = 0; i <= 40; ++i) f.node.OnMessage(Video(i * 0.05));  // 0 .. 2.0
    f.node.OnMessage(f.Tick());                                       // base: the clock reads 2.0
    EXPECT_TRUE(f.capture.Items().empty());
    f.SetSeconds(10.0);  // clock 12.0: everything overdue by more than 1.8 s
    f.node.OnMessage(f.Tick());
    EXPECT_EQ(f.capture.Items().size(), 41u);
    // The clock was set back to the newest timestamp: a new frame waits its 3 s again.
    f.node.OnMessage(Video(2.5));
    f.node.OnMessage(Video(4.0));
    f.node.OnMessage(f.Tick());  // clock 2.0; 2.5 + 3 lies outside its window: re-based to read 4.0
    f.SetSeconds(10.0 + 1.4);
    f.node.OnMessage(f.Tick());  // clock 5.4: 2.5 + 3 = 5.5 not yet due
    EXPECT_EQ(f.capture.Items().size(), 41u);
    f.SetSeconds(10.0 + 1.6);
    f.node.OnMessage(f.Tick());  // clock 5.6
    EXPECT_EQ(f.capture.Items().size(), 42u);
}

TEST(CSmoothFeeder, AudioOffsetDelaysAudioAgainstVideo) {
    FeederFixture f;
    // All media are queued before "init" starts the clock thread, so the tick that sets the
    // clock base sees every one of them.
    for (int i = 0; i <= 20; ++i) {
        f.node.PostMessage(Video(i * 0.1));
        f.node.PostMessage(Audio(i * 0.1, 64, MEDIA_FORMAT_PCM_MONO_8000));
    }
    f.node.PostMessage(ProcessingText("init 0 0.2"));
    f.Barrier();  // clock base: the clock reads 2.0
    ASSERT_TRUE(f.node.ClockThreadRunning());
    ASSERT_TRUE(f.capture.Items().empty());
    // Step the clock by 10 ms and note when each item leaves.
    std::vector<double> videoOut(21, -1), audioOut(21, -1);
    size_t seen = 0;
    for (int step = 1; step <= 160; ++step) {
        const double t = step * 0.01;
        f.SetSeconds(t);
        f.Barrier();
        auto items = f.capture.Items();
        for (; seen < items.size(); ++seen) {
            const CMediaPacket* p = items[seen].packet;
            const int i = static_cast<int>(p->timestamp * 10 + 0.5);
            ((p->format & MEDIA_FORMAT_VIDEO_BIT) ? videoOut : audioOut)[i] = t;
        }
    }
    // Clock = 2.0 + t: video at ts leaves at t = ts + 1.0, audio 0.2 s later.
    for (int i = 0; i <= 3; ++i) {
        EXPECT_NEAR(videoOut[i], i * 0.1 + 1.0, 0.011) << i;
        EXPECT_NEAR(audioOut[i], i * 0.1 + 1.2, 0.011) << i;
    }
}

TEST(CSmoothFeeder, StopDoesNotStopTheReleases) {
    FeederFixture f;
    f.node.PostMessage(CMessage(MSG_START, nullptr, false, ROUTE_LOCAL));
    for (int i = 0; i <= 20; ++i) f.node.PostMessage(Video(i * 0.1));
    f.Barrier();
    f.node.PostMessage(CMessage(MSG_STOP, nullptr, false, ROUTE_LOCAL));
    f.Barrier();
    EXPECT_TRUE(f.node.ClockThreadRunning());
    EXPECT_TRUE(f.capture.Items().empty());
    f.SetSeconds(30.0);
    // No test ticks from here: only the clock thread's.
    EXPECT_EQ(f.capture.WaitItems(21).size(), 21u);
}

TEST(CSmoothFeeder, SetupMessageStartsTheClockAndInitRestartsIt) {
    FeederFixture f;
    EXPECT_FALSE(f.node.ClockThreadRunning());
    f.node.OnMessage(CMessage(MSG_SETUP_SMOOTHER, new SmootherSetup{1.0, 0.5}, true, ROUTE_LOCAL));
    EXPECT_TRUE(f.node.ClockThreadRunning());
    f.node.OnMessage(CMessage(MSG_SETUP_SMOOTHER, nullptr, true, ROUTE_LOCAL));
    EXPECT_TRUE(f.node.ClockThreadRunning());
    EXPECT_EQ(f.node.OnMessage(ProcessingText("init")), 0);
    EXPECT_EQ(f.node.OnMessage(ProcessingText("other")), 0);
    EXPECT_EQ(f.node.OnMessage(CMessage(MSG_TEXT, nullptr, true, ROUTE_LOCAL)), -1);
    EXPECT_TRUE(f.node.ClockThreadRunning());
}

TEST(CSmoothFeeder, NonMediaPacketsAreDropped) {
    FeederFixture f;
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(8), 0.0, 0x0042));
    f.node.OnMessage(CMessage(MSG_MEDIA, nullptr, true, ROUTE_LOCAL));
    f.node.OnMessage(f.Tick());
    f.SetSeconds(100.0);
    f.node.OnMessage(f.Tick());
    EXPECT_TRUE(f.capture.Items().empty());
}

TEST(CSmoothFeeder, ABusyWorkerGetsOneWaitingTickAtMost) {
    FeederFixture f;
    f.node.PostMessage(ProcessingText("init"));
    for (int i = 0; i <= 20; ++i) f.node.PostMessage(Video(i * 0.1));
    f.Barrier();
    f.capture.HoldPosts(true);
    f.SetSeconds(30.0);  // the next tick releases, and the worker waits in the gate
    ASSERT_TRUE(WaitFor([&] { return !f.capture.Items().empty() || f.node.QueuedCount() != 0; }));
    // Some 20 periods of the feeder's clock thread, each of which would queue a tick.
    const int64_t sleeps = f.clock.SleepCount();
    ASSERT_TRUE(WaitFor([&] { return f.clock.SleepCount() >= sleeps + 20; }));
    EXPECT_LE(f.node.QueuedCount(), 1);
    f.capture.HoldPosts(false);
    EXPECT_EQ(f.capture.WaitItems(21).size(), 21u);
}
