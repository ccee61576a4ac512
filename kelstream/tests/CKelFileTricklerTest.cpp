#include "kelstream/CKelFileTrickler.h"

#include "engine/core/CMediaPacket.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "KelFixtures.h"
#include "testsupport/CaptureNode.h"
#include "testsupport/ManualClock.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/TempDir.h"

#include <sys/stat.h>

using namespace kelfix;

namespace {

struct Seen {
    int type;
    bool hasPacket;
    std::vector<uint8_t> payload;
    double time, duration;
    int format, count;
};

// Keeps what each message carried, as it arrived.
Seen SeenOf(const CMessage& msg) {
    Seen s{msg.type, msg.data != nullptr, {}, 0, 0, 0, 0};
    if (auto* p = static_cast<CMediaPacket*>(msg.data)) {
        s.payload.assign(p->data, p->data + p->size);
        s.time = p->timestamp;
        s.duration = p->duration;
        s.format = p->format;
        s.count = p->count;
    }
    return s;
}

class Capture : public BasicCaptureNode<Seen> {
public:
    // Stopped here, the most derived class, before any part of it is torn down.
    ~Capture() override { StopWorker(); }
    Capture() : BasicCaptureNode<Seen>(&SeenOf) {}
};

std::vector<Seen> MediaOnly(const std::vector<Seen>& all) {
    std::vector<Seen> out;
    for (const Seen& s : all)
        if (s.type == MSG_VIDEO_PACKET || s.type == MSG_AUDIO_PACKET) out.push_back(s);
    return out;
}

class TricklerTest : public ::testing::Test {
protected:
    ManualClock clock{ManualClockOptions::WallOnly()};
    // Returns once the node has handled two polls of its clock thread posted after now and the
    // capture has taken what they sent: what was not sent by then was not due. The clock thread
    // posts a poll before each of its sleeps, and the node handles its queue in order.
    void PollsPassed(CKelFileTrickler& node, Capture& cap) {
        const int64_t sleeps = clock.SleepCount();
        ASSERT_TRUE(WaitFor([&] { return clock.SleepCount() >= sleeps + 3; }));
        ASSERT_TRUE(WaitFor([&] { return node.QueuedCount() == 0 && cap.QueuedCount() == 0; }));
    }
};

// A file as the file writer stores it: header, both configurations, then media at 1.0 s on.
std::string WriterStyleFile(uint16_t sampleRate = 8000, uint16_t channels = 1) {
    Bytes f = Header20(0x3000, 176, 144, 0x0A01, channels, sampleRate);
    f.raw(Record20(0x90, 0x50, 0, 0, {0xAA, 0xBB}).b);
    f.raw(Record20(0xA0, 0x10, 0, 0, {0xCC}).b);
    f.raw(Record20(0x10, 0x40, 1, 1000, {1}, 0x0A01).b);
    f.raw(Record20(0x20, 0x10, 2, 1000, {2}).b);
    f.raw(Record20(0x10, 0x40, 1, 1100, {3}, 0x0A01).b);
    f.raw(Record20(0x10, 0x40, 1, 1300, {4}, 0x0A01).b);
    return WriteTemp("trickle.kel", f.b);
}

}  // namespace

TEST_F(TricklerTest, HeadersFirstThenMediaAtTheirOffsets) {
    Capture cap;
    {
        CKelFileTrickler node;
        node.AddOutput(&cap);
        EXPECT_STREQ(node.GetName(), "Kel file reader node (passthrough)");
        std::string line = "init " + WriterStyleFile();
        ASSERT_EQ(node.PostText(line.c_str()), 0);
        node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);

        // Two configuration records, each answered by both header messages, then the first two
        // media records (the first timed record is due at once, the audio at the same time).
        ASSERT_TRUE(cap.WaitForCount(6));
        PollsPassed(node, cap);
        std::vector<Seen> seen = cap.Items();
        ASSERT_EQ(seen.size(), 6u) << "records after 1.0 s must wait for the clock";
        EXPECT_EQ(seen[0].type, MSG_VIDEO_HEADER);
        EXPECT_EQ(seen[0].payload, (std::vector<uint8_t>{0xAA, 0xBB}));
        EXPECT_EQ(seen[0].format, MEDIA_FORMAT_THEORA);
        EXPECT_EQ(seen[1].type, MSG_AUDIO_HEADER);
        EXPECT_FALSE(seen[1].hasPacket);
        EXPECT_EQ(seen[2].type, MSG_VIDEO_HEADER);
        EXPECT_EQ(seen[3].type, MSG_AUDIO_HEADER);
        EXPECT_EQ(seen[3].payload, (std::vector<uint8_t>{0xCC}));
        EXPECT_EQ(seen[3].format, MEDIA_FORMAT_VORBIS);
        EXPECT_EQ(seen[4].type, MSG_VIDEO_PACKET);
        EXPECT_EQ(seen[4].format, MEDIA_FORMAT_THEORA);  // whatever the codec id (here H.264)
        EXPECT_DOUBLE_EQ(seen[4].time, 1.0);
        EXPECT_DOUBLE_EQ(seen[4].duration, 25.0);
        EXPECT_EQ(seen[4].payload, (std::vector<uint8_t>{1}));
        EXPECT_EQ(seen[5].type, MSG_AUDIO_PACKET);
        EXPECT_DOUBLE_EQ(seen[5].duration, 3.0);
        EXPECT_EQ(seen[5].count, 2);

        clock.Advance(99'000);  // 99 ms: the 1.1 s record is not yet due
        PollsPassed(node, cap);
        EXPECT_EQ(cap.Items().size(), 6u);
        clock.Advance(1'000);
        ASSERT_TRUE(cap.WaitForCount(7));
        EXPECT_DOUBLE_EQ(cap.Items()[6].time, 1.1);
        clock.Advance(200'000);
        ASSERT_TRUE(cap.WaitForCount(8));
        EXPECT_DOUBLE_EQ(cap.Items()[7].time, 1.3);

        // End of file: the next pass starts again from the first record after the header with a
        // new clock base, so the configuration comes again and then the first media record.
        ASSERT_TRUE(cap.WaitForCount(14));
        std::vector<Seen> again = cap.Items();
        EXPECT_EQ(again[8].type, MSG_VIDEO_HEADER);
        EXPECT_EQ(again[12].type, MSG_VIDEO_PACKET);
        EXPECT_DOUBLE_EQ(again[12].time, 1.0);
    }
}

TEST_F(TricklerTest, AudioDurationsByRate) {
    struct Case {
        uint16_t rate, channels;
        double duration;
    } cases[] = {{8000, 1, 3.0}, {22050, 2, 0.35}, {16000, 1, 1.7}, {44100, 2, 0.85}};
    for (const Case& c : cases) {
        Capture cap;
        CKelFileTrickler node;
        node.AddOutput(&cap);
        std::string line = "init " + WriterStyleFile(c.rate, c.channels);
        node.PostText(line.c_str());
        node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
        ASSERT_TRUE(cap.WaitForCount(6));
        std::vector<Seen> media = MediaOnly(cap.Items());
        ASSERT_GE(media.size(), 2u);
        EXPECT_NEAR(media[1].duration, c.duration, 1e-9) << c.rate;
    }
}

TEST_F(TricklerTest, StopThenStartReplaysFromTheStartWithoutAStaleBuffer) {
    Capture cap;
    CKelFileTrickler node;
    node.AddOutput(&cap);
    std::string line = "init " + WriterStyleFile();
    node.PostText(line.c_str());
    node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(cap.WaitForCount(6));
    node.Post(MSG_STOP, nullptr, false, ROUTE_LOCAL);
    node.Post(MSG_POLL, nullptr, false, ROUTE_LOCAL);  // a poll after the stop closes the reader
    // The stop has ended the clock thread: the stop is handled once the poll behind it was taken.
    ASSERT_TRUE(WaitFor([&] { return node.QueuedCount() == 0 && cap.QueuedCount() == 0; }));
    size_t before = cap.Items().size();
    clock.Advance(10'000'000);  // much later
    node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(cap.WaitForCount(before + 6));
    std::vector<Seen> seen = cap.Items();
    // The new start re-bases the clock: headers again, then the first record, and no flood of
    // overdue records.
    EXPECT_EQ(seen[before].type, MSG_VIDEO_HEADER);
    EXPECT_EQ(seen[before + 4].type, MSG_VIDEO_PACKET);
    EXPECT_DOUBLE_EQ(seen[before + 4].time, 1.0);
    PollsPassed(node, cap);
    EXPECT_EQ(cap.Items().size(), before + 6);
}

TEST_F(TricklerTest, UndecodableRecordIsSkipped) {
    Bytes f = Header20(0x1000, 176, 144, 0x0A01, 1, 8000);
    f.raw(Record20(0x10, 0x50, 1, 500, {1}).b);
    f.raw(Header20(0x1000, 176, 144, 0x0A01, 1, 8000).b);  // recorded with "oldheader" chunks
    f.raw(Record20(0x10, 0x50, 1, 500, {2}).b);
    Capture cap;
    CKelFileTrickler node;
    node.AddOutput(&cap);
    std::string line = "init " + WriteTemp("skip.kel", f.b);
    node.PostText(line.c_str());
    node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(cap.WaitForCount(2));
    std::vector<Seen> seen = cap.Items();
    EXPECT_EQ(seen[0].payload, (std::vector<uint8_t>{1}));
    EXPECT_EQ(seen[1].payload, (std::vector<uint8_t>{2}));
}

// An "init" with a path too long is refused before anything is reset: the file in hand goes on.
TEST_F(TricklerTest, RefusedInitKeepsTheFileBeingRead) {
    Capture cap;
    {
        CKelFileTrickler node;
        node.AddOutput(&cap);
        std::string line = "init " + WriterStyleFile();
        ASSERT_EQ(node.PostText(line.c_str()), 0);
        node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
        ASSERT_TRUE(cap.WaitForCount(6));
        PollsPassed(node, cap);
        PrintCapture printed;
        std::string longPath = "init " + std::string(256, 'p');
        node.PostText(longPath.c_str());
        EXPECT_TRUE(printed.WaitFor("refused: the path is longer than 255 bytes"));
        clock.Advance(100'000);
        ASSERT_TRUE(cap.WaitForCount(7));
        EXPECT_DOUBLE_EQ(cap.Items()[6].time, 1.1);
    }
}

TEST_F(TricklerTest, TextCommands) {
    CKelFileTrickler node;
    struct Case {
        const char* text;
        int result;
    } cases[] = {{"init x.kel", 0}, {"other words", 0}, {"initx y", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(node.OnMessage(CMessage(MSG_TEXT, const_cast<char*>(c.text), false, 0)), c.result) << c.text;
    EXPECT_EQ(node.OnMessage(CMessage(MSG_TEXT, nullptr, false, 0)), -1);
    std::string longPath = "init " + std::string(256, 'p');
    EXPECT_EQ(node.OnMessage(CMessage(MSG_TEXT, longPath.data(), false, 0)), -1);
    // No file: the ticks do nothing and nothing is sent; an empty path makes each step -1.
    EXPECT_EQ(node.OnMessage(CMessage(MSG_TEXT, const_cast<char*>("init "), false, 0)), 0);
    node.OnMessage(CMessage(MSG_START, nullptr, false, 0));
    EXPECT_EQ(node.TrickleStep(), -1);
    node.OnMessage(CMessage(MSG_STOP, nullptr, false, 0));
}

TEST_F(TricklerTest, MissingFileIsRetriedAndNothingSent) {
    Capture cap;
    CKelFileTrickler node;
    node.AddOutput(&cap);
    std::string path = testing::TempDir() + "orv-" + std::to_string(getpid()) + "-appears-later.kel";
    std::remove(path.c_str());
    std::string line = "init " + path;
    node.PostText(line.c_str());
    node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    PollsPassed(node, cap);
    EXPECT_TRUE(cap.Items().empty());
    Bytes f = Header20(0x1000, 176, 144, 0x0A01, 1, 8000);
    f.raw(Record20(0x10, 0x50, 1, 500, {7}).b);
    WriteTemp("appears-later.kel", f.b);
    ASSERT_TRUE(cap.WaitForCount(1));
    EXPECT_EQ(cap.Items()[0].payload, (std::vector<uint8_t>{7}));
}

// Older recordings store an encoder's first time (-0.007 s) as 4294967290 ms. Taken as 0 the file
// plays in real time instead of sending everything after it at once.
TEST_F(TricklerTest, WrappedNegativeTimeIsTakenAsZero) {
    Bytes f = Header20(0x3000, 176, 144, 0x0A01, 1, 8000);
    f.raw(Record20(0x20, 0x10, 2, 4294967290u, {1}).b);
    f.raw(Record20(0x10, 0x50, 1, 100, {2}, 0x0A01).b);
    f.raw(Record20(0x20, 0x10, 2, 200, {3}).b);
    f.raw(Record20(0x10, 0x50, 1, 300, {4}, 0x0A01).b);
    Capture cap;
    CKelFileTrickler node;
    node.AddOutput(&cap);
    std::string line = "init " + WriteTemp("wrapped.kel", f.b);
    node.PostText(line.c_str());
    node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(cap.WaitForCount(2));
    PollsPassed(node, cap);
    std::vector<Seen> media = MediaOnly(cap.Items());
    ASSERT_EQ(media.size(), 2u) << "the 200 ms record must wait for the clock";
    EXPECT_DOUBLE_EQ(media[0].time, 0.0);
    EXPECT_DOUBLE_EQ(media[1].time, 0.1);
    clock.Advance(100'000);
    ASSERT_TRUE(cap.WaitForCount(3));
    PollsPassed(node, cap);
    media = MediaOnly(cap.Items());
    ASSERT_EQ(media.size(), 3u);
    EXPECT_DOUBLE_EQ(media[2].time, 0.2);
}

// A time far past the one before (a damaged record) would stall playback for weeks: it is
// reported once and the clock re-based on it, and the same for the way back.
TEST_F(TricklerTest, TimeJumpIsReportedAndPlaysOn) {
    PrintCapture print;
    Bytes f = Header20(0x1000, 176, 144, 0x0A01, 1, 8000);
    f.raw(Record20(0x10, 0x50, 1, 1000, {1}, 0x0A01).b);
    f.raw(Record20(0x10, 0x50, 1, 1100, {2}, 0x0A01).b);
    f.raw(Record20(0x10, 0x50, 1, 0x7FFFFFFFu, {3}, 0x0A01).b);
    f.raw(Record20(0x10, 0x50, 1, 1200, {4}, 0x0A01).b);
    f.raw(Record20(0x10, 0x50, 1, 1300, {5}, 0x0A01).b);
    Capture cap;
    CKelFileTrickler node;
    node.AddOutput(&cap);
    std::string line = "init " + WriteTemp("jump.kel", f.b);
    node.PostText(line.c_str());
    node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(cap.WaitForCount(1));
    clock.Advance(100'000);
    ASSERT_TRUE(cap.WaitForCount(4)) << "the jump and the way back are played at once";
    PollsPassed(node, cap);
    std::vector<Seen> seen = cap.Items();
    ASSERT_EQ(seen.size(), 4u) << "the record after the way back keeps its 100 ms";
    EXPECT_EQ(seen[2].payload, (std::vector<uint8_t>{3}));
    EXPECT_EQ(seen[3].payload, (std::vector<uint8_t>{4}));
    clock.Advance(100'000);
    ASSERT_TRUE(cap.WaitForCount(5));
    EXPECT_EQ(cap.Items()[4].payload, (std::vector<uint8_t>{5}));
    ASSERT_TRUE(print.WaitFor("record time jumps from 1100 ms to 2147483647 ms"));
    EXPECT_EQ(print.Count("jumps"), 1) << print.All();
}

// A FIFO (or any name that is not a regular file) is refused at once with its reason; the
// worker never waits in the open, so the node shuts down.
TEST_F(TricklerTest, NamesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir.File("folder"));
    struct Case {
        std::string name;
        const char* reason;
    } cases[] = {{dir.File("fifo"), "it is not a regular file"},
                 {dir.File("folder"), "it is a folder"},
                 {dir.File("missing.kel"), "No such file or directory"}};
    for (const Case& c : cases) {
        PrintCapture print;
        {
            Capture cap;
            CKelFileTrickler node;
            node.AddOutput(&cap);
            std::string line = "init " + c.name;
            node.PostText(line.c_str());
            node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
            const std::string want = "Kel file reader: cannot play " + c.name + ": " + c.reason;
            ASSERT_TRUE(print.WaitFor(want)) << print.All();
            PollsPassed(node, cap);  // further ticks say nothing more
            EXPECT_EQ(print.Count("cannot play"), 1) << print.All();
            EXPECT_TRUE(cap.Items().empty());
        }
    }
}
