#include "kelstream/CKelHeaderWrapper.h"

#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessagePayloads.h"
#include "kelstream/HeaderInfoRecord.h"
#include "kelstream/RegisterKelstreamNodes.h"
#include "kelstream/tests/KelFixtures.h"
#include "kelstream/tests/KelTestNodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kelfix::kShortText;

struct UnitPackets {
    std::vector<CMediaPacket*> video;
    std::vector<CMediaPacket*> audio;
};

CMessage Bundle(const std::vector<UnitPackets>& units) {
    auto* bundle = new CMessageBundle;
    for (const UnitPackets& u : units) {
        auto* lists = new CPacketLists;
        for (CMediaPacket* p : u.video) lists->first.push_back(p);
        for (CMediaPacket* p : u.audio) lists->second.push_back(p);
        bundle->push_back(CMessage(MSG_PACKET_LISTS, lists, true, ROUTE_LOCAL));
    }
    return CMessage(MSG_PACKET_BUNDLE, bundle, true, ROUTE_LOCAL);
}

CMessage Header(int type, int size, int seed) {
    return CMessage(
        type, MakePacket(type == MSG_VIDEO_HEADER ? MEDIA_FORMAT_THEORA : MEDIA_FORMAT_VORBIS, 0, size, 1, 0, seed),
        true, ROUTE_LOCAL);
}

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        kel.AddOutput(&out);
        out.AddInput(&kel);
    }
    // Sends one message and returns the chunks that have come out so far.
    std::vector<CMessage> Send(CMessage msg, size_t expectChunks) {
        kel.PostMessage(msg);
        EXPECT_TRUE(out.WaitFor(MSG_STREAM_CHUNK, expectChunks));
        return out.Messages(MSG_STREAM_CHUNK);
    }
    CaptureNode out;
    CKelHeaderWrapper kel;
};

std::vector<uint8_t> DefaultFileHeader(uint8_t flagsHigh, uint8_t kind = 0x80) {
    std::vector<uint8_t> b = {0xA9, 0,         0,    0,    0,    1,    kind, 0,    0,    0,    0,    0,   'R', 'O',
                              'R',  'I',       'R',  'E',  'R',  'E',  'D',  'U',  'V',  '_',  'V',  '2', '.', '0',
                              0x00, flagsHigh, 0xB0, 0x00, 0x90, 0x00, 0x01, 0x0A, 0x01, 0x00, 0x40, 0x1F};
    b.resize(62, 0);
    b.push_back(0x69);
    b.push_back(0x00);
    b.insert(b.end(), kShortText.begin(), kShortText.end());
    return b;
}

TEST_F(WrapperTest, DefaultChunkWithOneTheoraPacket) {
    auto chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 0.4, 1000, 1, 0, 7)}, {}}}), 1);
    ASSERT_EQ(chunks.size(), 1u);
    const auto* c = static_cast<const CStreamChunk*>(chunks[0].data);
    EXPECT_STREQ(c->tag, "kel");
    EXPECT_STREQ(c->text, "");
    EXPECT_EQ(c->sequence, 0u);
    EXPECT_EQ(c->reserved, 0u);

    std::vector<uint8_t> expected = DefaultFileHeader(0x10);
    std::vector<uint8_t> record = {0xF8, 0x03, 0, 0, 0, 1, 0x10, 0x50, 0x90, 0x01, 0, 0, 0x01, 0x0A, 0, 0};
    expected.insert(expected.end(), record.begin(), record.end());
    for (int i = 0; i < 1000; ++i) expected.push_back(static_cast<uint8_t>(7 + i));
    ASSERT_EQ(expected.size(), 1185u);
    EXPECT_EQ(ChunkBytes(chunks[0]), expected);
}

TEST_F(WrapperTest, ConfigurationRecordsOncePerChunkBeforeFirstRecordOfTheirKind) {
    kel.PostMessage(Header(MSG_VIDEO_HEADER, 3000, 1));
    kel.PostMessage(Header(MSG_AUDIO_HEADER, 40, 2));
    // Unit 1: audio only; unit 2: video and audio.
    auto chunks = Send(Bundle({{{}, {MakePacket(MEDIA_FORMAT_VORBIS, 1.0, 10, 2, 0.1, 3)}},
                               {{MakePacket(MEDIA_FORMAT_THEORA, 1.05, 20, 1, 0, 4),
                                 MakePacket(MEDIA_FORMAT_THEORA, 1.15, 30, 1, 0, 5)},
                                {MakePacket(MEDIA_FORMAT_VORBIS, 1.1, 11, 1, 0.1, 6)}}}),
                       1);
    std::vector<uint8_t> b = ChunkBytes(chunks[0]);
    // Walk the records: file header, A0, 20, 90, 10, 10, 20.
    struct Rec {
        uint32_t length;
        uint8_t count, kind, codec;
        uint32_t time;
    };
    std::vector<Rec> recs;
    for (size_t at = 0; at < b.size();) {
        uint32_t len = LE32(b, at);
        ASSERT_GE(len, 16u);
        recs.push_back({len, b[at + 5], b[at + 6], b[at + 7], LE32(b, at + 8)});
        at += len;
    }
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[0].kind, 0x80);
    EXPECT_EQ(LE16(b, 28), 0x2000);  // flags of the first unit only
    EXPECT_EQ(recs[1].kind, 0xA0);
    EXPECT_EQ(recs[1].length, 56u);
    EXPECT_EQ(recs[1].count, 0);
    EXPECT_EQ(recs[1].codec, 0x10);
    EXPECT_EQ(recs[2].kind, 0x20);
    EXPECT_EQ(recs[2].count, 2);
    EXPECT_EQ(recs[2].time, 1000u);
    EXPECT_EQ(recs[3].kind, 0x90);
    EXPECT_EQ(recs[3].length, 3016u);
    EXPECT_EQ(recs[3].codec, 0x50);
    EXPECT_EQ(recs[3].time, 0u);
    EXPECT_EQ(recs[4].kind, 0x10);
    EXPECT_EQ(recs[4].time, 1050u);
    EXPECT_EQ(recs[5].time, 1150u);
    EXPECT_EQ(recs[6].kind, 0x20);
    EXPECT_EQ(recs[6].length, 27u);
    // The configuration payloads are the held copies.
    size_t cfg = 169 + 56 + 26;
    EXPECT_EQ(b[cfg + 16], 1);
    EXPECT_EQ(b[cfg + 16 + 2999], static_cast<uint8_t>(1 + 2999));

    // A chunk without video carries no video configuration.
    chunks = Send(Bundle({{{}, {MakePacket(MEDIA_FORMAT_VORBIS, 2.0, 10)}}}), 2);
    b = ChunkBytes(chunks[1]);
    EXPECT_EQ(b.size(), 169u + 56 + 26);
    EXPECT_EQ(b[169 + 6], 0xA0);

    // A header message without a packet clears the held bytes.
    kel.PostMessage(CMessage(MSG_AUDIO_HEADER, nullptr, false, ROUTE_LOCAL));
    chunks = Send(Bundle({{{}, {MakePacket(MEDIA_FORMAT_VORBIS, 2.0, 10)}}}), 3);
    EXPECT_EQ(ChunkBytes(chunks[2]).size(), 169u + 26);
}

TEST_F(WrapperTest, FlagsComeFromTheFirstNonEmptyUnit) {
    auto chunks = Send(
        Bundle(
            {{{}, {}}, {{}, {MakePacket(MEDIA_FORMAT_VORBIS, 1, 5)}}, {{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {}}}),
        1);
    std::vector<uint8_t> b = ChunkBytes(chunks[0]);
    EXPECT_EQ(LE16(b, 28), 0x2000);
    EXPECT_EQ(b.size(), 169u + 21 + 21);
    // Video and audio in the first unit.
    chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {MakePacket(MEDIA_FORMAT_VORBIS, 1, 5)}}}), 2);
    EXPECT_EQ(LE16(ChunkBytes(chunks[1]), 28), 0x3000);
}

TEST_F(WrapperTest, EmptyBatchesMakeNoChunk) {
    kel.PostMessage(Bundle({}));
    kel.PostMessage(Bundle({{{}, {}}}));
    auto chunks = Send(Bundle({{{}, {MakePacket(MEDIA_FORMAT_VORBIS, 1, 5)}}}), 1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(static_cast<const CStreamChunk*>(chunks[0].data)->sequence, 0u);
}

TEST_F(WrapperTest, SequenceWrapsAndIsSharedWithSdpChunks) {
    const char* sdp = "v=0\r\n";
    for (int i = 0; i < 257; ++i) {
        if (i % 2 == 0) {
            char* t = new char[std::strlen(sdp) + 1];
            std::strcpy(t, sdp);
            kel.PostMessage(CMessage(MSG_SDP_TEXT, t, true, ROUTE_LOCAL));
        } else {
            kel.PostMessage(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 0.1 * i, 3)}, {}}}));
        }
        if (i % 100 == 99) {  // keep the queue short
            ASSERT_TRUE(out.WaitFor(MSG_STREAM_CHUNK, i + 1));
        }
    }
    kel.PostMessage(CMessage(MSG_SDP_TEXT, nullptr, false, ROUTE_LOCAL));  // no text, no chunk
    ASSERT_TRUE(out.WaitFor(MSG_STREAM_CHUNK, 257));
    auto chunks = out.Messages(MSG_STREAM_CHUNK);
    ASSERT_EQ(chunks.size(), 257u);
    for (int i = 0; i < 257; ++i) {
        const auto* c = static_cast<const CStreamChunk*>(chunks[i].data);
        EXPECT_EQ(c->sequence, static_cast<uint32_t>(i % 256)) << i;
        EXPECT_STREQ(c->tag, i % 2 == 0 ? "sdp" : "kel");
    }
    const auto* s = static_cast<const CStreamChunk*>(chunks[256].data);
    ASSERT_EQ(s->length, 6u);
    EXPECT_EQ(std::memcmp(s->data, "v=0\r\n\0", 6), 0);
    EXPECT_EQ(static_cast<const CStreamChunk*>(chunks[255].data)->sequence, 255u);
}

TEST_F(WrapperTest, OldHeaderOption) {
    struct Case {
        const char* command;
        uint8_t kind;
    };
    const Case cases[] = {
        {"oldheader on", 0x00}, {"bug off", 0x80}, {"OLDHEADER ON", 0x00}, {"oldheader maybe", 0x00},
        {"oldheader", 0x00},    {"Bug 0", 0x80},   {"bug 1", 0x00},        {"oldheader OFF", 0x80},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        kel.PostText(c.command);
        auto chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {}}}), ++n);
        EXPECT_EQ(ChunkBytes(chunks.back())[6], c.kind) << c.command;
    }
}

TEST_F(WrapperTest, InitAndHeaderInfo) {
    kel.PostText("init 320 240 25 2 44100");
    auto chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {}}}), 1);
    std::vector<uint8_t> b = ChunkBytes(chunks[0]);
    EXPECT_EQ(LE16(b, 30), 320);
    EXPECT_EQ(LE16(b, 32), 240);
    EXPECT_EQ(LE16(b, 34), 0x1901);
    EXPECT_EQ(LE16(b, 36), 2);
    EXPECT_EQ(LE16(b, 38), 44100);
    EXPECT_EQ(LE16(b, 169 + 12), 0x1901);  // the record carries the rate word too

    // Missing fields take the defaults, not the values held before.
    kel.PostText("init 320 240");
    chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {}}}), 2);
    b = ChunkBytes(chunks[1]);
    EXPECT_EQ(LE16(b, 30), 320);
    EXPECT_EQ(LE16(b, 34), 0x0A01);
    EXPECT_EQ(LE16(b, 36), 1);
    EXPECT_EQ(LE16(b, 38), 8000);

    auto* info = new HeaderInfoRecord{640, 480, 12.5f, 2, 16000};
    kel.PostMessage(CMessage(MSG_HEADER_INFO, info, true, ROUTE_LOCAL));
    chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {}}}), 3);
    b = ChunkBytes(chunks[2]);
    EXPECT_EQ(LE16(b, 30), 640);
    EXPECT_EQ(LE16(b, 34), 0x1902);
    EXPECT_EQ(LE16(b, 38), 16000);

    // A frame rate of 0 leaves the record's rate word 0, the header's word 0/1.
    kel.PostText("init 176 144 0");
    chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 1, 5)}, {}}}), 4);
    b = ChunkBytes(chunks[3]);
    EXPECT_EQ(LE16(b, 34), 0x0001);
    EXPECT_EQ(LE16(b, 169 + 12), 0);
}

TEST_F(WrapperTest, VideoCodecFollowsFirstPacketAndPersists) {
    struct Case {
        int format;
        uint8_t codec;
    };
    // An unknown format keeps the id of the unit before.
    const Case cases[] = {{MEDIA_FORMAT_H264, 0x40},
                          {MEDIA_FORMAT_YUV420P, 0x40},
                          {MEDIA_FORMAT_KBOR_Q30, 0x20},
                          {MEDIA_FORMAT_KBOR_Q40, 0x30},
                          {MEDIA_FORMAT_THEORA, 0x50}};
    size_t n = 0;
    for (const Case& c : cases) {
        auto chunks = Send(Bundle({{{MakePacket(c.format, 1, 5)}, {}}}), ++n);
        EXPECT_EQ(ChunkBytes(chunks.back())[169 + 7], c.codec) << c.format;
    }
}

// (kind, time) of every media record of a chunk, walked by its lengths.
std::vector<std::pair<uint8_t, uint32_t>> MediaTimes(const CMessage& chunk) {
    const std::vector<uint8_t> b = ChunkBytes(chunk);
    std::vector<std::pair<uint8_t, uint32_t>> times;
    for (size_t at = 0; at + 16 <= b.size();) {
        const uint32_t len = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
        if (len < 16 || at + len > b.size()) break;
        if ((b[at + 6] & 0x80) == 0)
            times.emplace_back(b[at + 6], b[at + 8] | b[at + 9] << 8 | b[at + 10] << 16 |
                                              static_cast<uint32_t>(b[at + 11]) << 24);
        at += len;
    }
    return times;
}

// A source that restarts its times (a player's stop and start, a new file, the test source
// started again): the records go on from the end of the latest one written, for both media,
// and a small step back of one medium is held at the end of its previous record.
TEST_F(WrapperTest, RecordTimesNeverGoBackWhenTheSourceRestarts) {
    kel.PostText("init 176 144 25 1 16000");
    // Before the restart: pictures at 19.12 and 19.16 s, sound at 19.08 s lasting 0.1 s.
    Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 19.12, 10), MakePacket(MEDIA_FORMAT_THEORA, 19.16, 10)},
                  {MakePacket(MEDIA_FORMAT_VORBIS, 19.08, 10, 1, 0.1)}}}),
         1);
    // After it: a picture at 0.04 s, sound at 1.28 s and then 1.249 s (the encoder's own step
    // back), then both media on.
    auto chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 0.04, 10)}, {}},
                               {{}, {MakePacket(MEDIA_FORMAT_VORBIS, 1.28, 10, 1, 0.05)}},
                               {{}, {MakePacket(MEDIA_FORMAT_VORBIS, 1.249, 10, 1, 0.05)}},
                               {{MakePacket(MEDIA_FORMAT_THEORA, 0.5, 10)},
                                {MakePacket(MEDIA_FORMAT_VORBIS, 1.3, 10, 1, 0.05)}}}),
                       2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(MediaTimes(chunks[0]),
              (std::vector<std::pair<uint8_t, uint32_t>>{{0x10, 19120}, {0x10, 19160}, {0x20, 19080}}));
    // The latest record ends at 19.2 s (the picture at 19.16 s lasts 40 ms): the new base puts
    // the picture at 0.04 s there; the sound joins the same base. The sound's step back of
    // 31 ms waits for the end of the sound before it (20.44 s + 50 ms), and so does the next.
    EXPECT_EQ(MediaTimes(chunks[1]),
              (std::vector<std::pair<uint8_t, uint32_t>>{
                  {0x10, 19200}, {0x20, 20440}, {0x20, 20490}, {0x10, 19660}, {0x20, 20540}}));
    // Started again once more: on from the latest end (20.54 s + 50 ms) once more.
    chunks = Send(Bundle({{{MakePacket(MEDIA_FORMAT_THEORA, 0.0, 10)}, {MakePacket(MEDIA_FORMAT_VORBIS, 0.0, 10)}}}), 3);
    EXPECT_EQ(MediaTimes(chunks[2]), (std::vector<std::pair<uint8_t, uint32_t>>{{0x10, 20590}, {0x20, 20590}}));
}

// A record never begins inside the record before it of its medium (a video record lasts its
// pictures at the stream's 25 a second, 40 ms each; an audio record its duration). The second
// batch of each case follows a restart or a small step; the times are worked out by hand.
struct OverlapCase {
    const char* name;
    // Per unit: video time and picture count (count 0: none), audio time and duration (0: none).
    struct Unit {
        double video;
        int pictures;
        double audio;
        double audioDuration;
    };
    std::vector<Unit> before, after;
    std::vector<std::pair<uint8_t, uint32_t>> expected;  // the records of the second chunk
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class WrapperOverlap : public ::testing::TestWithParam<OverlapCase> {};

CMessage OverlapBundle(const std::vector<OverlapCase::Unit>& units) {
    std::vector<UnitPackets> out;
    for (const OverlapCase::Unit& u : units) {
        UnitPackets p;
        if (u.pictures > 0) p.video.push_back(MakePacket(MEDIA_FORMAT_THEORA, u.video, 10, u.pictures));
        if (u.audioDuration > 0) p.audio.push_back(MakePacket(MEDIA_FORMAT_VORBIS, u.audio, 10, 1, u.audioDuration));
        out.push_back(p);
    }
    return Bundle(out);
}

TEST_P(WrapperOverlap, RecordsBeginAtOrAfterTheEndOfTheOneBefore) {
    const OverlapCase& c = GetParam();
    CaptureNode out;
    CKelHeaderWrapper kel;
    kel.AddOutput(&out);
    out.AddInput(&kel);
    kel.PostText("init 176 144 25 1 16000");
    kel.PostMessage(OverlapBundle(c.before));
    kel.PostMessage(OverlapBundle(c.after));
    ASSERT_TRUE(out.WaitFor(MSG_STREAM_CHUNK, 2));
    EXPECT_EQ(MediaTimes(out.Messages(MSG_STREAM_CHUNK)[1]), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperOverlap,
    ::testing::Values(
        // 35 pictures from 19.904 s run to 21.304 s; the next, at 20.304 s after a restart,
        // begins 1 s inside them (though after their start): a new base at 21.304 s.
        OverlapCase{"RestartInsideTheRecordBefore",
                    {{19.904, 35, 0, 0}},
                    {{20.304, 13, 0, 0}, {20.824, 2, 0, 0}},
                    {{0x10, 21304}, {0x10, 21824}}},
        // 5 pictures from 10 s end at 10.2 s: one at 10.1 s waits there; the next goes on
        // from its own end.
        OverlapCase{"SmallStepBackWaitsForTheEnd",
                    {{10.0, 5, 0, 0}},
                    {{10.1, 1, 0, 0}, {10.24, 1, 0, 0}},
                    {{0x10, 10200}, {0x10, 10240}}},
        OverlapCase{"RightAtTheEnd", {{10.0, 5, 0, 0}}, {{10.2, 1, 0, 0}}, {{0x10, 10200}}},
        OverlapCase{"AfterAGap", {{10.0, 5, 0, 0}}, {{11.0, 1, 0, 0}}, {{0x10, 11000}}},
        // Back before the start of the record before: on from its end.
        OverlapCase{"BackBeforeTheStart", {{19.12, 2, 0, 0}}, {{0.04, 1, 0, 0}}, {{0x10, 19200}}},
        // Sound of 2.1 s from 5 s and 50 pictures from 5 s (to 7 s); after the restart the
        // sound at 6 s opens the base at the latest end, 7.1 s, and the pictures at 6 s join
        // it: both at 7.1 s, in step as they came.
        OverlapCase{"SoundOpensTheBasePicturesJoin",
                    {{5.0, 50, 5.0, 2.1}},
                    {{0, 0, 6.0, 0.5}, {6.0, 5, 0, 0}, {6.2, 1, 6.5, 0.5}},
                    {{0x20, 7100}, {0x10, 7100}, {0x10, 7300}, {0x20, 7600}}},
        // A sound record 30 ms inside the one before waits for its end (2 s + 1 s).
        OverlapCase{"SoundStepBackWaitsForTheEnd", {{0, 0, 2.0, 1.0}}, {{0, 0, 2.97, 0.5}}, {{0x20, 3000}}}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// Pictures at 29.97 a second, two to a record: a record lasts 66.73 ms, which no whole
// millisecond holds, so a time line kept in milliseconds would move each record on by a
// fraction. The times stay those of the pictures, however many records come.
TEST(WrapperTimeLine, FractionalRecordLengthsDoNotAddUp) {
    CaptureNode out;
    CKelHeaderWrapper kel;
    kel.AddOutput(&out);
    out.AddInput(&kel);
    kel.PostText("init 176 144 29.97 1 16000");
    std::vector<UnitPackets> units;
    const int records = 900;  // a minute
    for (int k = 0; k < records; ++k)
        units.push_back({{MakePacket(MEDIA_FORMAT_THEORA, k * 2 / 29.97, 10, 2)}, {}});
    kel.PostMessage(Bundle(units));
    ASSERT_TRUE(out.WaitFor(MSG_STREAM_CHUNK, 1));
    const auto times = MediaTimes(out.Messages(MSG_STREAM_CHUNK)[0]);
    ASSERT_EQ(times.size(), static_cast<size_t>(records));
    for (int k = 0; k < records; ++k)
        ASSERT_EQ(times[k].second, static_cast<uint32_t>(k * 2 / 29.97 * 1000.0 + 0.5)) << "record " << k;
}

TEST_F(WrapperTest, BatchLargerThanTheStartBufferIsWrittenWhole) {
    // 55 units of 60000-byte pieces: about 3.3 MB, above the 3 MiB work buffer.
    std::vector<UnitPackets> units;
    for (int i = 0; i < 55; ++i) units.push_back({{MakePacket(MEDIA_FORMAT_THEORA, i * 0.1, 60000, 1, 0, i)}, {}});
    auto chunks = Send(Bundle(units), 1);
    std::vector<uint8_t> b = ChunkBytes(chunks[0]);
    ASSERT_EQ(b.size(), 169u + 55u * 60016u);
    size_t last = 169 + 54u * 60016u;
    EXPECT_EQ(LE32(b, last), 60016u);
    EXPECT_EQ(LE32(b, last + 8), 5400u);
    EXPECT_EQ(b[last + 16 + 59999], static_cast<uint8_t>(54 + 59999));
}

TEST(KelWriterRegistration, WordsAndHeaderInfoRelease) {
    RegisterKelstreamNodes();
    for (const char* w : {"agg", "dataaggregator", "kel", "kelwrapper", "fwri", "filewriter"})
        EXPECT_TRUE(CNodeFactory::IsRegistered(w)) << w;
    auto node = CNodeFactory::Create("kelwrapper");
    ASSERT_TRUE(node);
    EXPECT_STREQ(node->GetName(), "Kelheader wrapper");
    EXPECT_STREQ(CNodeFactory::Create("agg")->GetName(), "Send data aggregator");
    EXPECT_STREQ(CNodeFactory::Create("fwri")->GetName(), "File writer");
    // Released through the registered rule (the sanitizer trees catch a wrong one).
    { CMessage m(MSG_HEADER_INFO, new HeaderInfoRecord, true, ROUTE_LOCAL); }
}

}  // namespace
