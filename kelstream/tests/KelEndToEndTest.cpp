// The demo script's main road with the real nodes: test source -> enc15, test source -> avcconv
// -> enc21, both -> agg -> kel -> fwri recording out.kel. The source runs on a clock the test
// steps, so media time passes fast and no packet is dropped on a full queue. The Theora and Vorbis
// streams taken back out of the file are checked page by page and decoded with ffmpeg.
#include "engine/control/CGraph.h"
#include "engine/control/COrvanteMain.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"
#include "app/RegisterAllNodes.h"
#include "kelstream/tests/KelTestNodes.h"
#include "testsupport/CLiveServerStandIn.h"
#include "testsupport/ManualClock.h"
#include "upload/CommunicationTypes.h"
#include "sources/CTestAVSource.h"
#include "sources/player/CAVCFilePlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Monotonic time moves only when the test says so; sleeps are short real pauses.
ManualClockOptions SteppedOptions() {
    ManualClockOptions o;
    o.sleep = ManualClockOptions::Sleep::Pause;
    o.realWall = true;
    o.install = false;
    return o;
}

void WriteFile(const fs::path& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct FileRecord {
    size_t offset;
    uint32_t length;
    uint8_t kind, count, codec;
    uint32_t time;
};

// Ogg pages: sequence numbers must run 0, 1, 2, ... in one stream; returns the last granule.
struct OggCheck {
    int pages = 0;
    bool consecutive = true;
    int64_t lastGranule = -1;
};

OggCheck WalkOgg(const std::vector<uint8_t>& b) {
    OggCheck c;
    size_t at = 0;
    uint32_t expected = 0;
    while (at + 27 <= b.size()) {
        if (std::memcmp(b.data() + at, "OggS", 4) != 0) {
            c.consecutive = false;
            break;
        }
        int64_t granule = 0;
        for (int i = 7; i >= 0; --i) granule = (granule << 8) | b[at + 6 + i];
        uint32_t seq = LE32(b, at + 18);
        if (seq != expected) c.consecutive = false;
        expected = seq + 1;
        int segments = b[at + 26];
        size_t body = 0;
        for (int i = 0; i < segments; ++i) body += b[at + 27 + i];
        if (granule != -1) c.lastGranule = granule;
        at += 27 + segments + body;
        ++c.pages;
    }
    if (at != b.size()) c.consecutive = false;
    return c;
}

class KelEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-kele2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_old = fs::current_path();
        fs::create_directories(m_dir / "scripts");
        fs::create_directories(m_dir / "inputs");
        fs::copy_file(fs::path(ORV_SOURCE_DIR) / "home/scripts/demo-kel.orv", m_dir / "scripts/demo-kel.orv");
        std::ofstream(m_dir / "scripts/autostart.orv") << "# nothing\n";
        std::ofstream(m_dir / "inputs/sources.cfg") << "selecteddevice=test\n";
        fs::current_path(m_dir);
        RegisterAllNodes();
        CClock::Set(&m_clock);
    }
    void TearDown() override {
        CClock::Set(nullptr);
        fs::current_path(m_old);
        if (!std::getenv("ORV_KEEP_TEST_DIR")) fs::remove_all(m_dir);
    }
    // The file player plays SECONDS of 176x144 pictures at 25 a second and 48000 Hz stereo.
    void UseClip(int seconds) {
        const std::string d = std::to_string(seconds);
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=176x144:r=25:d=" + d +
                               " -f lavfi -i sine=r=48000:d=" + d + " -ac 2 -c:v mpeg4 -c:a pcm_s16le clip.mkv </dev/null")
                                  .c_str()),
                  0);
        std::ofstream(m_dir / "inputs/sources.cfg") << "selecteddevice=file\nfile=" << (m_dir / "clip.mkv").string()
                                                    << "\n";
    }
    // The demo with batches of 1 s, a recording of COUNT chunks, and no start: the test starts the
    // source itself, once it watches it.
    void WriteSteppedDemo(const std::string& name, int count) {
        std::ifstream demo(m_dir / "scripts/demo-kel.orv");
        std::string script((std::istreambuf_iterator<char>(demo)), std::istreambuf_iterator<char>());
        script.replace(script.find("msg 5 init 5.0"), 14, "msg 5 init 1.0");
        script.replace(script.find("msg 7 kel 6 out.kel"), 19, "msg 7 kel " + std::to_string(count) + " out.kel");
        script.replace(script.find("\nstart\n"), 7, "\n");
        std::ofstream(m_dir / "scripts" / name) << script;
    }
    std::string Run(const std::string& command) {
        std::string out;
        m_lastStatus = RunProgram(command, out);
        return out;
    }

    fs::path m_dir;
    fs::path m_old;
    ManualClock m_clock{SteppedOptions()};
    int m_lastStatus = 0;
};

bool AllQueuesEmpty(CGraph* graph) {
    for (int i = 1; i < graph->SlotCount(); ++i) {
        CGraphNode* n = graph->GetNode(i);
        if (n && n->QueuedCount() > 0) return false;
    }
    return true;
}

size_t PicturesSeen(CaptureNode& tap) {
    size_t n = 0;
    for (const CMessage& m : tap.Messages(MSG_MEDIA))
        if (static_cast<const CMediaPacket*>(m.data)->format == MEDIA_FORMAT_YUV420P) ++n;
    return n;
}

// Media time in steps of five pictures, each step seen by the tap and taken by every node before
// the next.
struct PicturePacer {
    CaptureNode& tap;
    ManualClock& clock;
    CGraph* graph;

    size_t Pictures() const { return PicturesSeen(tap); }
    void Play(int steps) {
        const size_t before = Pictures();
        for (int step = 1; step <= steps; ++step) {
            clock.Advance(200000);
            ASSERT_TRUE(WaitFor([&] { return Pictures() >= before + 5 * static_cast<size_t>(step); }, 30000))
                << step << ": " << Pictures() - before;
            ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }, 30000));
        }
    }
};

TEST_F(KelEndToEnd, DemoGraphWritesDecodableTheoraAndVorbis) {
    CaptureNode listener;
    CaptureNode tap;  // outlives the graph, which links the source to it
    {
        COrvanteMain controller(m_dir.string(), &listener);
        controller.PostText("exec demo-kel.orv");
        auto printed = [&](const char* text) {
            for (const CMessage& m : listener.Messages(MSG_PRINTF))
                if (m.data && std::strstr(static_cast<const char*>(m.data), text)) return true;
            return false;
        };
        ASSERT_TRUE(WaitFor([&] { return printed("demo-kel.orv: recording"); }, 10000));
        CGraph* graph = controller.GetGraph();
        ASSERT_NE(graph, nullptr);
        // The graph runs the script's graph words on its own thread.
        ASSERT_TRUE(WaitFor([&] { return graph->SlotCount() == 8 && AllQueuesEmpty(graph); }));

        // A tap on the source tells when the generator has caught up with each step.
        auto* source = dynamic_cast<CTestAVSource*>(graph->GetNode(1));
        ASSERT_NE(source, nullptr);
        // Its start time is taken before it reports running; from then on the test moves time.
        ASSERT_TRUE(WaitFor([&] { return source->IsRunning(); }));
        source->AddOutput(&tap);
        auto pictures = [&] { return PicturesSeen(tap); };

        // Step media time five pictures at a time until two chunks are on disk (at most 30 s).
        for (int step = 1; step <= 150; ++step) {
            m_clock.Advance(200000);
            ASSERT_TRUE(WaitFor([&] { return pictures() >= static_cast<size_t>(5 * step); })) << step;
            ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }));
            if (fs::exists("out.kel.index") && fs::file_size("out.kel.index") >= 16) break;
        }
        ASSERT_TRUE(fs::exists("out.kel.index"));
        ASSERT_GE(fs::file_size("out.kel.index"), 16u);
        controller.PostText("stop");
        ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }));
    }  // the controller deletes the graph; the file writer closes its files

    std::vector<uint8_t> file = ReadFileBytes("out.kel");
    std::vector<uint8_t> index = ReadFileBytes("out.kel.index");
    ASSERT_GE(index.size(), 16u);
    ASSERT_EQ(index.size() % 8, 0u);

    // keldump sees the demo's stream description.
    std::string dump = Run(std::string(ORV_BINARY_DIR) + "/bin/keldump out.kel");
    ASSERT_EQ(m_lastStatus, 0) << dump;
    EXPECT_NE(dump.find("magic: RORIREREDUV_V2.0\n"), std::string::npos);
    EXPECT_NE(dump.find("flags: 0x3000 video audio\n"), std::string::npos) << dump.substr(0, 400);
    EXPECT_NE(dump.find("frame rate word: 0x1901\n"), std::string::npos);
    EXPECT_NE(dump.find("channels: 1\nsample rate: 16000\n"), std::string::npos);

    // Walk the records.
    std::vector<FileRecord> recs;
    for (size_t at = 0; at < file.size();) {
        ASSERT_LE(at + 16, file.size());
        uint32_t len = LE32(file, at);
        ASSERT_GE(len, 16u);
        ASSERT_LE(len, 64000u);
        ASSERT_LE(at + len, file.size());
        recs.push_back({at, len, file[at + 6], file[at + 5], file[at + 7], LE32(file, at + 8)});
        at += len;
    }
    ASSERT_GE(recs.size(), 4u);
    EXPECT_EQ(recs[0].kind, 0x80);
    // No time is a wrapped negative one (the audio encoder's first packet comes before 0).
    {
        std::istringstream lines(dump);
        std::string line;
        int timed = 0;
        while (std::getline(lines, line)) {
            unsigned long long time = 0;
            size_t at = line.find(" time ");
            if (line.rfind("record ", 0) != 0 || at == std::string::npos) continue;
            if (std::sscanf(line.c_str() + at, " time %llu", &time) != 1) continue;
            ++timed;
            EXPECT_LT(time, 0x80000000ull) << line;
        }
        EXPECT_GE(timed, 2);
    }

    std::vector<uint8_t> theora, vorbis;
    int theoraConfigs = 0, vorbisConfigs = 0;
    long frames = 0;
    int64_t lastAudioTime = 0;
    size_t chunkOverhead = recs[0].length;
    for (const FileRecord& r : recs) {
        const uint8_t* p = file.data() + r.offset + 16;
        std::vector<uint8_t>& dst = (r.kind & 0x7F) == 0x10 ? theora : vorbis;
        if (r.kind == 0x90 || r.kind == 0xA0) {
            // Header records come before every media record of their kind.
            EXPECT_TRUE(dst.empty());
            (r.kind == 0x90 ? theoraConfigs : vorbisConfigs)++;
            chunkOverhead += r.length;
        }
        if (r.kind == 0x10) {
            EXPECT_EQ(r.codec, 0x50);
            // Pictures come every 40 ms from time 0: each record starts where the one before ended.
            EXPECT_EQ(r.time, static_cast<uint32_t>(frames * 40));
            frames += r.count;
        }
        if (r.kind == 0x20) {
            EXPECT_EQ(r.codec, 0x10);
            lastAudioTime = static_cast<int32_t>(r.time);  // the first may lie a little before 0
        }
        if (r.kind != 0x80) dst.insert(dst.end(), p, p + r.length - 16);
    }
    EXPECT_EQ(theoraConfigs, 1);
    EXPECT_EQ(vorbisConfigs, 1);
    EXPECT_GT(frames, 100);

    // No page lost or doubled across the chunk boundary.
    OggCheck tc = WalkOgg(theora), vc = WalkOgg(vorbis);
    EXPECT_TRUE(tc.consecutive);
    EXPECT_TRUE(vc.consecutive);
    WriteFile("theora.ogg", theora);
    WriteFile("vorbis.ogg", vorbis);

    // One ffmpeg run decodes both: every Theora frame (one framecrc line each) and the Vorbis audio.
    std::string errors =
        Run("ffmpeg -nostdin -v error -i theora.ogg -i vorbis.ogg -map 0:v -f framecrc theora.crc "
            "-map 1:a -f s16le -ac 1 vorbis.pcm 2>&1");
    EXPECT_EQ(m_lastStatus, 0);
    EXPECT_EQ(errors, "");
    std::ifstream crc("theora.crc");
    std::string line, dimensions;
    long decodedFrames = 0;
    while (std::getline(crc, line)) {
        if (line.rfind("#dimensions 0:", 0) == 0) dimensions = line;
        if (!line.empty() && line[0] != '#') ++decodedFrames;
    }
    EXPECT_EQ(dimensions, "#dimensions 0: 176x144");
    EXPECT_EQ(decodedFrames, frames);
    EXPECT_EQ(std::memcmp(theora.data() + 28, "\x80theora", 7), 0);  // first page: the identification header

    // The decoded audio runs exactly to the last page's granule position, beyond the start of the
    // last audio record.
    long samples = static_cast<long>(fs::file_size("vorbis.pcm") / 2);
    EXPECT_EQ(samples, vc.lastGranule);
    EXPECT_GT(samples, lastAudioTime * 16);
    EXPECT_EQ(std::memcmp(vorbis.data() + 28, "\x01vorbis", 7), 0);

    // Index: entry k holds the smallest non-zero time of chunk k and the bytes of the chunks
    // before it, left-out header and configuration records included.
    size_t entries = index.size() / 8;
    std::map<size_t, size_t> recordAt;
    for (size_t i = 0; i < recs.size(); ++i) recordAt[recs[i].offset] = i;
    std::vector<size_t> starts;
    for (size_t k = 0; k < entries; ++k) {
        uint32_t offset = LE32(index, 8 * k + 4);
        size_t filePos = k == 0 ? offset : offset - (k - 1) * chunkOverhead;
        if (k == 0) {
            EXPECT_EQ(offset, 0u);
        }
        ASSERT_TRUE(recordAt.count(filePos) || filePos == file.size()) << "entry " << k;
        starts.push_back(filePos);
    }
    starts.push_back(file.size());
    for (size_t k = 0; k < entries; ++k) {
        uint32_t smallest = 0;
        for (const FileRecord& r : recs)
            if (r.offset >= starts[k] && r.offset < starts[k + 1] && r.time != 0 &&
                (smallest == 0 || r.time < smallest))
                smallest = r.time;
        EXPECT_EQ(LE32(index, 8 * k), smallest) << "entry " << k;
        if (k > 0) {
            EXPECT_GT(starts[k], starts[k - 1]);
        }
    }
}

// The demo's road recording across a restart of its source: the file player stopped and
// started (its times begin again at 0), and the test source stopped and started. keldump of
// the file shows no record time of either medium going back.
struct RestartCase {
    const char* name;
    bool player;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class KelRestart : public KelEndToEnd, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(KelRestart, RecordTimesNeverGoBack) {
    if (GetParam().player) {
        // 3 s of 25 pictures a second and 48000 Hz stereo, as the test source sends.
        ASSERT_NO_FATAL_FAILURE(UseClip(3));
    }
    WriteSteppedDemo("restart.orv", 99);

    CaptureNode listener;
    CaptureNode tap;
    {
        COrvanteMain controller(m_dir.string(), &listener);
        controller.PostText("exec restart.orv");
        CGraph* graph = controller.GetGraph();
        ASSERT_TRUE(WaitFor([&] { return graph->SlotCount() == 8 && AllQueuesEmpty(graph); }, 30000));
        CGraphNode* source = graph->GetNode(1);
        ASSERT_NE(source, nullptr);
        source->AddOutput(&tap);
        PicturePacer pacer{tap, m_clock, graph};
        auto play = [&](int steps) { pacer.Play(steps); };
        // Whether the source plays; a start has been taken (and its start time read) before
        // time moves, and a stop before the next start.
        auto playing = [&] {
            auto* test = dynamic_cast<CTestAVSource*>(source);
            auto* player = dynamic_cast<CAVCFilePlayer*>(source);
            return (test && test->IsRunning()) || (player && player->GetState() == 3);
        };
        auto started = [&] {
            controller.PostText("start");
            ASSERT_TRUE(WaitFor([&] { return playing() && AllQueuesEmpty(graph); }, 30000));
        };
        auto stopped = [&] {
            controller.PostText("stop");
            ASSERT_TRUE(WaitFor([&] { return !playing() && AllQueuesEmpty(graph); }, 30000));
        };
        started();
        play(20);  // 4 s: the player has gone round its file once
        stopped();
        started();
        play(15);
        stopped();
    }

    std::string dump = Run(std::string(ORV_BINARY_DIR) + "/bin/keldump out.kel");
    ASSERT_EQ(m_lastStatus, 0) << dump;
    std::map<std::string, long long> last;
    std::map<std::string, int> records;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        char kind[16] = {};
        long long time = 0;
        size_t at = line.find(" kind ");
        size_t t = line.find(" time ");
        if (line.rfind("record ", 0) != 0 || at == std::string::npos || t == std::string::npos) continue;
        if (std::sscanf(line.c_str() + at, " kind %15s", kind) != 1 || std::sscanf(line.c_str() + t, " time %lld", &time) != 1)
            continue;
        const std::string k = kind;
        if (k != "0x10" && k != "0x20") continue;
        if (records[k]++ > 0) {
            EXPECT_GE(time, last[k]) << line;
        }
        last[k] = time;
    }
    EXPECT_GE(records["0x10"], 3) << dump;
    EXPECT_GE(records["0x20"], 2) << dump;
    // The pictures of the second start come after the first start's 4 s, not over them.
    EXPECT_GE(last["0x10"], 4000) << dump;
}

INSTANTIATE_TEST_SUITE_P(Sources, KelRestart,
                         ::testing::Values(RestartCase{"TestSource", false}, RestartCase{"FilePlayer", true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// A refused line to a node of a running recording changes nothing: the node keeps the settings
// of its earlier "init", and keldump shows pictures and sound recorded to the end, not only up
// to the refusal.
struct RefusedCase {
    const char* name;
    const char* line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.line; }

class KelRefusedLine : public KelEndToEnd, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(KelRefusedLine, RecordingGoesOnWithTheEarlierValues) {
    // Nodes: 1 source, 2 resizer, 3 frconv, 4 enc15, 5 avcconv, 6 enc21, 7 agg, 8 kel, 9 fwri.
    std::ofstream(m_dir / "scripts/road.orv") << "begingraph\naddselectedsource\nadd resizer\nadd frconv\n"
                                                 "add enc15\nadd avcconv\nadd enc21\nadd agg\nadd kel\nadd fwri\n"
                                                 "link 0 1\nlink 1 2\nlink 2 3\nlink 3 4\nlink 1 5\nlink 5 6\n"
                                                 "link 4 7\nlink 6 7\nlink 7 8\nlink 8 9\n"
                                                 "msg 2 init 176 144\nmsg 3 init 25\nmsg 4 init 176 144 64 25 50\n"
                                                 "msg 5 init 1 16000\nmsg 6 init 1 16000 0\nmsg 7 init 1.0\n"
                                                 "msg 8 init 176 144 25 1 16000\nmsg 9 init\nmsg 9 kel 99 out.kel\n";
    CaptureNode listener;
    CaptureNode tap;
    {
        COrvanteMain controller(m_dir.string(), &listener);
        controller.PostText("exec road.orv");
        CGraph* graph = controller.GetGraph();
        ASSERT_TRUE(WaitFor([&] { return graph->SlotCount() == 10 && AllQueuesEmpty(graph); }, 30000));
        auto* source = dynamic_cast<CTestAVSource*>(graph->GetNode(1));
        ASSERT_NE(source, nullptr);
        source->AddOutput(&tap);
        PicturePacer pacer{tap, m_clock, graph};
        auto play = [&](int steps) { pacer.Play(steps); };
        controller.PostText("start");
        ASSERT_TRUE(WaitFor([&] { return source->IsRunning() && AllQueuesEmpty(graph); }, 30000));
        play(10);  // 2 s
        const size_t printedBefore = listener.Messages(MSG_PRINTF).size();
        controller.PostText(GetParam().line);
        // The refusal is said (one line naming the node's line), and nothing else changes.
        auto refusal = [&] {
            for (const CMessage& m : listener.Messages(MSG_PRINTF))
                if (m.data && std::strstr(static_cast<const char*>(m.data), " refused: ")) return true;
            return false;
        };
        ASSERT_TRUE(WaitFor([&] { return refusal() && AllQueuesEmpty(graph); }, 30000));
        EXPECT_GT(listener.Messages(MSG_PRINTF).size(), printedBefore);
        play(30);  // 6 s more
        controller.PostText("stop");
        ASSERT_TRUE(WaitFor([&] { return !source->IsRunning() && AllQueuesEmpty(graph); }, 30000));
    }

    std::string dump = Run(std::string(ORV_BINARY_DIR) + "/bin/keldump out.kel");
    ASSERT_EQ(m_lastStatus, 0) << dump;
    std::map<std::string, long long> last;
    std::map<std::string, int> after;  // records of each medium that begin after the refusal at 2 s
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        char kind[16] = {};
        long long time = 0;
        size_t at = line.find(" kind ");
        size_t t = line.find(" time ");
        if (line.rfind("record ", 0) != 0 || at == std::string::npos || t == std::string::npos) continue;
        if (std::sscanf(line.c_str() + at, " kind %15s", kind) != 1 ||
            std::sscanf(line.c_str() + t, " time %lld", &time) != 1)
            continue;
        last[kind] = std::max(last[kind], time);
        if (time > 3000) ++after[kind];
    }
    // Pictures (0x10) and sound (0x20) of the seconds after the refusal are in the file.
    EXPECT_GE(after["0x10"], 2) << dump;
    EXPECT_GE(after["0x20"], 2) << dump;
    EXPECT_GE(last["0x10"], 6000) << dump;
    EXPECT_GE(last["0x20"], 4500) << dump;  // a record holds 1.7 s of sound
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KelRefusedLine,
    ::testing::Values(
        RefusedCase{"ResizerTooLarge", "msg 2 init 9999 9999"}, RefusedCase{"ResizerTooSmall", "msg 2 init 1 1"},
        RefusedCase{"FrconvTooSlow", "msg 3 init 0.001"}, RefusedCase{"FrconvTooFast", "msg 3 init 99999"},
        RefusedCase{"Enc15OddSize", "msg 4 init 175 143 64 25 50"},
        RefusedCase{"Enc15TooLarge", "msg 4 init 100000 100000"}, RefusedCase{"Enc15Bitrate", "msg 4 bitrate abc"},
        RefusedCase{"AvcconvNoPcmRate", "msg 5 init 1 1000000"}, RefusedCase{"AvcconvChannels", "msg 5 init 3 16000"},
        RefusedCase{"Enc21NoRate", "msg 6 init 1 0 0"}, RefusedCase{"Enc21Wraps", "msg 6 init 1 2147483648"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The end of the last video record: its time and its pictures of 40 ms; -1 without video.
long long VideoEndMs(const std::string& dump) {
    long long end = -1;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        long long time = 0, count = 0;
        if (line.rfind("record ", 0) != 0 || line.find(" kind 0x10 ") == std::string::npos) continue;
        if (std::sscanf(line.c_str() + line.find(" count "), " count %lld time %lld", &count, &time) == 2)
            end = std::max(end, time + 40 * count);
    }
    return end;
}


// The media records of a Kel file, each with where it begins and ends on the time line (ms):
// a video record lasts its pictures at the file header's frame rate, an audio record the
// samples its Ogg pages add to the granule position, at the header's sample rate.
struct TimedRecord {
    uint8_t kind;
    int count;
    double begin, end;
};

std::vector<TimedRecord> TimedRecords(const std::vector<uint8_t>& file) {
    std::vector<TimedRecord> out;
    if (file.size() < 64) return out;
    const uint16_t word = static_cast<uint16_t>(file[34] | file[35] << 8);
    const double fps = (word & 0xFF) ? static_cast<double>(word >> 8) / (word & 0xFF) : 0.0;
    const double rate = file[38] | file[39] << 8;
    int64_t granule = 0;
    for (size_t at = 0; at + 16 <= file.size();) {
        const uint32_t len = LE32(file, at);
        if (len < 16 || at + len > file.size()) break;
        const uint8_t kind = file[at + 6];
        const double time = LE32(file, at + 8);
        if (kind == 0x10) {
            out.push_back({kind, file[at + 5], time, time + file[at + 5] * 1000.0 / fps});
        } else if (kind == 0x20) {
            int64_t last = granule;
            for (size_t p = at + 16; p + 27 <= at + len;) {
                int64_t g = 0;
                for (int i = 7; i >= 0; --i) g = (g << 8) | file[p + 6 + i];
                if (g != -1) last = g;
                size_t body = 0;
                for (int i = 0; i < file[p + 26]; ++i) body += file[p + 27 + i];
                p += 27 + file[p + 26] + body;
            }
            out.push_back({kind, file[at + 5], time, time + (last - granule) * 1000.0 / rate});
            granule = last;
        }
        at += len;
    }
    return out;
}

// Where the last record of a medium ends (ms); -1 without one.
double MediumEnd(const std::vector<TimedRecord>& records, uint8_t kind) {
    double end = -1;
    for (const TimedRecord& r : records)
        if (r.kind == kind) end = std::max(end, r.end);
    return end;
}

// An orderly shutdown 13.5 s into the demo (Ctrl-C, SIGTERM and closing the window all delete
// the controller): the sources stop and the aggregator's unfinished batch, the wrapper's chunk,
// the file writer's write and the upload queue are handed on, so the file (and the live server)
// holds the media up to the end, not up to the last full 5 s batch.
struct ShutdownCase {
    const char* name;
    bool upload;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class KelShutdown : public KelEndToEnd, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(KelShutdown, KeepsTheLastSeconds) {
    CLiveServerStandIn server;
    std::ifstream demo(m_dir / "scripts/demo-kel.orv");
    std::string script((std::istreambuf_iterator<char>(demo)), std::istreambuf_iterator<char>());
    script.replace(script.find("\nstart\n"), 7, "\n");
    if (GetParam().upload) {
        ASSERT_TRUE(server.Start("127.0.0.1", 0));
        script += "add qcomm\nlink 6 8\nmsg 8 init demo 127.0.0.1 " + std::to_string(server.Port()) + "\n";
    }
    script += "printf shutdown script done\n";
    std::ofstream(m_dir / "scripts/shutdown.orv") << script;

    CaptureNode listener;
    CaptureNode tap;
    {
        COrvanteMain controller(m_dir.string(), &listener);
        controller.PostText("exec shutdown.orv");
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const CMessage& m : listener.Messages(MSG_PRINTF))
                    if (m.data && std::strstr(static_cast<const char*>(m.data), "shutdown script done")) return true;
                return false;
            },
            30000));
        CGraph* graph = controller.GetGraph();
        const int slots = GetParam().upload ? 9 : 8;
        ASSERT_TRUE(WaitFor([&] { return graph->SlotCount() == slots && AllQueuesEmpty(graph); }, 30000));
        auto* source = dynamic_cast<CTestAVSource*>(graph->GetNode(1));
        ASSERT_NE(source, nullptr);
        source->AddOutput(&tap);
        controller.PostText("start");
        ASSERT_TRUE(WaitFor([&] { return source->IsRunning() && AllQueuesEmpty(graph); }, 30000));
        auto pictures = [&] { return PicturesSeen(tap); };
        // 13.5 s of media time: 67 steps of 200 ms and one of 100 ms.
        for (int step = 1; step <= 68; ++step) {
            m_clock.Advance(step == 68 ? 100000 : 200000);
            const size_t want = step == 68 ? 337 : 5 * static_cast<size_t>(step);
            ASSERT_TRUE(WaitFor([&] { return pictures() >= want; }, 30000)) << step;
            ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }, 30000));
        }
    }  // the orderly shutdown

    std::string dump = Run(std::string(ORV_BINARY_DIR) + "/bin/keldump out.kel");
    ASSERT_EQ(m_lastStatus, 0) << dump;
    const long long end = VideoEndMs(dump);
    EXPECT_GE(end, 13000) << dump;
    // The sound too: the resampler and the Vorbis encoder hand on what they hold.
    const double soundEnd = MediumEnd(TimedRecords(ReadFileBytes("out.kel")), 0x20);
    EXPECT_GE(soundEnd, end - 60.0) << dump;
    std::cout << "[ measured ] out.kel holds pictures up to " << end << " ms, sound up to " << soundEnd << " ms"
              << std::endl;
    if (GetParam().upload) {
        // Every chunk of the file, the last one included, reached the server, before the close.
        const size_t chunks = ReadFileBytes("out.kel.index").size() / 8;
        std::vector<CLiveServerStandIn::Frame> frames = server.Frames();
        size_t files = 0;
        for (const auto& f : frames) files += f.type == COMM_LIVE_FILE;
        EXPECT_EQ(files, chunks);
        EXPECT_GE(chunks, 3u);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().type, uint32_t(COMM_LIVE_CLOSE));
    }
}


// The demo's road with the file player stopped and started 20 times, with seeks forward and
// back while it plays and runs of 0.2 to 1.6 s: in the file, no record of either medium begins
// before the one before it of its medium ends.
TEST_F(KelEndToEnd, RecordsNeverOverlapAcrossStopsStartsAndSeeks) {
    ASSERT_NO_FATAL_FAILURE(UseClip(4));
    WriteSteppedDemo("stops.orv", 999);

    CaptureNode listener;
    CaptureNode tap;
    {
        COrvanteMain controller(m_dir.string(), &listener);
        controller.PostText("exec stops.orv");
        CGraph* graph = controller.GetGraph();
        ASSERT_TRUE(WaitFor([&] { return graph->SlotCount() == 8 && AllQueuesEmpty(graph); }, 30000));
        auto* player = dynamic_cast<CAVCFilePlayer*>(graph->GetNode(1));
        ASSERT_NE(player, nullptr);
        player->AddOutput(&tap);
        PicturePacer pacer{tap, m_clock, graph};
        auto play = [&](int steps) { pacer.Play(steps); };
        auto command = [&](const std::string& line, bool playing) {
            controller.PostText(line.c_str());
            ASSERT_TRUE(
                WaitFor([&] { return (player->GetState() == 3) == playing && AllQueuesEmpty(graph); }, 30000))
                << line;
        };
        const int seeks[] = {500, 100, 900, 250, 0, 750, 300, 600, 50, 950};
        for (int run = 0; run < 20; ++run) {
            command("start", true);
            play(1 + run % 8);
            if (run % 2 == 0) {
                command("msg 1 seek " + std::to_string(seeks[run / 2]), true);
                play(1 + (run / 2) % 3);
            }
            command("stop", false);
        }
    }

    std::string dump = Run(std::string(ORV_BINARY_DIR) + "/bin/keldump out.kel");
    ASSERT_EQ(m_lastStatus, 0) << dump;
    const std::vector<TimedRecord> records = TimedRecords(ReadFileBytes("out.kel"));
    std::map<uint8_t, const TimedRecord*> previous;
    std::map<uint8_t, int> counts, overlaps;
    std::map<uint8_t, double> worst;
    for (const TimedRecord& r : records) {
        ++counts[r.kind];
        const TimedRecord* p = previous[r.kind];
        // Times are whole milliseconds: an end inside the millisecond a record begins is no overlap.
        if (p && r.begin < p->end - 1.0) {
            ++overlaps[r.kind];
            worst[r.kind] = std::max(worst[r.kind], p->end - r.begin);
            ADD_FAILURE() << "kind 0x" << std::hex << int(r.kind) << std::dec << " count " << r.count << " at "
                          << r.begin << " begins before " << p->end << " (count " << p->count << " at " << p->begin
                          << ")";
        }
        previous[r.kind] = &r;
    }
    // Records of many runs (the sound's Ogg pages hold about 2 s each).
    EXPECT_GE(counts[0x10], 15);
    EXPECT_GE(counts[0x20], 8);
    // keldump reads the same records, and its video records (pictures of 40 ms) never overlap.
    std::istringstream lines(dump);
    std::string line;
    int dumped = 0, dumpedSound = 0;
    long long videoEnd = -1;
    while (std::getline(lines, line)) {
        long long count = 0, time = 0;
        if (line.rfind("record ", 0) != 0) continue;
        if (line.find(" kind 0x20 ") != std::string::npos) ++dumpedSound;
        if (line.find(" kind 0x10 ") == std::string::npos) continue;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find(" count "), " count %lld time %lld", &count, &time), 2) << line;
        ++dumped;
        EXPECT_GE(time, videoEnd) << line;
        videoEnd = time + 40 * count;
    }
    EXPECT_EQ(dumped, counts[0x10]);
    EXPECT_EQ(dumpedSound, counts[0x20]);
    std::cout << "[ measured ] " << counts[0x10] << " video records, " << overlaps[0x10] << " overlapping (worst "
              << worst[0x10] << " ms); " << counts[0x20] << " audio records, " << overlaps[0x20]
              << " overlapping (worst " << worst[0x20] << " ms); time line to " << MediumEnd(records, 0x10)
              << " ms" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Roads, KelShutdown,
                         ::testing::Values(ShutdownCase{"FileWriter", false}, ShutdownCase{"FileWriterAndUpload", true}),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

}  // namespace

// The demo graph with its Theora encoder set to a size the source does not send, and three
// mistyped words: each says so, the drop once however many pictures go.
TEST_F(KelEndToEnd, DemoGraphSaysWhatItDropsAndWhichWordsItDoesNotKnow) {
    CaptureNode listener;
    CaptureNode tap;  // outlives the graph, which links the source to it
    auto count = [&](const char* text) {
        int n = 0;
        for (const CMessage& m : listener.Messages(MSG_PRINTF))
            if (m.data && std::strstr(static_cast<const char*>(m.data), text)) ++n;
        return n;
    };
    const char* dropLine = "Video 0x15 encoder [2]: video format 0x1001 176x144 dropped (YUV 4:2:0 320x240 expected)";
    {
        COrvanteMain controller(m_dir.string(), &listener);
        controller.PostText("exec demo-kel.orv");
        ASSERT_TRUE(WaitFor([&] { return count("demo-kel.orv: recording") > 0; }, 30000));
        CGraph* graph = controller.GetGraph();
        ASSERT_NE(graph, nullptr);
        ASSERT_TRUE(WaitFor([&] { return graph->SlotCount() == 8 && AllQueuesEmpty(graph); }, 30000));
        auto* source = dynamic_cast<CTestAVSource*>(graph->GetNode(1));
        ASSERT_NE(source, nullptr);
        ASSERT_TRUE(WaitFor([&] { return source->IsRunning(); }, 30000));
        source->AddOutput(&tap);
        controller.PostText("msg 2 init 320 240 64 25 50");
        controller.PostText("msg 2 inti 176 144");
        controller.PostText("msg 7 kle 3 x.kel");
        controller.PostText("msg 1 bogus");
        controller.PostText("printf words-sent");
        ASSERT_TRUE(WaitFor([&] { return count("words-sent") > 0; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }, 30000));
        auto pictures = [&] { return PicturesSeen(tap); };
        // Two seconds of pictures, five at a time.
        for (int step = 1; step <= 10; ++step) {
            m_clock.Advance(200000);
            ASSERT_TRUE(WaitFor([&] { return pictures() >= static_cast<size_t>(5 * step); }, 30000)) << step;
            ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }, 30000));
        }
        ASSERT_TRUE(WaitFor([&] { return count(dropLine) > 0; }, 30000));
        controller.PostText("printf drops-seen");
        ASSERT_TRUE(WaitFor([&] { return count("drops-seen") > 0; }, 30000));
        controller.PostText("stop");
        ASSERT_TRUE(WaitFor([&] { return AllQueuesEmpty(graph); }, 30000));
    }
    EXPECT_EQ(count(dropLine), 1);
    EXPECT_EQ(count("Video 0x15 encoder [2]: unknown word \"inti\""), 1);
    EXPECT_EQ(count("File writer [7]: unknown word \"kle\""), 1);
    EXPECT_EQ(count("Generated video and audio [1]: unknown word \"bogus\""), 1);
}
