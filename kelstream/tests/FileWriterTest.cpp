#include "kelstream/CFileWriter.h"

#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "kelstream/tests/KelTestNodes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& name) {
    std::vector<uint8_t> b = ReadFileBytes(name);
    return std::string(b.begin(), b.end());
}

// One record: u32 length, byte 0, count, kind, codec, u32 time, u16 value, u16 0, then payload.
std::vector<uint8_t> Record(uint8_t kind, uint32_t time, size_t payload, uint8_t fill, uint16_t value = 0) {
    uint32_t len = static_cast<uint32_t>(payload + 16);
    std::vector<uint8_t> r = {static_cast<uint8_t>(len),
                              static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len >> 16),
                              static_cast<uint8_t>(len >> 24),
                              0,
                              1,
                              kind,
                              0x50,
                              static_cast<uint8_t>(time),
                              static_cast<uint8_t>(time >> 8),
                              static_cast<uint8_t>(time >> 16),
                              static_cast<uint8_t>(time >> 24),
                              static_cast<uint8_t>(value),
                              static_cast<uint8_t>(value >> 8),
                              0,
                              0};
    r.insert(r.end(), payload, fill);
    return r;
}

struct Chunk {
    std::vector<uint8_t> all;    // the whole chunk
    std::vector<uint8_t> media;  // its records without the 0x80 bit
};

// A chunk like the wrapper's: file header, video configuration, video, audio configuration, audio.
Chunk MakeChunk(uint8_t fill, uint32_t videoTime, uint32_t audioTime) {
    Chunk c;
    auto add = [&](const std::vector<uint8_t>& r, bool media) {
        c.all.insert(c.all.end(), r.begin(), r.end());
        if (media) c.media.insert(c.media.end(), r.begin(), r.end());
    };
    add(Record(0x80, 0, 60, fill), false);
    add(Record(0x90, 0, 10, fill), false);
    add(Record(0x10, videoTime, 30 + fill, fill, 0x0A01), true);
    add(Record(0xA0, 0, 5, fill), false);
    add(Record(0x20, audioTime, 7, fill), true);
    return c;
}

CMessage PacketMessage(int type, int format, double time, int size, int seed) {
    return CMessage(type, MakePacket(format, time, size, 1, 0, seed), true, ROUTE_LOCAL);
}

std::vector<uint8_t> IndexEntry(uint32_t time, uint32_t offset) {
    return {static_cast<uint8_t>(time),         static_cast<uint8_t>(time >> 8),   static_cast<uint8_t>(time >> 16),
            static_cast<uint8_t>(time >> 24),   static_cast<uint8_t>(offset),      static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)};
}

// Each test runs in a folder of its own, which is the current folder the writer records into.
// The writer is driven by calling OnMessage on the test's thread, so every step is finished
// when the call returns.
class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-fwri-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_old = fs::current_path();
        fs::current_path(m_dir);
        m_previousTarget = SetMainPrintfTarget(&printed);
    }
    void TearDown() override {
        SetMainPrintfTarget(m_previousTarget);
        fs::current_path(m_old);
        fs::remove_all(m_dir);
    }
    std::vector<std::string> Printed() {
        std::vector<std::string> out;
        for (const CMessage& m : printed.Messages(MSG_TEXT)) out.push_back(static_cast<const char*>(m.data));
        return out;
    }

    CaptureNode printed;
    CFileWriter fw;

private:
    std::string m_dir;
    fs::path m_old;
    CMessageReceiverBase* m_previousTarget = nullptr;
};

TEST_F(FileWriterTest, KelRecordingOfThreeChunksWithIndex) {
    ASSERT_EQ(fw.OnMessage(TextMessage("kel 3 rec.kel")), 0);
    Chunk c[5] = {MakeChunk(1, 400, 300), MakeChunk(2, 5400, 5300), MakeChunk(3, 10400, 10500), MakeChunk(4, 1, 1),
                  MakeChunk(5, 1, 1)};
    for (int i = 0; i < 5; ++i) {
        fw.OnMessage(ChunkMessage(c[i].all));
        if (i == 2) {
            // Closed after the third chunk: complete on disk while the node lives.
            std::vector<uint8_t> want = c[0].all;
            want.insert(want.end(), c[1].media.begin(), c[1].media.end());
            want.insert(want.end(), c[2].media.begin(), c[2].media.end());
            EXPECT_EQ(ReadFileBytes("rec.kel"), want);
        }
    }
    std::vector<uint8_t> want = c[0].all;
    want.insert(want.end(), c[1].media.begin(), c[1].media.end());
    want.insert(want.end(), c[2].media.begin(), c[2].media.end());
    EXPECT_EQ(ReadFileBytes("rec.kel"), want);

    std::vector<uint8_t> index;
    for (auto e : {IndexEntry(300, 0), IndexEntry(5300, static_cast<uint32_t>(c[0].all.size())),
                   IndexEntry(10400, static_cast<uint32_t>(c[0].all.size() + c[1].all.size()))})
        index.insert(index.end(), e.begin(), e.end());
    EXPECT_EQ(ReadFileBytes("rec.kel.index"), index);

    std::string log = ReadText("filewriter.log");
    EXPECT_NE(log.find("kel: non-audio: time 0 size 76\n"), std::string::npos);
    EXPECT_NE(log.find("kel: non-audio: time 400 size 47\n"), std::string::npos);
    EXPECT_NE(log.find("kel: audio: time 0 size 21, duration: 0\n"), std::string::npos);
    EXPECT_NE(log.find("kel: audio: time 10500 size 23, duration: 0\n"), std::string::npos);
    EXPECT_NE(log.find("kel: non-audio: time 10400 size 49\n"), std::string::npos);
    // Five records of chunk 1, two of chunks 2 and 3; nothing of chunks 4 and 5.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9);
}

TEST_F(FileWriterTest, ChunkWithOnlyZeroTimesGivesIndexTimeZero) {
    fw.OnMessage(TextMessage("kel 1"));
    std::vector<uint8_t> bytes = Record(0x80, 0, 10, 0);
    std::vector<uint8_t> v = Record(0x10, 0, 3, 0);
    bytes.insert(bytes.end(), v.begin(), v.end());
    fw.OnMessage(ChunkMessage(bytes));
    EXPECT_EQ(ReadFileBytes("out.kel"), bytes);
    EXPECT_EQ(ReadFileBytes("out.kel.index"), IndexEntry(0, 0));
}

TEST_F(FileWriterTest, RearmedRecordingWritesItsNextChunkWhole) {
    fw.OnMessage(TextMessage("kel 1 a.kel"));
    Chunk c1 = MakeChunk(1, 100, 100), c2 = MakeChunk(2, 200, 200), c3 = MakeChunk(3, 300, 300);
    fw.OnMessage(ChunkMessage(c1.all));
    fw.OnMessage(ChunkMessage(c2.all));  // idle: not recorded
    EXPECT_EQ(ReadFileBytes("a.kel"), c1.all);
    fw.OnMessage(TextMessage("kel 2 a.kel"));
    fw.OnMessage(ChunkMessage(c3.all));
    fw.OnMessage(ChunkMessage(c2.all));
    std::vector<uint8_t> want = c3.all;
    want.insert(want.end(), c2.media.begin(), c2.media.end());
    EXPECT_EQ(ReadFileBytes("a.kel"), want);  // overwritten, header and configuration again
    std::vector<uint8_t> index = IndexEntry(300, 0);
    std::vector<uint8_t> e2 = IndexEntry(200, static_cast<uint32_t>(c3.all.size()));
    index.insert(index.end(), e2.begin(), e2.end());
    EXPECT_EQ(ReadFileBytes("a.kel.index"), index);

    // Armed again while still armed: the count is replaced, the file goes on.
    fw.OnMessage(TextMessage("kel 3 b.kel"));
    fw.OnMessage(ChunkMessage(c1.all));
    fw.OnMessage(TextMessage("kel 1 c.kel"));  // open file keeps its old name
    fw.OnMessage(ChunkMessage(c2.all));
    std::vector<uint8_t> b = c1.all;
    b.insert(b.end(), c2.media.begin(), c2.media.end());
    EXPECT_EQ(ReadFileBytes("b.kel"), b);
    EXPECT_FALSE(fs::exists("c.kel"));
}

TEST_F(FileWriterTest, SdpChunkCountsButKeepsTheHeaderForTheNextChunk) {
    fw.OnMessage(TextMessage("kel 2"));
    const char sdp[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
    fw.OnMessage(ChunkMessage(std::vector<uint8_t>(sdp, sdp + sizeof(sdp)), "sdp"));
    Chunk c = MakeChunk(1, 100, 100);
    fw.OnMessage(ChunkMessage(c.all));
    // The file starts with the file header, so that it is a Kel stream.
    EXPECT_EQ(ReadFileBytes("out.kel"), c.all);
    std::vector<uint8_t> index = IndexEntry(0, 0);
    std::vector<uint8_t> e2 = IndexEntry(100, sizeof(sdp));
    index.insert(index.end(), e2.begin(), e2.end());
    EXPECT_EQ(ReadFileBytes("out.kel.index"), index);
}

// A recording that holds no Kel record yet keeps a session description as its text (without
// the closing NUL), the latest replacing the one before; the first Kel chunk replaces the
// text, and a description after Kel records is left out of the Kel file.
TEST_F(FileWriterTest, SessionDescriptionBecomesTheTextOfAFileWithoutRecords) {
    const std::string first = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=one\r\n";
    const std::string second = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=two\r\n";
    auto sdp = [](const std::string& text) {
        std::vector<uint8_t> b(text.begin(), text.end());
        b.push_back(0);
        return ChunkMessage(b, "sdp");
    };
    fw.OnMessage(TextMessage("kel 2 stream.sdp"));
    fw.OnMessage(sdp(first));
    EXPECT_EQ(ReadText("stream.sdp"), first);
    fw.OnMessage(sdp(second));
    EXPECT_EQ(ReadText("stream.sdp"), second);  // the count ran out: closed with the latest text
    fw.OnMessage(sdp(first));
    EXPECT_EQ(ReadText("stream.sdp"), second);
    std::vector<uint8_t> index = IndexEntry(0, 0);
    std::vector<uint8_t> e2 = IndexEntry(0, static_cast<uint32_t>(first.size() + 1));
    index.insert(index.end(), e2.begin(), e2.end());
    EXPECT_EQ(ReadFileBytes("stream.sdp.index"), index);

    // Text, then Kel chunks, then text: the Kel file holds the Kel chunks alone.
    fw.OnMessage(TextMessage("kel 4 out.kel"));
    fw.OnMessage(sdp(first));
    Chunk c1 = MakeChunk(1, 100, 100), c2 = MakeChunk(2, 200, 200);
    fw.OnMessage(ChunkMessage(c1.all));
    fw.OnMessage(sdp(second));
    fw.OnMessage(ChunkMessage(c2.all));
    std::vector<uint8_t> expected = c1.all;
    expected.insert(expected.end(), c2.media.begin(), c2.media.end());
    EXPECT_EQ(ReadFileBytes("out.kel"), expected);
    // Armed again, the file begins anew with a text.
    fw.OnMessage(TextMessage("kel 1 out.kel"));
    fw.OnMessage(sdp(first));
    EXPECT_EQ(ReadText("out.kel"), first);
}

TEST_F(FileWriterTest, BadRecordLengthEndsTheWalk) {
    fw.OnMessage(TextMessage("kel 1"));
    Chunk c = MakeChunk(1, 100, 200);
    std::vector<uint8_t> bytes = c.all;
    std::vector<uint8_t> bad = Record(0x10, 50, 4, 9);
    bad[0] = 0xFF;  // runs past the end
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    fw.OnMessage(ChunkMessage(bytes));
    EXPECT_EQ(ReadFileBytes("out.kel"), c.all);
    EXPECT_EQ(ReadFileBytes("out.kel.index"), IndexEntry(100, 0));
}

TEST_F(FileWriterTest, FileThatCannotBeOpenedDropsTheChunkAndKeepsTheCount) {
    fw.OnMessage(TextMessage("kel 1 later/x.kel"));
    Chunk c1 = MakeChunk(1, 100, 100), c2 = MakeChunk(2, 200, 200);
    fw.OnMessage(ChunkMessage(c1.all));
    EXPECT_FALSE(fs::exists("later/x.kel"));
    fs::create_directory("later");
    fw.OnMessage(ChunkMessage(c2.all));
    EXPECT_EQ(ReadFileBytes("later/x.kel"), c2.all);
    EXPECT_EQ(ReadFileBytes("later/x.kel.index"), IndexEntry(200, 0));
}

// Two writers of one file would interleave their bytes. The second is refused with one line
// and records nothing, even once the first has closed the file; the first stays whole.
TEST_F(FileWriterTest, SecondWriterOfAFileBeingWrittenIsRefused) {
    struct Case {
        const char* arm;
        const char* file;
        const char* refused;  // the file named in the refusal
        bool chunks;
        int format;  // of the packets, without chunks
    };
    const Case cases[] = {
        {"kel 3 rec.kel", "rec.kel", "rec.kel", true, 0},
        {"yuv 3 rec.yuv", "rec.yuv", "rec.yuv", false, MEDIA_FORMAT_YUV420P},
        {"bin 3 rec.bin", "rec.bin", "rec.bin", false, MEDIA_FORMAT_THEORA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arm);
        printed.Clear();
        CFileWriter first;
        CFileWriter second;
        ASSERT_EQ(first.OnMessage(TextMessage(c.arm)), 0);
        ASSERT_EQ(second.OnMessage(TextMessage(c.arm)), 0);
        std::vector<uint8_t> want;
        for (int i = 0; i < 3; ++i) {
            const uint8_t fill = static_cast<uint8_t>(i + 1);
            if (c.chunks) {
                Chunk k = MakeChunk(fill, 400 + 5000 * i, 300 + 5000 * i);
                first.OnMessage(ChunkMessage(k.all));
                second.OnMessage(ChunkMessage(MakeChunk(9, 1, 1).all));
                want.insert(want.end(), (i == 0 ? k.all : k.media).begin(), (i == 0 ? k.all : k.media).end());
            } else {
                first.OnMessage(PacketMessage(MSG_MEDIA, c.format, i * 0.04, 8, i * 10));
                second.OnMessage(PacketMessage(MSG_MEDIA, c.format, i * 0.04, 8, 200));
                for (int k = 0; k < 8; ++k) want.push_back(static_cast<uint8_t>(i * 10 + k));
            }
        }
        // The first is done and has closed the file: the second still records nothing.
        if (c.chunks)
            second.OnMessage(ChunkMessage(MakeChunk(9, 1, 1).all));
        else
            second.OnMessage(PacketMessage(MSG_MEDIA, c.format, 1, 8, 200));
        EXPECT_EQ(ReadFileBytes(c.file), want);
        if (c.chunks) {
            EXPECT_EQ(ReadFileBytes(std::string(c.file) + ".index").size(), 24u);
        }
        ASSERT_TRUE(printed.WaitFor(MSG_TEXT, 1));
        EXPECT_EQ(Printed(), (std::vector<std::string>{std::string("printf ERROR: opening ") + c.refused +
                                                       " failed: another recording is writing it; this "
                                                       "recording is not made\n"}));
    }
}

TEST_F(FileWriterTest, RefusesAbsoluteAndParentNames) {
    const char* refused[] = {
        "kel 3 /tmp/orv-escape.kel", "kel 3 ../escape.kel", "yuv 2 a/../../escape.yuv", "bin 1 ..", "native 4 x/..",
        "yuvn 4 /dev/null"};
    for (const char* cmd : refused) EXPECT_EQ(fw.OnMessage(TextMessage(cmd)), -1) << cmd;
    ASSERT_TRUE(printed.WaitFor(MSG_TEXT, 6));
    std::vector<std::string> lines = Printed();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1],
              "printf File writer [0]: \"kel 3 ../escape.kel\" refused: the file name \"../escape.kel\" is outside "
              "the current folder: give a name relative to the current folder, without \"..\"\n");
    // Nothing was armed.
    fw.OnMessage(ChunkMessage(MakeChunk(1, 1, 1).all));
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_YUV420P, 0, 10, 0));
    EXPECT_FALSE(fs::exists("/tmp/orv-escape.kel"));
    EXPECT_FALSE(fs::exists("out.kel"));
    EXPECT_FALSE(fs::exists("out.yuv"));
    // Names with dots that are not a parent step are fine.
    EXPECT_EQ(fw.OnMessage(TextMessage("kel 1 ..a/b..kel")), 0);
    EXPECT_TRUE(CFileWriter::IsSafeFileName("./x"));
    EXPECT_FALSE(CFileWriter::IsSafeFileName("a//.."));
}

// A line whose name a blank would cut, or whose count is no number, is refused and leaves the
// armed recording as it was: no file named after the first word, no 10 items into out.kel.
TEST_F(FileWriterTest, RefusedRecordingLinesKeepTheArmedRecording) {
    ASSERT_EQ(fw.OnMessage(TextMessage("kel 2 first.kel")), 0);
    const char* refused[] = {"kel 3 Ünïcødé 日本.kel", "kel 3 a\tb.kel", "kel out.kel", "kel 2147483648 x.kel",
                             "kel 3 two.kel words"};
    for (const char* line : refused) EXPECT_EQ(fw.OnMessage(TextMessage(line)), -1) << line;
    for (uint8_t i = 1; i <= 3; ++i) fw.OnMessage(ChunkMessage(MakeChunk(i, 400 * i, 300 * i).all));
    ASSERT_TRUE(fs::exists("first.kel"));
    EXPECT_EQ(ReadFileBytes("first.kel.index").size(), 16u);  // two chunks, then the count ran out
    for (const char* name : {"Ünïcødé", "Ünïcødé 日本.kel", "a", "out.kel", "x.kel", "two.kel"})
        EXPECT_FALSE(fs::exists(name)) << name;
    // A name with no blank is taken whole, whatever its letters.
    EXPECT_EQ(fw.OnMessage(TextMessage("kel 1 Ünïcødé_日本.kel")), 0);
    fw.OnMessage(ChunkMessage(MakeChunk(4, 1, 1).all));
    EXPECT_TRUE(fs::exists("Ünïcødé_日本.kel"));
}

TEST_F(FileWriterTest, YuvRecording) {
    EXPECT_EQ(fw.OnMessage(TextMessage("yuv")), -1);  // nothing after the word
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_YUV420P, 0, 10, 0));
    EXPECT_FALSE(fs::exists("out.yuv"));
    EXPECT_EQ(fw.OnMessage(TextMessage("yuv 5")), 0);
    std::vector<uint8_t> want;
    for (int i = 0; i < 7; ++i) {
        int type = i % 3 == 0 ? MSG_MEDIA : (i % 3 == 1 ? MSG_VIDEO_PACKET : MSG_AUDIO_PACKET);
        fw.OnMessage(PacketMessage(type, MEDIA_FORMAT_YUV420P, i * 0.04, 6, i * 10));
        fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_RGB24, i * 0.04, 6, 99));  // not yuv
        if (i < 5)
            for (int k = 0; k < 6; ++k) want.push_back(static_cast<uint8_t>(i * 10 + k));
    }
    EXPECT_EQ(ReadFileBytes("out.yuv"), want);
    std::string log = ReadText("filewriter.log");
    EXPECT_EQ(log,
              "yuv: time 0.00000 size 6\nyuv: time 0.04000 size 6\nyuv: time 0.08000 size 6\n"
              "yuv: time 0.12000 size 6\nyuv: time 0.16000 size 6\n");
    // A count of 0 or less disarms.
    EXPECT_EQ(fw.OnMessage(TextMessage("yuv -3 neg.yuv")), 0);
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_YUV420P, 0, 10, 0));
    EXPECT_FALSE(fs::exists("neg.yuv"));
}

TEST_F(FileWriterTest, NativeRecordingTakesFrameTimePackets) {
    EXPECT_EQ(fw.OnMessage(TextMessage("native 2")), 0);
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_YUV420P, 0, 4, 50));  // yuv recording, idle
    fw.OnMessage(PacketMessage(MSG_FRAME_TIME, MEDIA_FORMAT_RGB24, 0, 4, 60));
    fw.OnMessage(PacketMessage(MSG_FRAME_TIME, MEDIA_FORMAT_YUV420P, 0.5, 3, 1));
    fw.OnMessage(PacketMessage(MSG_FRAME_TIME, MEDIA_FORMAT_YUV420P, 1.0, 3, 4));
    fw.OnMessage(PacketMessage(MSG_FRAME_TIME, MEDIA_FORMAT_YUV420P, 1.5, 3, 7));
    EXPECT_EQ(ReadFileBytes("out.N.yuv"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(fw.OnMessage(TextMessage("yuvn 1 n2.yuv")), 0);
    fw.OnMessage(PacketMessage(MSG_FRAME_TIME, MEDIA_FORMAT_YUV420P, 2.0, 2, 9));
    EXPECT_EQ(ReadFileBytes("n2.yuv"), (std::vector<uint8_t>{9, 10}));
}

TEST_F(FileWriterTest, BinRecordingStartsWithTheCodecHeaderAndSkipsKelboCodecs) {
    // A header larger than the old 5000-byte copy is kept whole.
    CMessage header = PacketMessage(MSG_VIDEO_HEADER, MEDIA_FORMAT_THEORA, 0, 8000, 3);
    fw.OnMessage(header);
    EXPECT_EQ(fw.OnMessage(TextMessage("bin 3 coded.bin")), 0);
    fw.OnMessage(PacketMessage(MSG_VIDEO_PACKET, MEDIA_FORMAT_KBOR_Q30, 0.1, 5, 0));
    fw.OnMessage(PacketMessage(MSG_VIDEO_PACKET, MEDIA_FORMAT_KBOR_Q40, 0.1, 5, 0));
    fw.OnMessage(PacketMessage(MSG_VIDEO_PACKET, MEDIA_FORMAT_THEORA, 0.1, 2, 20));
    fw.OnMessage(PacketMessage(MSG_AUDIO_PACKET, MEDIA_FORMAT_VORBIS, 0.2, 2, 30));
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_H264, 0.3, 2, 40));
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_H264, 0.4, 2, 50));
    std::vector<uint8_t> want;
    for (int i = 0; i < 8000; ++i) want.push_back(static_cast<uint8_t>(3 + i));
    for (int s : {20, 30, 40})
        for (int k = 0; k < 2; ++k) want.push_back(static_cast<uint8_t>(s + k));
    EXPECT_EQ(ReadFileBytes("coded.bin"), want);
    EXPECT_EQ(ReadText("filewriter.log"),
              "bin: time 0.10000 size 2\nbin: time 0.20000 size 2\nbin: time 0.30000 size 2\n");
}

TEST_F(FileWriterTest, InitRequestsHeadersAndResetsOnceInitialised) {
    CaptureNode encoder;
    fw.AddInput(&encoder);
    EXPECT_EQ(fw.OnMessage(TextMessage("init")), 0);
    ASSERT_TRUE(encoder.WaitFor(MSG_REQUEST_HEADERS, 1));
    EXPECT_EQ(encoder.Messages(MSG_REQUEST_HEADERS)[0].data, nullptr);

    fw.OnMessage(PacketMessage(MSG_AUDIO_HEADER, MEDIA_FORMAT_VORBIS, 0, 4, 1));
    fw.OnMessage(TextMessage("kel 5"));
    fw.OnMessage(TextMessage("bin 5"));
    fw.OnMessage(CMessage(MSG_RESTART_WRITER, nullptr, false, ROUTE_LOCAL));  // as "init": disarms all
    ASSERT_TRUE(encoder.WaitFor(MSG_REQUEST_HEADERS, 2));
    fw.OnMessage(ChunkMessage(MakeChunk(1, 1, 1).all));
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_VORBIS, 0, 4, 1));
    EXPECT_FALSE(fs::exists("out.kel"));
    EXPECT_FALSE(fs::exists("out.bin"));
    // The stored header was cleared too.
    fw.OnMessage(TextMessage("bin 1"));
    fw.OnMessage(PacketMessage(MSG_MEDIA, MEDIA_FORMAT_VORBIS, 0, 2, 70));
    EXPECT_EQ(ReadFileBytes("out.bin"), (std::vector<uint8_t>{70, 71}));
    EXPECT_EQ(fw.OnMessage(TextMessage("unknownword 1 2")), 0);
    fw.RemoveInput(&encoder);
}

}  // namespace

// An armed recording that meets input it cannot take says so once; input no armed recording
// would want in its place stays quiet (a source's sound beside a yuv recording's pictures, the
// native recording's other formats, anything while nothing is armed).
TEST_F(FileWriterTest, ArmedRecordingsSayWhatTheyDrop) {
    struct Case {
        const char* arm;  // nullptr: nothing armed
        int type, format;
        const char* line;  // nullptr: nothing said
    } cases[] = {
        {"bin 3 coded.bin", MSG_VIDEO_PACKET, MEDIA_FORMAT_KBOR_Q30,
         "File writer [7]: video format 0x1006 176x144 dropped (Theora, H.264 or Vorbis packets for the bin recording "
         "expected)\n"},
        {"yuv 3 p.yuv", MSG_MEDIA, MEDIA_FORMAT_RGB24,
         "File writer [7]: video format 0x1002 176x144 dropped (YUV 4:2:0 pictures for the yuv recording expected)\n"},
        {"kel 3 x.kel", MSG_VIDEO_PACKET, MEDIA_FORMAT_THEORA,
         "File writer [7]: video format 0x1004 176x144 dropped (Kel stream chunks for the kel recording expected)\n"},
        {"bin 3 coded.bin", MSG_MEDIA, MEDIA_FORMAT_PCM_STEREO_48000,
         "File writer [7]: audio format 0x201d dropped (Theora, H.264 or Vorbis packets for the bin recording "
         "expected)\n"},
        {"yuv 3 p.yuv", MSG_MEDIA, MEDIA_FORMAT_PCM_STEREO_48000, nullptr},
        {"native 3 n.yuv", MSG_FRAME_TIME, MEDIA_FORMAT_RGB24, nullptr},
        {nullptr, MSG_VIDEO_PACKET, MEDIA_FORMAT_KBOR_Q30, nullptr},
    };
    int sentinels = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arm ? c.arm : "nothing armed") + " " + std::to_string(c.format));
        const size_t before = Printed().size();
        {
            CFileWriter writer;
            writer.id = 7;
            if (c.arm) {
                ASSERT_EQ(writer.OnMessage(TextMessage(c.arm)), 0);
            }
            for (int k = 0; k < 3; ++k) writer.OnMessage(PacketMessage(c.type, c.format, 0.1 * k, 4, 0));
        }
        const std::string sentinel = "printf writer sentinel " + std::to_string(++sentinels) + "\n";
        MainPrintf("%s", sentinel.c_str() + 7);
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto lines = Printed();
                return !lines.empty() && lines.back() == sentinel;
            },
            30000));
        std::vector<std::string> lines = Printed();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        lines.pop_back();
        EXPECT_EQ(lines,
                  c.line ? std::vector<std::string>{std::string("printf ") + c.line} : std::vector<std::string>{});
    }
}
