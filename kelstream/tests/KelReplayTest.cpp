// A Kel file recorded by the real writer path (agg -> kel -> fwri) plays back through the
// "kelfile" source into the same path again: the second recording holds the same media payloads
// in the same order, configuration records first, and packets leave at their recorded offsets.
#include "engine/core/CMediaPacket.h"
#include "engine/control/CNodeFactory.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"
#include "kelstream/CFileWriter.h"
#include "kelstream/CKelFileTrickler.h"
#include "kelstream/CKelHeaderWrapper.h"
#include "kelstream/CSendDataAggregator.h"
#include "kelstream/RegisterKelstreamNodes.h"
#include "kelstream/tests/KelTestNodes.h"
#include "testsupport/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Both codec headers, then a frame every 0.1 s and an audio packet every 0.1 s.
class Generator : public CGraphNode {
public:
    ~Generator() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        if (msg.type != MSG_TEXT) return 0;
        SendToOutputs(CMessage(MSG_VIDEO_HEADER, MakePacket(MEDIA_FORMAT_THEORA, 0, 50, 0, 0, 0x40), true, 0));
        SendToOutputs(CMessage(MSG_AUDIO_HEADER, MakePacket(MEDIA_FORMAT_VORBIS, 0, 30, 0, 0, 0x70), true, 0));
        for (int i = 0; i < 35; ++i) {
            SendToOutputs(
                CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_THEORA, i * 0.1, 200 + i, 1, 0, i), true, 0));
            SendToOutputs(CMessage(MSG_AUDIO_PACKET,
                                   MakePacket(MEDIA_FORMAT_VORBIS, i * 0.1 + 0.05, 40 + i, 1, 0.1, 2 * i), true, 0));
            for (CGraphNode* out : GetOutputs())
                while (out->QueuedCount() > 60) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sent = true;
        return 0;
    }
    const char* GetName() override { return "generator"; }
    std::atomic<bool> sent{false};
};

// Notes the wall time at which each media packet is sent to it (on the sender's thread).
class TimedTap : public CGraphNode {
public:
    ~TimedTap() override { StopWorker(); }
    int PostMessage(CMessage msg) override {
        {
            std::lock_guard<std::mutex> lock(m);
            auto* p = static_cast<CMediaPacket*>(msg.data);
            if (msg.type == MSG_VIDEO_PACKET || msg.type == MSG_AUDIO_PACKET)
                arrivals.push_back({p->timestamp, CClock::Get().WallMicros()});
            types.push_back(msg.type);
        }
        return CGraphNode::PostMessage(msg);
    }
    int OnMessage(CMessage) override { return 0; }
    const char* GetName() override { return "tap"; }
    std::mutex m;
    std::vector<std::pair<double, int64_t>> arrivals;
    std::vector<int> types;
};

// The reader node as "kelfile" makes it, counting the polls it has handled.
class CountingTrickler : public CKelFileTrickler {
public:
    ~CountingTrickler() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        int r = CKelFileTrickler::OnMessage(msg);
        if (msg.type == MSG_POLL) ++polls;
        return r;
    }
    std::atomic<int> polls{0};
};

struct Streams {
    std::vector<uint8_t> video, audio, videoConfig, audioConfig;
    std::vector<uint8_t> firstKinds;  // the kinds of the first two records after the header
    size_t records = 0;
};

// Walks a 2.0 file by hand: header record, then 16-byte record headers.
Streams Walk(const std::vector<uint8_t>& f) {
    Streams s;
    size_t at = LE32(f, 0);
    while (at + 16 <= f.size()) {
        uint32_t len = LE32(f, at);
        if (len < 16 || at + len > f.size()) break;
        uint8_t kind = f[at + 6];
        const uint8_t* p = f.data() + at + 16;
        std::vector<uint8_t>& target = kind == 0x10   ? s.video
                                       : kind == 0x20 ? s.audio
                                       : kind == 0x90 ? s.videoConfig
                                                      : s.audioConfig;
        target.insert(target.end(), p, p + len - 16);
        if (s.firstKinds.size() < 2) s.firstKinds.push_back(kind);
        ++s.records;
        at += len;
    }
    return s;
}

bool IsRepeatedPrefix(const std::vector<uint8_t>& got, const std::vector<uint8_t>& pass) {
    if (pass.empty()) return got.empty();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != pass[i % pass.size()]) return false;
    return true;
}

class KelReplay : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-replay-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old = fs::current_path();
        fs::current_path(dir);
        RegisterKelstreamNodes();
    }
    void TearDown() override {
        fs::current_path(old);
        fs::remove_all(dir);
    }
    fs::path dir, old;
    ManualClock clock{ManualClockOptions::WallOnly()};
};

}  // namespace

TEST_F(KelReplay, ReRecordsTheSamePayloadsInOrderAtTheirTimes) {
    // Record 3.5 s in batches of just over 1 s.
    {
        Generator gen;
        CSendDataAggregator agg;
        CKelHeaderWrapper kel;
        CFileWriter fwri;
        CaptureNode chunks;
        gen.AddOutput(&agg), agg.AddInput(&gen);
        agg.AddOutput(&kel), kel.AddInput(&agg);
        kel.AddOutput(&fwri), fwri.AddInput(&kel);
        kel.AddOutput(&chunks), chunks.AddInput(&kel);
        agg.PostText("init 1.0");
        kel.PostText("init 176 144 10 1 16000");
        fwri.PostText("kel 3 orig.kel");
        gen.PostText("go");
        ASSERT_TRUE(chunks.WaitFor(MSG_STREAM_CHUNK, 3));
        ASSERT_TRUE(WaitFor([&] { return fs::exists("orig.kel.index") && fs::file_size("orig.kel.index") == 24; }));
        // The third chunk comes before the generator's last packets: the nodes it sends to must
        // outlive them.
        ASSERT_TRUE(WaitFor([&] { return gen.sent.load(); }));
        ASSERT_TRUE(Drain(agg));
        // Stopped along the flow, so that none sends to a node already gone.
        for (CGraphNode* node : std::initializer_list<CGraphNode*>{&gen, &agg, &kel, &fwri}) node->StopWorker();
    }
    std::vector<uint8_t> orig = ReadFileBytes("orig.kel");
    Streams want = Walk(orig);
    ASSERT_FALSE(want.video.empty());
    ASSERT_FALSE(want.audio.empty());

    // Play it back through the "kelfile" source into the same path.
    TimedTap tap;
    {
        // The "kelfile" source is this node with "init" and the file name.
        std::unique_ptr<CGraphNode> made = CNodeFactory::CreateSource("kelfile", {{"file", "orig.kel"}});
        ASSERT_NE(dynamic_cast<CKelFileTrickler*>(made.get()), nullptr);
        made.reset();
        auto source = std::make_unique<CountingTrickler>();
        source->PostText("init orig.kel");
        CSendDataAggregator agg;
        CKelHeaderWrapper kel;
        CFileWriter fwri;
        source->AddOutput(&agg), agg.AddInput(source.get());
        source->AddOutput(&tap), tap.AddInput(source.get());
        agg.AddOutput(&kel), kel.AddInput(&agg);
        kel.AddOutput(&fwri), fwri.AddInput(&kel);
        agg.PostText("init 1.0");
        kel.PostText("init 176 144 10 1 16000");
        fwri.PostText("kel 1000 replay.kel");
        source->Post(MSG_START, nullptr, false, ROUTE_LOCAL);
        // Media time passes 10 ms at a step; ticks come every real millisecond. Run somewhat more
        // than one pass through the file.
        auto arrived = [&] {
            std::lock_guard<std::mutex> lock(tap.m);
            return tap.arrivals.size();
        };
        // The records up to the first with a time go out at once, before the clock moves; on a
        // single core the source may not have started yet.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(tap.m);
            for (const auto& a : tap.arrivals)
                if (a.first != 0.0) return true;
            return false;
        }));
        for (int step = 0; step < 3000 && arrived() < want.records + 20; ++step) {
            clock.Advance(10'000);
            // The next step only after four more polls: at most two records fall due in a step,
            // and each poll sends one, so everything due has gone out, however slow the build.
            int target = source->polls + 4;
            ASSERT_TRUE(WaitFor([&] { return source->polls >= target; }));
        }
        source->Post(MSG_STOP, nullptr, false, ROUTE_LOCAL);
        ASSERT_TRUE(Drain(*source));
        ASSERT_TRUE(Drain(agg));
        ASSERT_TRUE(Drain(kel));
        ASSERT_TRUE(Drain(fwri));
        for (CGraphNode* node : std::initializer_list<CGraphNode*>{source.get(), &agg, &kel, &fwri}) node->StopWorker();
    }

    Streams got = Walk(ReadFileBytes("replay.kel"));
    // Each configuration record stands before the first media record of its kind.
    EXPECT_EQ(got.firstKinds, want.firstKinds);
    EXPECT_EQ(got.firstKinds[0], 0x90);
    EXPECT_EQ(got.videoConfig, want.videoConfig);
    EXPECT_EQ(got.audioConfig, want.audioConfig);
    // More than one pass: the playback has looped to the start of the file.
    EXPECT_GT(got.video.size(), want.video.size());
    EXPECT_TRUE(IsRepeatedPrefix(got.video, want.video));
    EXPECT_TRUE(IsRepeatedPrefix(got.audio, want.audio));

    std::string dump;
    ASSERT_EQ(RunProgram(std::string(ORV_BINARY_DIR) + "/bin/keldump replay.kel", dump), 0) << dump;
    size_t lines = 0;
    for (size_t at = dump.find("\nrecord "); at != std::string::npos; at = dump.find("\nrecord ", at + 1)) ++lines;
    EXPECT_EQ(lines, got.records);

    // Within one pass each packet leaves within a tick (and a clock step) of its recorded offset
    // from the first record with a non-zero time, which goes out at once.
    std::lock_guard<std::mutex> lock(tap.m);
    ASSERT_GT(tap.arrivals.size(), 10u);
    size_t first = 0;
    while (first < tap.arrivals.size() && tap.arrivals[first].first == 0.0) ++first;
    ASSERT_LT(first, tap.arrivals.size());
    double t0 = tap.arrivals[first].first;
    int64_t w0 = tap.arrivals[first].second;
    EXPECT_EQ(w0, tap.arrivals[0].second) << "the first timed record goes out at once";
    for (size_t i = first + 1; i < tap.arrivals.size() && tap.arrivals[i].first >= tap.arrivals[i - 1].first; ++i) {
        double late = (tap.arrivals[i].second - w0) / 1e6 - (tap.arrivals[i].first - t0);
        EXPECT_GE(late, -0.0001) << i;
        EXPECT_LE(late, 0.050) << i;
    }
}
