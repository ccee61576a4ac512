/*
 * Feeds video and audio packets to CSendDataAggregator and checks what it sends each way. An audio
 * packet closes a unit with the queued pictures up to the first one past its end; without audio,
 * pictures spanning more than 5.5 s make a unit alone. Units gather into a batch until their time
 * passes the window, then leave downstream as one bundle, while a statistics report per unit goes
 * upstream. Posted messages are handled in order but not at once, so the tests wait for a marker
 * or a count before they look at the results.
 */
#include "kelstream/CSendDataAggregator.h"

#include "engine/control/CGraph.h"

#include "engine/core/MediaFormat.h"
#include "engine/core/MessagePayloads.h"
#include "kelstream/tests/KelTestNodes.h"
#include "testsupport/PrintCapture.h"

#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Event {
    char kind;  // 'v' video, 'a' audio
    double time;
    int size;
    double duration = 0.0;
    int count = 1;
};

// A merged video packet as expected in a unit: size is the sum of the frames' bytes, count their
// number and time the timestamp of the first.
struct Piece {
    int size;
    int count;
    double time;
};

struct Unit {
    std::vector<Piece> video;
    int audioSize = -1;  // -1: no audio packet in the unit
    double audioDuration = 0.0;
    int audioCount = 0;
};

// reports counts the units built and bundles the units that left, so 40 reports with no bundles
// mean that 40 units are still held.
struct Case {
    std::string name;
    const char* init;  // nullptr: the default window
    std::vector<Event> events;
    int reports;                  // statistics reports after the last event
    std::vector<size_t> bundles;  // units per bundle sent
    std::vector<Unit> units;      // every bundled unit in order (empty: not checked)
};

// Test names and logs show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each packet lasts as long as the step, so n of them cover n * step seconds without a gap. Steps
// of 0.125 and 0.5 are exact in binary, so 40 * 0.125 meets the 5.0 limit exactly.
std::vector<Event> AudioRun(int n, double step) {
    std::vector<Event> e;
    for (int i = 0; i < n; ++i) e.push_back({'a', i * step, 100, step, 4});
    return e;
}

// Dividing avoids the error that adding 0.1 again and again would pile up; frame 55 lies at
// exactly 5.5 s.
std::vector<Event> VideoRun(int n, int size) {
    std::vector<Event> e;
    for (int i = 0; i < n; ++i) e.push_back({'v', i / 10.0, size});
    return e;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back(
        {"forty audio units reach the window exactly and do not pass it", nullptr, AudioRun(40, 0.125), 40, {}, {}});
    {
        // 41 * 0.125 = 5.125 s is the first total above 5.0, and the unit that passes the window
        // still leaves with the batch.
        Unit u{{}, 100, 0.125, 4};
        cases.push_back({"the forty-first audio unit passes the window",
                         nullptr,
                         AudioRun(41, 0.125),
                         41,
                         {41},
                         std::vector<Unit>(41, u)});
    }
    cases.push_back({"init 2.5 sets the window", "init 2.5", AudioRun(6, 0.5), 6, {6}, {}});
    cases.push_back({"init alone sets 5.0", "init", AudioRun(11, 0.5), 11, {11}, {}});
    // A window of 1 would send batches of three units; one batch of 11 (5.5 s) shows that the
    // default 5.0 still holds.
    cases.push_back({"a word other than init changes nothing", "start 1", AudioRun(11, 0.5), 11, {11}, {}});
    cases.push_back({"video only: 5.5 s after the oldest frame is not enough", nullptr, VideoRun(56, 5000), 0, {}, {}});
    {
        // 57 frames of 5000 bytes: pieces of 12 frames (60000 bytes; a 13th would pass 63984).
        Unit u;
        // Four pieces take 48 of the 57 frames, starting at 0.0, 1.2, 2.4 and 3.6 s; the 9 left
        // make 45000 bytes from 4.8 s. The unit spans more than the window by itself, so it leaves
        // at once as a bundle of one.
        for (int i = 0; i < 4; ++i) u.video.push_back({60000, 12, i * 1.2});
        u.video.push_back({45000, 9, 4.8});
        cases.push_back({"video only: a frame more than 5.5 s after the oldest builds the unit",
                         nullptr,
                         VideoRun(57, 5000),
                         1,
                         {1},
                         {u}});
    }
    {
        // One report and no bundle: the unit is built, but it does not pass the 0.1 s window and
        // stays held. With a step back of 0.04 s, below, not even the unit is built.
        cases.push_back({"a frame 0.06 s back in time builds a unit at once",
                         "init 0.1",
                         {{'v', 1.0, 100}, {'v', 0.94, 100}},
                         1,
                         {},
                         {}});
        cases.push_back(
            {"a frame 0.04 s back in time waits", "init 0.1", {{'v', 1.0, 100}, {'v', 0.96, 100}}, 0, {}, {}});
    }
    {
        // The audio comes last in the events because it builds the unit from the pictures queued
        // by then. Its 1.0 s covers all three frames and passes the 0.1 s window, so the bundle
        // leaves at once. The third frame would make 90000 bytes, above 63984, and opens a new
        // piece.
        Unit u{{{60000, 2, 0.0}, {30000, 1, 0.2}}, 10, 1.0, 1};
        cases.push_back({"three 30000-byte frames make pieces of 60000 and 30000",
                         "init 0.1",
                         {{'v', 0.0, 30000}, {'v', 0.1, 30000}, {'v', 0.2, 30000}, {'a', 0.0, 10, 1.0}},
                         1,
                         {1},
                         {u}});
    }
    {
        // 2 * 31992 is 63984, so a piece may reach the limit itself; 31992 + 31993 below is one
        // too many.
        Unit exact{{{63984, 2, 0.0}}, 10, 1.0, 1};
        cases.push_back({"two frames filling 63984 bytes exactly share a piece",
                         "init 0.1",
                         {{'v', 0.0, 31992}, {'v', 0.1, 31992}, {'a', 0.0, 10, 1.0}},
                         1,
                         {1},
                         {exact}});
        Unit over{{{31992, 1, 0.0}, {31993, 1, 0.1}}, 10, 1.0, 1};
        cases.push_back({"one byte more splits them",
                         "init 0.1",
                         {{'v', 0.0, 31992}, {'v', 0.1, 31993}, {'a', 0.0, 10, 1.0}},
                         1,
                         {1},
                         {over}});
        // Its record would be longer than any reader takes: dropped, and the rest joins up.
        Unit big{{{200, 2, 0.0}}, 10, 1.0, 1};
        cases.push_back({"a frame above the limit is dropped",
                         "init 0.1",
                         {{'v', 0.0, 100}, {'v', 0.1, 70000}, {'v', 0.2, 100}, {'a', 0.0, 10, 1.0}},
                         1,
                         {1},
                         {big}});
    }
    {
        // The first audio ends at 0.15 s, so the frame at 0.2 s is the first past it and goes
        // along as the third. The frame at 0.3 s waits for the second audio. Each unit lasts 0.15
        // s, above the window of 0.1, so two bundles of one leave.
        Unit second{{{100, 1, 0.3}}, 10, 0.15, 1};
        cases.push_back({"video after the audio end closes the piece with itself; the rest waits for the next unit",
                         "init 0.1",
                         {{'v', 0.0, 100},
                          {'v', 0.1, 100},
                          {'v', 0.2, 100},
                          {'v', 0.3, 100},
                          {'a', 0.0, 30, 0.15},
                          {'a', 0.15, 10, 0.15}},
                         2,
                         {1, 1},
                         {Unit{{{300, 3, 0.0}}, 30, 0.15, 1}, second}});
    }
    return cases;
}

class AggregatorCase : public ::testing::TestWithParam<Case> {};

TEST_P(AggregatorCase, Run) {
    const Case& c = GetParam();
    // Both nodes are declared before agg, so they are destroyed after it and outlive the pointers
    // it was given.
    CaptureNode up, down;
    CSendDataAggregator agg;
    agg.id = 7;
    agg.AddInput(&up);
    agg.AddOutput(&down);
    if (c.init) agg.PostText(c.init);
    for (size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        int format = e.kind == 'v' ? MEDIA_FORMAT_THEORA : MEDIA_FORMAT_VORBIS;
        CMediaPacket* p = MakePacket(format, e.time, e.size, e.count, e.duration, static_cast<int>(i), 176, 144 + i);
        agg.PostMessage(CMessage(e.kind == 'v' ? MSG_VIDEO_PACKET : MSG_AUDIO_PACKET, p, true, ROUTE_LOCAL));
        if (i % 64 == 63) {
            ASSERT_TRUE(Drain(agg));
        }
    }
    // A marker that passes through tells when every event has been handled.
    agg.PostMessage(CMessage(MSG_SDP_TEXT, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(down.WaitFor(MSG_SDP_TEXT, 1));
    // The reports went to up before the marker left; one more message through up flushes them.
    up.PostMessage(CMessage(MSG_ECHO, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(up.WaitFor(MSG_ECHO, 1));

    auto stats = up.Messages(MSG_STATISTICS);
    ASSERT_EQ(stats.size(), static_cast<size_t>(c.reports));
    for (size_t i = 0; i < stats.size(); ++i) {
        const auto* s = static_cast<const StatisticsRecord*>(stats[i].data);
        EXPECT_EQ(s->nodeId, 7);
        // Reports are numbered from 1 without gaps, so a lost, doubled or reordered one fails
        // here.
        EXPECT_EQ(s->sequence, static_cast<int>(i + 1));
        EXPECT_EQ(stats[i].route, ROUTE_UPSTREAM);
    }
    auto bundles = down.Messages(MSG_PACKET_BUNDLE);
    ASSERT_EQ(bundles.size(), c.bundles.size());
    std::vector<const CPacketLists*> units;
    for (size_t b = 0; b < bundles.size(); ++b) {
        const auto* bundle = static_cast<const CMessageBundle*>(bundles[b].data);
        EXPECT_EQ(bundle->size(), c.bundles[b]) << "bundle " << b;
        for (const CMessage& m : *bundle) {
            EXPECT_EQ(m.type, MSG_PACKET_LISTS);
            units.push_back(static_cast<const CPacketLists*>(m.data));
        }
    }
    if (c.units.empty()) return;
    // The sizes are asserted, not just expected, because the loops below index c.units and
    // want.video by them.
    ASSERT_EQ(units.size(), c.units.size());
    for (size_t u = 0; u < units.size(); ++u) {
        const Unit& want = c.units[u];
        const CPacketLists& got = *units[u];
        ASSERT_EQ(got.first.size(), want.video.size()) << "unit " << u;
        size_t k = 0;
        for (const CMediaPacket* p : got.first) {
            EXPECT_EQ(p->size, want.video[k].size) << "unit " << u << " piece " << k;
            EXPECT_EQ(p->count, want.video[k].count) << "unit " << u << " piece " << k;
            // Expected times such as 3 * 1.2 and sent ones such as 36 / 10.0 can differ in the
            // last bits, which this comparison allows.
            EXPECT_DOUBLE_EQ(p->timestamp, want.video[k].time) << "unit " << u << " piece " << k;
            EXPECT_EQ(p->format, MEDIA_FORMAT_THEORA);
            EXPECT_EQ(p->duration, 0.0);
            ++k;
        }
        if (want.audioSize < 0) {
            EXPECT_TRUE(got.second.empty());
        } else {
            ASSERT_EQ(got.second.size(), 1u) << "unit " << u;
            const CMediaPacket* a = got.second.front();
            EXPECT_EQ(a->size, want.audioSize) << "unit " << u;
            EXPECT_NEAR(a->duration, want.audioDuration, 1e-9) << "unit " << u;
            EXPECT_EQ(a->count, want.audioCount) << "unit " << u;
            EXPECT_EQ(a->format, MEDIA_FORMAT_VORBIS);
            // The audio events were made with 176 by 144 + i as well; 0 shows that the merged
            // audio packet does not keep a picture size.
            EXPECT_EQ(a->width, 0);
            EXPECT_EQ(a->height, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AggregatorCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // gtest takes only letters, digits and underscores in these names, so
                             // the sentence in name cannot serve and the index is used.
                             return "case" + std::to_string(info.index);
                         });

// Payload bytes, the statistics byte counts and the width/height of the last frame of a piece.
TEST(Aggregator, MergedPayloadsAndStatisticsBytes) {
    CaptureNode up, down;
    CSendDataAggregator agg;
    agg.AddInput(&up);
    agg.AddOutput(&down);
    // With a window of 0.1 s each 0.5 s audio unit leaves in a bundle of its own, so two bundles
    // are due.
    agg.PostText("init 0.1");
    agg.PostMessage(CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_H264, 0.0, 3, 1, 0, 10, 100, 50), true, 0));
    agg.PostMessage(CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_H264, 0.1, 2, 1, 0, 20, 120, 60), true, 0));
    agg.PostMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 0.0, 2, 1, 0.5, 30), true, 0));
    agg.PostMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 0.5, 1, 1, 0.5, 40), true, 0));
    ASSERT_TRUE(up.WaitFor(MSG_STATISTICS, 2));
    ASSERT_TRUE(down.WaitFor(MSG_PACKET_BUNDLE, 2));
    auto stats = up.Messages(MSG_STATISTICS);
    const auto* s1 = static_cast<const StatisticsRecord*>(stats[0].data);
    EXPECT_EQ(s1->audioBytes, 2);
    // 3 + 2 bytes: both frames lie before the audio's end at 0.5 s and go into the first unit,
    // which leaves the second one with audio only.
    EXPECT_EQ(s1->videoBytes, 5);
    const auto* s2 = static_cast<const StatisticsRecord*>(stats[1].data);
    EXPECT_EQ(s2->sequence, 2);
    EXPECT_EQ(s2->audioBytes, 1);
    EXPECT_EQ(s2->videoBytes, 0);

    auto bundles = down.Messages(MSG_PACKET_BUNDLE);
    const auto* unit =
        static_cast<const CPacketLists*>(static_cast<const CMessageBundle*>(bundles[0].data)->front().data);
    const CMediaPacket* v = unit->first.front();
    EXPECT_EQ(std::vector<uint8_t>(v->data, v->data + 5), (std::vector<uint8_t>{10, 11, 12, 20, 21}));
    EXPECT_EQ(v->width, 120);
    EXPECT_EQ(v->height, 60);
    EXPECT_EQ(v->format, MEDIA_FORMAT_H264);
    const CMediaPacket* a = unit->second.front();
    EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + 2), (std::vector<uint8_t>{30, 31}));
}

// At an orderly shutdown the queued packets and the unfinished batch go on as a last batch:
// the audio with the pictures it covers, then the pictures after it in a unit of their own.
TEST(Aggregator, FlushSendsTheHeldUnitsAsALastBatch) {
    CaptureNode down;
    CSendDataAggregator agg;
    agg.AddOutput(&down);
    agg.OnMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 0.0, 4, 1, 0.5, 1), true, 0));
    // The pictures run from 0.0 to 1.4 s, past the end of the second sound at 1.0 s, so that some
    // are left for the flush.
    for (int i = 0; i < 15; ++i)
        agg.OnMessage(CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_THEORA, 0.1 * i, 10, 1, 0, i), true, 0));
    agg.OnMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 0.5, 4, 1, 0.5, 2), true, 0));
    EXPECT_EQ(down.Count(MSG_PACKET_BUNDLE), 0u);  // a batch of 1 s is far from its 5 s window
    agg.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(down.WaitFor(MSG_PACKET_BUNDLE, 1));
    const auto bundles = down.Messages(MSG_PACKET_BUNDLE);
    ASSERT_EQ(bundles.size(), 1u);
    const auto* bundle = static_cast<const CMessageBundle*>(bundles[0].data);
    std::vector<std::pair<size_t, size_t>> units;  // pictures, sound packets
    int pictures = 0;
    for (const CMessage& m : *bundle) {
        const auto* u = static_cast<const CPacketLists*>(m.data);
        // first.size() counts merged pieces, not pictures: 12 pictures of 10 bytes fit one piece
        // and show as 1. Adding up count checks that none is lost: 12 + 3 = 15.
        units.emplace_back(u->first.size(), u->second.size());
        for (const CMediaPacket* p : u->first) pictures += p->count;
    }
    // The first sound alone; the second with the pictures up to the first past its end (1.0 s),
    // 0.0 to 1.1 s; the pictures left over, 1.2 to 1.4 s, in a unit of their own.
    EXPECT_EQ(units, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {1, 0}}));
    EXPECT_EQ(pictures, 15);
    // Nothing is held any more: a second flush sends nothing.
    agg.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
    // The new sound makes exactly one more bundle, so a total of 2 proves that the flush before it
    // sent none; an empty bundle would make 3.
    agg.OnMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 1.0, 4, 1, 0.5, 3), true, 0));
    agg.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(down.WaitFor(MSG_PACKET_BUNDLE, 2));
    EXPECT_EQ(down.Count(MSG_PACKET_BUNDLE), 2u);
}

TEST(Aggregator, PassesHeadersAndSdpOnAndRefusesOtherTypes) {
    CaptureNode down;
    CSendDataAggregator agg;
    agg.AddOutput(&down);
    CMediaPacket* header = MakePacket(MEDIA_FORMAT_THEORA, 0, 8);
    agg.PostMessage(CMessage(MSG_VIDEO_HEADER, header, true, ROUTE_LOCAL));
    agg.PostMessage(CMessage(MSG_AUDIO_HEADER, nullptr, false, ROUTE_LOCAL));
    char* sdp = new char[4]{'v', '=', '0', 0};
    agg.PostMessage(CMessage(MSG_SDP_TEXT, sdp, true, ROUTE_LOCAL));
    ASSERT_TRUE(down.WaitFor(MSG_SDP_TEXT, 1));
    ASSERT_EQ(down.Count(MSG_VIDEO_HEADER), 1u);
    EXPECT_EQ(down.Messages(MSG_VIDEO_HEADER)[0].data, header);  // the same packet, unchanged
    EXPECT_EQ(down.Count(MSG_AUDIO_HEADER), 1u);
    EXPECT_EQ(down.Messages(MSG_SDP_TEXT)[0].data, sdp);

    CSendDataAggregator idle;
    // 1 refuses the message and 0 takes it; MSG_TEXT is taken even with null data.
    EXPECT_EQ(idle.OnMessage(CMessage(MSG_START, nullptr, false, ROUTE_LOCAL)), 1);
    EXPECT_EQ(idle.OnMessage(CMessage(MSG_TEXT, nullptr, false, ROUTE_LOCAL)), 0);
}

// A window that could never close (or closes on every unit) is refused with a line; the one in
// force stays.
TEST(Aggregator, WindowOutsideItsRangeIsRefused) {
    // window is the value expected in force afterwards. Both ends of the range belong to it: 0.1
    // and 3600 are taken, 0.05 and 3601 refused. nan needs its own entry, since an ordering
    // comparison with it is false and a plain test for too small or too large lets it pass.
    struct Case {
        const char* line;
        bool taken;
        double window;
    } cases[] = {{"init nan", false, 2.0}, {"init inf", false, 2.0},    {"init 1e30", false, 2.0},
                 {"init -1", false, 2.0},  {"init 0.05", false, 2.0},   {"init 3601", false, 2.0},
                 {"init 0.1", true, 0.1},  {"init 3600", true, 3600.0}, {"init", true, 5.0}};
    for (const Case& c : cases) {
        PrintCapture print;
        CaptureNode down;
        CSendDataAggregator agg;
        agg.AddOutput(&down);
        // Sets 2 first, so that a refused line which fell back to the default would show 5.0
        // instead of 2.0.
        agg.PostText("init 2");
        agg.PostText(c.line);
        agg.PostMessage(CMessage(MSG_SDP_TEXT, nullptr, false, ROUTE_LOCAL));
        ASSERT_TRUE(down.WaitFor(MSG_SDP_TEXT, 1));
        EXPECT_NEAR(agg.Window(), c.window, 1e-6) << c.line;
        if (c.taken) {
            EXPECT_EQ(print.Count("refused"), 0) << c.line;
        } else {
            ASSERT_TRUE(print.WaitFor("must be 0.1 to 3600 s")) << c.line;
            EXPECT_EQ(print.Count("Send data aggregator: window"), 1) << print.All();
        }
    }
    // With the refused window the batches still close at the old one.
    CaptureNode down;
    CSendDataAggregator agg;
    agg.AddOutput(&down);
    agg.PostText("init 1");
    agg.PostText("init nan");
    // Units of 0.6 s: the second brings the batch to 1.2 s, above 1, and closes it. With NaN in
    // force, a test of the form time > window would never hold and the wait would run out.
    for (int i = 0; i < 3; ++i)
        agg.PostMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, i * 0.6, 10, 1, 0.6), true, 0));
    ASSERT_TRUE(down.WaitFor(MSG_PACKET_BUNDLE, 1));
}

TEST(Aggregator, PacketsTooLargeForOneRecordAreDroppedAndCounted) {
    PrintCapture print;
    CaptureNode down;
    CSendDataAggregator agg;
    agg.AddOutput(&down);
    agg.PostText("init 0.1");
    agg.PostMessage(CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_THEORA, 0.0, 63985), true, 0));
    agg.PostMessage(CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_THEORA, 0.1, 63984), true, 0));
    // The dropped audio must build no unit. If it did, it would take the queued picture with it,
    // and the unit with the 10-byte sound would hold no video.
    agg.PostMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 0.0, 70000, 1, 1.0), true, 0));
    agg.PostMessage(CMessage(MSG_AUDIO_PACKET, MakePacket(MEDIA_FORMAT_VORBIS, 0.0, 10, 1, 1.0), true, 0));
    ASSERT_TRUE(down.WaitFor(MSG_PACKET_BUNDLE, 1));
    EXPECT_EQ(agg.DroppedPackets(), 2);
    ASSERT_TRUE(print.WaitFor("audio packet of 70000 bytes dropped")) << print.All();
    ASSERT_TRUE(print.WaitFor("video packet of 63985 bytes dropped")) << print.All();
    // The waits above show that a line came; the counts make sure that each drop is reported once.
    EXPECT_EQ(print.Count("packet of 63985 bytes dropped"), 1) << print.All();
    EXPECT_EQ(print.Count("audio packet of 70000 bytes dropped"), 1) << print.All();
    const auto* bundle = static_cast<const CMessageBundle*>(down.Messages(MSG_PACKET_BUNDLE)[0].data);
    const auto* unit = static_cast<const CPacketLists*>(bundle->front().data);
    ASSERT_EQ(unit->first.size(), 1u);
    EXPECT_EQ(unit->first.front()->size, 63984);  // the largest payload a record holds
    ASSERT_EQ(unit->second.size(), 1u);
    EXPECT_EQ(unit->second.front()->size, 10);
}

}  // namespace
