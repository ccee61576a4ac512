/*
 * Checks how media nodes pass frames between threads and who frees them. A source hands each frame
 * to its sinks, which queue it and serve it on their own threads; the frame is freed when the last
 * reference goes. The tests watch this through FramesFreed, a counter shared by all of them that
 * has to be zeroed before each. The semaphore and the PCM channel helpers are tested at the end,
 * without nodes.
 */
#include "liveencoder/media/CCountingSemaphore.h"
#include "liveencoder/media/CMediaFeeder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/media/CMediaSource.h"
#include "liveencoder/audio/PcmChannels.h"
#include "liveencoder/tests/MediaTestNodes.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A source with nothing of its own to produce: the tests call ForwardFrame from their own thread
// and never start this one's.
class TestSource : public CMediaSource {
public:
    // Stopped here and not left to the base class, because the thread runs this class's ThreadMain
    // and must end while the object is still whole.
    ~TestSource() override { StopNodeThread(); }
    bool IsDone() override { return false; }
    double GetProgress() override { return 0.0; }

protected:
    void ThreadMain() override {
        RunNodeLoop([](MediaNodeMessage&) {});
    }
};

class MediaNodeTest : public ::testing::Test {
protected:
    void SetUp() override { FramesFreed() = 0; }
};

// Sequence(3) is {0, 1, 2}. Frames are stamped with their index, so equality with it rules out a
// missing, doubled or misplaced frame.
std::vector<uint64_t> Sequence(uint64_t count) {
    std::vector<uint64_t> all(count);
    for (uint64_t i = 0; i < count; ++i) all[i] = i;
    return all;
}

}  // namespace

TEST_F(MediaNodeTest, FrameForwardedToThreeSinksIsFreedOnce) {
    RecordingSink sinks[3];
    TestSource source;
    for (auto& sink : sinks) {
        sink.StartNodeThread();
        ASSERT_TRUE(source.AddSink(&sink));
    }
    // ForwardFrame takes over the caller's reference, so nothing is released here; after
    // EnqueueFrame the tests below release theirs themselves.
    source.ForwardFrame(NewCountedFrame(7));
    for (auto& sink : sinks) ASSERT_TRUE(WaitFor([&] { return sink.Handled() == 1; }));
    ASSERT_TRUE(WaitFor([] { return FramesFreed() == 1; }));
    source.StopSinks();
    // Looked at again once the threads have ended: a second free would make it 2.
    EXPECT_EQ(FramesFreed(), 1);
    for (auto& sink : sinks) {
        EXPECT_EQ(sink.Timestamps(), std::vector<uint64_t>{7});
        EXPECT_FALSE(sink.IsNodeThreadRunning());
    }
}

TEST_F(MediaNodeTest, SinkSlotsFillWithoutGapsAndRefuseANinth) {
    RecordingSink sinks[9];
    TestSource source;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(source.AddSink(&sinks[i])) << i;
    EXPECT_TRUE(source.AddSink(&sinks[3]));  // present already: no second slot
    EXPECT_EQ(source.GetSinkCount(), 8);
    EXPECT_FALSE(source.AddSink(&sinks[8]));
    EXPECT_FALSE(source.AddSink(nullptr));

    source.RemoveAllSinks();
    EXPECT_EQ(source.GetSinkCount(), 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(source.AddSink(&sinks[i]));
    EXPECT_TRUE(source.AddSink(&sinks[0]));
    EXPECT_EQ(source.GetSinkCount(), 4);

    // The later sinks move down a slot: 0, 1, 2, 3 becomes 0, 2, 3, and the freed slot at the end
    // reads as null.
    source.RemoveSink(&sinks[1]);  // the second of four
    ASSERT_EQ(source.GetSinkCount(), 3);
    EXPECT_EQ(source.GetSink(0), &sinks[0]);
    EXPECT_EQ(source.GetSink(1), &sinks[2]);
    EXPECT_EQ(source.GetSink(2), &sinks[3]);
    EXPECT_EQ(source.GetSink(3), nullptr);
    source.RemoveSink(&sinks[8]);  // absent: nothing moves
    EXPECT_EQ(source.GetSinkCount(), 3);

    // The removed sink's thread runs too, so its zero counts below show that nothing was sent to
    // it, not that it was idle.
    for (int i = 0; i < 4; ++i) sinks[i].StartNodeThread();
    source.StartSinks();
    source.ForwardFrame(NewCountedFrame(1));
    for (int i : {0, 2, 3}) {
        ASSERT_TRUE(WaitFor([&] { return sinks[i].Handled() == 1; })) << i;
        // The start message was queued ahead of the frame, so it has been served by the time the
        // frame is handled.
        EXPECT_EQ(sinks[i].Starts(), 1);
    }
    source.StopSinks();
    EXPECT_EQ(sinks[1].Handled(), 0u);
    EXPECT_EQ(sinks[1].Starts(), 0);
    EXPECT_EQ(FramesFreed(), 1);
}

TEST_F(MediaNodeTest, FramesPassSourceNodeAndEightSinksOnceEachInOrder) {
    constexpr uint64_t kFrames = 100000;
    TestSource source;
    RelayNode relay;
    RecordingSink sinks[8];
    ASSERT_TRUE(source.AddSink(&relay));
    for (auto& sink : sinks) {
        ASSERT_TRUE(relay.AddSink(&sink));
        sink.StartNodeThread();
    }
    relay.StartNodeThread();
    for (uint64_t i = 0; i < kFrames; ++i) source.ForwardFrame(NewCountedFrame(i));

    // A frame is freed only after all eight sinks have let go of it, so this count also says that
    // every queue has drained.
    ASSERT_TRUE(WaitFor([&] { return FramesFreed() == static_cast<int>(kFrames); }, 120000));
    // The relay stops before the sinks it feeds, so it can't forward to a sink that has already
    // ended.
    relay.StopNodeThread();
    relay.StopSinks();
    const std::vector<uint64_t> expected = Sequence(kFrames);
    for (auto& sink : sinks) EXPECT_EQ(sink.Timestamps(), expected);
    EXPECT_EQ(FramesFreed(), static_cast<int>(kFrames));
}

TEST_F(MediaNodeTest, StopNodeThreadReleasesFramesQueuedBehindTheStop) {
    Gate gate;
    auto sink = std::make_unique<RecordingSink>(&gate);
    sink->StartNodeThread();
    TestSource source;
    ASSERT_TRUE(source.AddSink(sink.get()));
    for (uint64_t i = 0; i < 1000; ++i) source.ForwardFrame(NewCountedFrame(i));
    // The sink has taken the first frame and is held at the gate, which leaves exactly 999 in its
    // queue; the stop message makes it 1000.
    ASSERT_TRUE(WaitFor([&] { return sink->Blocked(); }));

    // StopNodeThread waits for the node's thread, which is held until the gate opens. Called from
    // this thread it would never return, as the gate is opened further down.
    std::thread stopper([&] { sink->StopNodeThread(); });
    // The stop message is queued behind 999 frames; 1000 more follow it.
    ASSERT_TRUE(WaitFor([&] { return sink->QueuedCount() == 1000; }));
    for (uint64_t i = 1000; i < 2000; ++i) source.ForwardFrame(NewCountedFrame(i));
    gate.Open();
    stopper.join();

    EXPECT_FALSE(sink->IsNodeThreadRunning());
    // Frames 0 to 999 were ahead of the stop and are handled; the 1000 behind it are dropped
    // unhandled but still released, hence 2000 freed.
    EXPECT_EQ(sink->Timestamps(), Sequence(1000));
    EXPECT_EQ(sink->QueuedCount(), 0u);
    EXPECT_EQ(FramesFreed(), 2000);
    sink->StopNodeThread();  // a second call finds no thread
}

TEST_F(MediaNodeTest, FrameEnqueuedAfterTheThreadEndedIsFreedWithTheSink) {
    auto sink = std::make_unique<RecordingSink>();
    sink->StartNodeThread();
    sink->StopNodeThread();
    CMediaFrame* frame = NewCountedFrame(5);
    // The queue takes its own reference: the count goes from 1 to 2, back to 1 with the release
    // below, and to 0 when the sink is destroyed.
    sink->EnqueueFrame(frame);
    ReleaseMediaFrame(frame);  // the producer's reference
    EXPECT_EQ(FramesFreed(), 0);
    EXPECT_EQ(sink->QueuedCount(), 1u);
    sink.reset();
    EXPECT_EQ(FramesFreed(), 1);
}

TEST_F(MediaNodeTest, OwnedMessageDataAndUnstartedQueuesAreFreed) {
    // A node that never ran still releases its queue: frames by reference, owned data freed.
    auto sink = std::make_unique<RecordingSink>();
    CMediaFrame* frame = NewCountedFrame(1);
    sink->EnqueueFrame(frame);
    sink->EnqueueFrame(nullptr);  // refused
    // The last argument hands the block over to the node, which must then free it even if no
    // thread ever reads the message.
    sink->PostMessage(MEDIA_MSG_ADD_RTP_DEST, 0, std::malloc(32), 32, true);
    // The frame and the message; the null frame took no place.
    EXPECT_EQ(sink->QueuedCount(), 2u);
    ReleaseMediaFrame(frame);
    sink.reset();
    EXPECT_EQ(FramesFreed(), 1);  // and LeakSanitizer sees the owned block freed
}

TEST_F(MediaNodeTest, MessagesPostedBeforeTheThreadStartsAreServed) {
    RecordingSink sink;
    sink.Start();
    CMediaFrame* frame = NewCountedFrame(3);
    sink.EnqueueFrame(frame);
    ReleaseMediaFrame(frame);
    sink.StartNodeThread();
    sink.StartNodeThread();  // running already: nothing
    ASSERT_TRUE(WaitFor([&] { return sink.Handled() == 1; }));
    // The start was posted before the frame, so a handled frame means it has been served; a second
    // thread or a repeated message would show here.
    EXPECT_EQ(sink.Starts(), 1);
    sink.StopNodeThread();
    // A second run serves new messages and no stale wake-ups.
    sink.StartNodeThread();
    sink.Start();
    // The sink counts over both runs: one start from the first, one from this.
    ASSERT_TRUE(WaitFor([&] { return sink.Starts() == 2; }));
    sink.StopNodeThread();
    EXPECT_EQ(FramesFreed(), 1);
}

TEST_F(MediaNodeTest, TypeNames) {
    RecordingSink sink;
    TestSource source;
    // Both names are those of the base classes: TestSource doesn't override GetTypeName.
    EXPECT_STREQ(sink.GetTypeName(), "CMediaSink");
    EXPECT_STREQ(source.GetTypeName(), "CMediaSource");
}

TEST(MediaFrameTest, ReferencesAndFreeCallback) {
    FramesFreed() = 0;
    CMediaFrame* frame = NewCountedFrame(9);
    EXPECT_EQ(frame->GetReferenceCount(), 1);
    frame->AddReference();
    // RemoveReference only counts and says whether that was the last one: 2 to 1 gives false, 1 to
    // 0 gives true. The data stay until DeleteMediaFrame.
    EXPECT_FALSE(frame->RemoveReference());
    EXPECT_TRUE(frame->RemoveReference());
    EXPECT_EQ(FramesFreed(), 0);
    frame->DeleteMediaFrame();
    EXPECT_EQ(FramesFreed(), 1);

    // Without a callback the data go to free(); LeakSanitizer checks that.
    auto* plain = new CMediaFrame(FRAME_TYPE_H264, std::malloc(100), 100, 1, 40000, 1000000, 2);
    EXPECT_EQ(plain->GetDataLength(), 100u);
    EXPECT_EQ(plain->GetPresentationTime(), 2u);
    ReleaseMediaFrame(plain);
    ReleaseMediaFrame(nullptr);
}

TEST(CountingSemaphoreTest, KeepsEveryPostWithoutAMaximum) {
    CCountingSemaphore semaphore;
    EXPECT_FALSE(semaphore.TryWait());
    // All posts come before the first wait, so a semaphore with a ceiling would lose some and the
    // count below would fall short.
    for (int i = 0; i < 100000; ++i) semaphore.Post();
    int taken = 0;
    while (semaphore.TryWait()) ++taken;
    EXPECT_EQ(taken, 100000);
}

TEST(PcmChannelsTest, InterleaveAndTakeFirstChannel) {
    const int16_t left[3] = {1, 2, 3};
    const int16_t right[3] = {-1, -2, -3};
    // A null pointer asks the function to allocate the buffer; the caller releases it with free(),
    // as at the end of this test.
    int16_t* stereo = nullptr;
    ASSERT_TRUE(InterleaveChannels(&stereo, 3, left, right));
    EXPECT_EQ(std::vector<int16_t>(stereo, stereo + 6), (std::vector<int16_t>{1, -1, 2, -2, 3, -3}));

    int16_t* doubled = nullptr;
    // The same input for both sides turns mono into stereo.
    ASSERT_TRUE(InterleaveChannels(&doubled, 3, left, left));
    EXPECT_EQ(std::vector<int16_t>(doubled, doubled + 6), (std::vector<int16_t>{1, 1, 2, 2, 3, 3}));

    int16_t own[3] = {};
    int16_t* mono = own;  // a given buffer is used, not replaced
    // The length counts samples per channel: 3 here, though the stereo buffer holds 6.
    ASSERT_TRUE(TakeFirstChannel(stereo, &mono, 3));
    EXPECT_EQ(mono, own);
    EXPECT_EQ(std::vector<int16_t>(own, own + 3), (std::vector<int16_t>{1, 2, 3}));
    std::free(stereo);
    std::free(doubled);
}
