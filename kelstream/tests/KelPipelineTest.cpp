// agg -> kel -> fwri with a stand-in encoder, checked through keldump.
#include "engine/core/MediaFormat.h"
#include "kelstream/CFileWriter.h"
#include "kelstream/CKelHeaderWrapper.h"
#include "kelstream/CSendDataAggregator.h"
#include "kelstream/KelReader.h"
#include "kelstream/tests/KelTestNodes.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Sends what an encoder pair would: both codec headers, then video frames at 10 per second and
// audio packets of 0.1 s, interleaved by time. Payload bytes identify each packet.
class StandInEncoder : public CGraphNode {
public:
    ~StandInEncoder() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        if (msg.type != MSG_TEXT) return 0;
        int seconds = 0;
        if (std::sscanf(static_cast<const char*>(msg.data), "emit %d", &seconds) != 1) return 0;
        SendToOutputs(CMessage(MSG_VIDEO_HEADER, MakePacket(MEDIA_FORMAT_THEORA, 0, 300, 0, 0, 0xA0), true, 0));
        SendToOutputs(CMessage(MSG_AUDIO_HEADER, MakePacket(MEDIA_FORMAT_VORBIS, 0, 120, 0, 0, 0xB0), true, 0));
        for (int i = 0; i < seconds * 10; ++i) {
            SendToOutputs(
                CMessage(MSG_VIDEO_PACKET, MakePacket(MEDIA_FORMAT_THEORA, i * 0.1, VideoSize(i), 1, 0, i), true, 0));
            SendToOutputs(CMessage(MSG_AUDIO_PACKET,
                                   MakePacket(MEDIA_FORMAT_VORBIS, i * 0.1, AudioSize(i), 2, 0.1, 3 * i), true, 0));
            // The aggregator's queue holds 128 messages.
            if (i % 40 == 39) {
                for (CGraphNode* out : GetOutputs())
                    while (out->QueuedCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return 0;
    }
    const char* GetName() override { return "stand-in encoder"; }
    static int VideoSize(int i) { return 700 + (i * 37) % 900; }
    static int AudioSize(int i) { return 90 + (i * 11) % 40; }
};

struct DumpRecord {
    size_t offset;
    unsigned kind, codec;
    long count, time;
    uint32_t size;
};

std::vector<DumpRecord> ParseDump(const std::string& text, std::map<std::string, std::string>& fields) {
    std::vector<DumpRecord> recs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        DumpRecord r{};
        char count[32], time[32];
        if (std::sscanf(line.c_str(), "record %*d offset %zu kind 0x%x codec 0x%x count %31s time %31s size %u",
                        &r.offset, &r.kind, &r.codec, count, time, &r.size) == 6) {
            r.count = std::atol(count);
            r.time = std::atol(time);
            recs.push_back(r);
        } else if (auto colon = line.find(": "); colon != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return recs;
}

class KelPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-kelpipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_old = fs::current_path();
        fs::current_path(m_dir);
    }
    void TearDown() override {
        fs::current_path(m_old);
        fs::remove_all(m_dir);
    }
    std::string m_dir;
    fs::path m_old;
};

void Link(CGraphNode& from, CGraphNode& to) {
    from.AddOutput(&to);
    to.AddInput(&from);
}

TEST_F(KelPipeline, TwoBatchesRecordedAndDumped) {
    StandInEncoder enc;
    CSendDataAggregator agg;
    CKelHeaderWrapper kel;
    CFileWriter fwri;
    CaptureNode tap;  // sees the chunks too
    Link(enc, agg);
    Link(agg, kel);
    Link(kel, fwri);
    Link(kel, tap);
    kel.PostText("init 176 144 10 1 16000");
    fwri.PostText("kel 2 pipe.kel");
    enc.PostText("emit 12");
    ASSERT_TRUE(tap.WaitFor(MSG_STREAM_CHUNK, 2));
    // The Kel file is closed before the index, which shows its two entries only once closed.
    ASSERT_TRUE(WaitFor([&] { return fs::exists("pipe.kel.index") && fs::file_size("pipe.kel.index") == 16; }));

    auto chunks = tap.Messages(MSG_STREAM_CHUNK);
    std::vector<uint8_t> c1 = ChunkBytes(chunks[0]), c2 = ChunkBytes(chunks[1]);

    std::string out;
    ASSERT_EQ(RunProgram(std::string(ORV_BINARY_DIR) + "/bin/keldump pipe.kel", out), 0) << out;
    std::map<std::string, std::string> f;
    std::vector<DumpRecord> recs = ParseDump(out, f);
    EXPECT_EQ(f["magic"], "RORIREREDUV_V2.0");
    EXPECT_EQ(f["header length"], "169");
    EXPECT_EQ(f["flags"], "0x3000 video audio");
    EXPECT_EQ(f["width"], "176");
    EXPECT_EQ(f["frame rate"], "10.000");
    EXPECT_EQ(f["sample rate"], "16000");
    EXPECT_EQ(f["channels"], "1");

    // One set of configuration records, first in their kind; then media only.
    ASSERT_GE(recs.size(), 4u);
    EXPECT_EQ(recs[0].kind, 0x90u);
    EXPECT_EQ(recs[0].size, 316u);
    size_t configs = 0;
    std::vector<uint8_t> file = ReadFileBytes("pipe.kel");
    std::vector<uint8_t> video, audio;
    long videoCount = 0, audioCount = 0;
    long lastVideoTime = -1;
    for (const DumpRecord& r : recs) {
        if (r.kind & 0x80) {
            ++configs;
            continue;
        }
        const uint8_t* payload = file.data() + r.offset + 16;
        if (r.kind == 0x10) {
            EXPECT_EQ(r.codec, 0x50u);
            EXPECT_GT(r.time, lastVideoTime);
            lastVideoTime = r.time;
            video.insert(video.end(), payload, payload + r.size - 16);
            videoCount += r.count;
        } else {
            EXPECT_EQ(r.kind, 0x20u);
            EXPECT_EQ(r.codec, 0x10u);
            audio.insert(audio.end(), payload, payload + r.size - 16);
            audioCount += r.count;
        }
        EXPECT_LE(r.size, 64000u);
    }
    EXPECT_EQ(configs, 2u);
    EXPECT_EQ(f["bytes"], std::to_string(c1.size() + c2.size() - 169 - 316 - 136));

    // Every frame and audio packet of the two batches, in order, none lost or doubled.
    std::vector<uint8_t> wantVideo, wantAudio;
    for (int i = 0; i < videoCount; ++i)
        for (int k = 0; k < StandInEncoder::VideoSize(i); ++k) wantVideo.push_back(static_cast<uint8_t>(i + k));
    for (int i = 0; i < audioCount / 2; ++i)
        for (int k = 0; k < StandInEncoder::AudioSize(i); ++k) wantAudio.push_back(static_cast<uint8_t>(3 * i + k));
    EXPECT_EQ(video, wantVideo);
    EXPECT_EQ(audio, wantAudio);
    EXPECT_GT(videoCount, 100);  // two batches of more than 5 s each

    // The reader library, written apart from the writers, reads the same stream and records.
    KelReader reader;
    StreamInfo info;
    ASSERT_TRUE(reader.OpenStream("pipe.kel", info));
    EXPECT_EQ(info.headerLength, 169);
    EXPECT_EQ(info.width, 176);
    EXPECT_EQ(info.height, 144);
    EXPECT_DOUBLE_EQ(info.frameRate, 10.0);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 16000);
    EXPECT_EQ(info.streamFlags, 0x3000);
    EXPECT_STREQ(info.title, "live");
    size_t n = 0;
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    int headerSize = 0;
    while (reader.ReadRecord(&rec, &len, &headerSize)) {
        ASSERT_LT(n, recs.size());
        int kind = 0, codec = 0, count = 0;
        int64_t time = 0;
        EXPECT_EQ(headerSize, 16);
        ASSERT_TRUE(reader.ParseRecordHeader(rec, len, &kind, &codec, &count, &time));
        EXPECT_EQ(len, recs[n].size);
        EXPECT_EQ(static_cast<unsigned>(kind), recs[n].kind);
        EXPECT_EQ(static_cast<unsigned>(codec), recs[n].codec);
        EXPECT_EQ(count, recs[n].count);
        EXPECT_EQ(time, recs[n].time);
        ++n;
    }
    EXPECT_EQ(n, recs.size());

    // Index: the first two entries point at the file position where each chunk's records begin.
    std::vector<uint8_t> index = ReadFileBytes("pipe.kel.index");
    ASSERT_EQ(index.size(), 16u);
    EXPECT_EQ(LE32(index, 4), 0u);
    EXPECT_EQ(LE32(index, 12), c1.size());
    bool found = false;
    for (const DumpRecord& r : recs) found = found || r.offset == c1.size();
    EXPECT_TRUE(found);
    EXPECT_EQ(LE32(index, 0), 100u);  // smallest non-zero time of chunk 1: the frame at 0.1 s
}

TEST(KelDump, RefusesWhatIsNotAKelStream) {
    std::string path = fs::temp_directory_path() / ("orv-keldump-" + std::to_string(getpid()));
    {
        std::ofstream o(path, std::ios::binary);
        o << std::string(100, 'x');
    }
    std::string out;
    EXPECT_EQ(RunProgram(std::string(ORV_BINARY_DIR) + "/bin/keldump " + path + " 2>&1", out), 1);
    EXPECT_NE(out.find("is not a Kel stream"), std::string::npos);
    // A file cut inside a record.
    {
        std::vector<uint8_t> h(169, 0);
        h[0] = 169;
        std::memcpy(h.data() + 12, "RORIREREDUV_V2.0", 16);
        h.insert(h.end(), {40, 0, 0, 0, 0, 1, 0x10, 0x50});
        std::ofstream o(path, std::ios::binary);
        o.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    }
    EXPECT_EQ(RunProgram(std::string(ORV_BINARY_DIR) + "/bin/keldump " + path, out), 1);
    EXPECT_NE(out.find("error: file ends inside a record at offset 169"), std::string::npos);
    fs::remove(path);
}

}  // namespace

// keldump reads a record at a time: a 1 GB file (sparse, so the test writes almost nothing)
// costs it no more memory than a small one. Its address space is held to 64 MiB, so reading
// the file whole fails whatever this process holds; the peak resident size is checked too
// when it can tell (a child's peak counts what it had from this process before its exec).
TEST(KelDump, HugeFileIsReadRecordByRecord) {
    TempDir dir;
    const std::string path = dir.File("huge.kel");
    struct Case {
        bool kelHeader;
        const char* expected;
    } cases[] = {{true, "error: record at offset 169 has length 0"}, {false, "is not a Kel stream"}};
    for (const Case& c : cases) {
        {
            std::vector<uint8_t> h;
            if (c.kelHeader) {
                h.assign(169, 0);
                h[0] = 169;
                std::memcpy(h.data() + 12, "RORIREREDUV_V2.0", 16);
            }
            std::ofstream o(path, std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        }
        ASSERT_EQ(truncate(path.c_str(), 1LL << 30), 0);
        const std::string out = dir.File("out.txt");
        long residentKiB = 0;
        {
            std::ifstream statm("/proc/self/statm");
            long pages = 0;
            statm >> pages >> pages;
            residentKiB = pages * (sysconf(_SC_PAGESIZE) / 1024);
        }
        pid_t pid = fork();
        if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            const struct rlimit space{64L << 20, 64L << 20};
            setrlimit(RLIMIT_AS, &space);
#endif
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            const std::string program = std::string(ORV_BINARY_DIR) + "/bin/keldump";
            execl(program.c_str(), "keldump", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string printed = ::ReadFile(out);
        EXPECT_NE(printed.find(c.expected), std::string::npos) << printed;
        // ru_maxrss is in KiB; sanitizer builds carry their own shadow memory.
        long limitKiB = 20 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        limitKiB = 200 * 1024;
#endif
        if (residentKiB < limitKiB / 2) {
            EXPECT_LT(usage.ru_maxrss, limitKiB) << (c.kelHeader ? "kel header" : "no header");
        }
    }
}
