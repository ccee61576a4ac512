/*
 * Checks KelReader and the writer classes for versions 1.1, 2.0 and 2.1. The reader tests put
 * together a header and records with the kelfix builders, save the bytes to a temporary file, open
 * it with OpenStream and collect what follows through ReadAll. The writer tests go the other way:
 * WriteWith runs a writer over a real file and returns its bytes, which are checked at fixed
 * offsets or read back through KelReader. The last test drives all three writers through their
 * common base on a device that accepts no data.
 */
#include "kelstream/CMediaFormatKelV2_0.h"
#include "kelstream/CMediaFormatKelV2_1.h"
#include "kelstream/CMediaFormatKelV1_1.h"
#include "kelstream/KelReader.h"

#include <gtest/gtest.h>

#include "KelFixtures.h"

using namespace kelfix;

namespace {
// One record as the reader reported it. The payload is a copy, so records can still be compared
// after reading has moved on.
struct Rec {
    int kind, codec, count;
    int64_t time;
    int headerSize;
    uint32_t length;
    std::vector<uint8_t> payload;
};

// Reads every record to the end; ok tells whether the reader stopped cleanly at the end.
std::vector<Rec> ReadAll(KelReader& r) {
    std::vector<Rec> out;
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    int hs = 0;
    // The length covers the record's own header: a 2.0 record with 3 payload bytes comes back with
    // len 19 and hs 16.
    while (r.ReadRecord(&rec, &len, &hs)) {
        Rec x{};
        x.headerSize = hs;
        x.length = len;
        // The value -99 marks a record whose fields the reader refused to parse, so it can't be
        // mistaken for a real kind.
        if (!r.ParseRecordHeader(rec, len, &x.kind, &x.codec, &x.count, &x.time)) x.kind = -99;
        // An unknown kind has header size -1. Without this check the copy would start one byte
        // before the record.
        if (hs > 0) x.payload.assign(rec + hs, rec + len);
        out.push_back(x);
    }
    return out;
}
}  // namespace

TEST(KelReader, Version20FileFromTheWrapper) {
    Bytes f = Header20(0x3000, 176, 144, 0x1902, 1, 8000);
    // 64 fixed bytes plus 105 bytes of XML text.
    ASSERT_EQ(f.size(), 169u);
    f.raw(Record20(0x90, 0x50, 0, 0, {9, 9}).b);
    f.raw(Record20(0x10, 0x50, 1, 2500, {1, 2, 3}, 0x1902).b);
    f.raw(Record20(0x20, 0x10, 3, 2600, {4, 5}).b);
    // Count 5 and time 99 are put into this record on purpose: the reader must report -1 for both,
    // because it gives no count or time for kind 0x40.
    f.raw(Record20(0x40, 0x77, 5, 99, {6}).b);
    std::string path = WriteTemp("v20.kel", f.b);

    KelReader r;
    StreamInfo info;
    ASSERT_TRUE(r.OpenStream(path, info));
    EXPECT_EQ(info.headerLength, 169);
    EXPECT_EQ(std::string(info.magic, 16), "RORIREREDUV_V2.0");
    EXPECT_EQ(info.streamFlags, 0x3000);
    EXPECT_EQ(info.width, 176);
    EXPECT_EQ(info.height, 144);
    // The rate word 0x1902 is 0x19 over 0x02, so 25 / 2 = 12.5.
    EXPECT_DOUBLE_EQ(info.frameRate, 12.5);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 8000);
    EXPECT_EQ(info.bitRate, 0);
    // Opening the file does not take codec ids from the records: both stay at -1 although the
    // records carry 0x50 and 0x10.
    EXPECT_EQ(info.audioCodecId, -1);
    EXPECT_EQ(info.videoCodecId, -1);
    EXPECT_STREQ(info.title, "live");

    std::vector<Rec> recs = ReadAll(r);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].kind, 0x90);
    EXPECT_EQ(recs[0].payload, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(recs[1].kind, 0x10);
    EXPECT_EQ(recs[1].codec, 0x50);
    EXPECT_EQ(recs[1].count, 1);
    EXPECT_EQ(recs[1].time, 2500);
    EXPECT_EQ(recs[1].headerSize, 16);
    EXPECT_EQ(recs[1].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(recs[2].kind, 0x20);
    EXPECT_EQ(recs[2].count, 3);
    EXPECT_EQ(recs[3].kind, 0x40);
    EXPECT_EQ(recs[3].count, -1);
    EXPECT_EQ(recs[3].time, -1);

    // ReadAll has used up the file. Rewinding must return to the first record after the file
    // header, not to the header itself: 16 header bytes and 2 payload bytes make 18, and byte 6
    // holds the kind.
    ASSERT_TRUE(r.RewindToData());
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    int hs = 0;
    ASSERT_TRUE(r.ReadRecord(&rec, &len, &hs));
    EXPECT_EQ(len, 18u);
    EXPECT_EQ(rec[6], 0x90);
}

TEST(KelReader, RateWordsRead) {
    // The high byte is divided by the low byte: 0x1901 is 25 / 1. A zero low byte gives rate 0
    // instead of a division by zero, as 0x0500 shows.
    struct Case {
        uint16_t word;
        double rate;
    } cases[] = {{0x0A01, 10.0}, {0x1902, 12.5}, {0x0000, 0.0}, {0x0500, 0.0}, {0x1901, 25.0}};
    for (const Case& c : cases) {
        std::string path = WriteTemp("rate.kel", Header20(0, 16, 16, c.word, 0, 0).b);
        KelReader r;
        StreamInfo info;
        ASSERT_TRUE(r.OpenStream(path, info));
        EXPECT_DOUBLE_EQ(info.frameRate, c.rate) << std::hex << c.word;
    }
}

TEST(KelReader, SecondFileHeaderIsAnUnknownKindAndReadingGoesOn) {
    Bytes f = Header20(0x1000, 176, 144, 0x0A01, 1, 8000);
    // A file header starts with its own length just as a record does, so the reader can step over
    // it and find the next record. The 0x30 record is skipped over in the same way.
    f.raw(Header20(0x1000, 176, 144, 0x0A01, 1, 8000).b);
    f.raw(Record20(0x30, 0, 0, 0, {1}).b);
    f.raw(Record20(0x10, 0x20, 1, 100, {7}).b);
    KelReader r;
    StreamInfo info;
    ASSERT_TRUE(r.OpenStream(WriteTemp("hdr2.kel", f.b), info));
    std::vector<Rec> recs = ReadAll(r);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].headerSize, -1);
    EXPECT_EQ(recs[0].kind, -99);  // refused when its fields are asked for
    EXPECT_EQ(recs[1].headerSize, -1);
    EXPECT_EQ(recs[1].kind, -99);
    EXPECT_EQ(recs[2].kind, 0x10);
}

// The declared length includes the length field. 64000 is the largest accepted value, and a record
// must also be present in full, so 1000 declared with 500 stored ends the reading.
TEST(KelReader, RecordLengthLimits) {
    struct Case {
        const char* name;
        uint32_t declared;
        size_t present;  // bytes of the record really in the file
        size_t expectRecords;
    } cases[] = {
        {"exactly 64000", 64000, 64000, 1},
        {"64001", 64001, 64001, 0},
        {"length 3", 3, 3, 0},
        {"truncated", 1000, 500, 0},
    };
    for (const Case& c : cases) {
        Bytes f = Header20(0x1000, 176, 144, 0x0A01, 1, 8000);
        f.raw(Record20(0x10, 0x20, 1, 40, {1}).b);
        Bytes rec;
        rec.u32(c.declared);
        // The fields written by hand take 12 bytes, so the zeros bring the record to exactly the
        // wanted size: 64000 needs 63988 of them.
        if (c.present > 4) rec.u8(0).u8(1).u8(0x10).u8(0x20).u32(80).zeros(c.present - 12);
        f.raw(rec.b);
        // The length field alone is 4 bytes, so for the case with 3 bytes present one is cut off
        // again and the file ends inside that field.
        if (c.present < 4) f.b.resize(f.b.size() - (4 - c.present) + 0);
        KelReader r;
        StreamInfo info;
        ASSERT_TRUE(r.OpenStream(WriteTemp("limits.kel", f.b), info)) << c.name;
        std::vector<Rec> recs = ReadAll(r);
        // The good record in front is returned in each case: a bad length ends the reading but
        // does not take back earlier records.
        EXPECT_EQ(recs.size(), 1 + c.expectRecords) << c.name;
        if (c.expectRecords) {
            EXPECT_EQ(recs.back().length, c.declared) << c.name;
        }
    }
}

TEST(KelReader, TooShortAndUnknownFiles) {
    KelReader r;
    StreamInfo info;
    std::vector<uint8_t> small = Header20(0x1000, 176, 144, 0x0A01, 1, 8000).b;
    // One byte less than the 64-byte fixed part of a 2.0 header.
    small.resize(63);
    EXPECT_FALSE(r.OpenStream(WriteTemp("short.kel", small), info));
    EXPECT_FALSE(r.IsOpen());

    // Long enough for a header but without a known magic, so this fails for a different reason
    // than the short file and leaves a different state behind.
    std::vector<uint8_t> nomagic(200, 0x41);
    EXPECT_FALSE(r.OpenStream(WriteTemp("nomagic.kel", nomagic), info));
    EXPECT_TRUE(r.IsOpen());  // stays open without a format until Close
    const uint8_t* rec = nullptr;
    uint32_t len = 0;
    int hs = 0;
    EXPECT_FALSE(r.ReadRecord(&rec, &len, &hs));
    r.Close();
    EXPECT_FALSE(r.IsOpen());
    EXPECT_FALSE(r.OpenStream(testing::TempDir() + "orv-does-not-exist-" + std::to_string(getpid()) + ".kel", info));
}

TEST(KelReader, Version11WithTitleAndAuxRecords) {
    // The bit rate is given in thousands here: 64 is reported as 64000.
    Bytes f = Header11(0x3000, 25, 320, 240, 2, 22050, 64, "News");
    f.raw(Record11Aux(0x80, 4, {1, 2}).b);
    f.raw(Record11(0x10, 0x20, 1, {3, 4, 5}).b);
    f.raw(Record11(0x20, 0x10, 2, {6}).b);
    f.raw(Record11Aux(0x40, 9, {7}).b);
    KelReader r;
    StreamInfo info;
    ASSERT_TRUE(r.OpenStream(WriteTemp("v11.kel", f.b), info));
    EXPECT_EQ(std::string(info.magic, 16), "RORIREREDUV_V1.1");
    EXPECT_STREQ(info.title, "News");
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_DOUBLE_EQ(info.frameRate, 25.0);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 22050);
    EXPECT_EQ(info.bitRate, 64000);
    EXPECT_EQ(info.streamFlags, 0x3000);
    std::vector<Rec> recs = ReadAll(r);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].kind, 0x80);
    EXPECT_EQ(recs[0].headerSize, 16);
    EXPECT_EQ(recs[0].count, -1);
    EXPECT_EQ(recs[1].kind, 0x10);
    EXPECT_EQ(recs[1].codec, 0x20);
    EXPECT_EQ(recs[1].count, 1);
    // Media records of this version carry no time, so the reader reports -1. Their header is 8
    // bytes, while the aux kinds 0x80 and 0x40 have 16.
    EXPECT_EQ(recs[1].time, -1);
    EXPECT_EQ(recs[1].headerSize, 8);
    EXPECT_EQ(recs[1].payload, (std::vector<uint8_t>{3, 4, 5}));
    EXPECT_EQ(recs[2].kind, 0x20);
    EXPECT_EQ(recs[2].count, 2);
    EXPECT_EQ(recs[3].kind, 0x40);
    EXPECT_EQ(recs[3].headerSize, 16);
    EXPECT_EQ(recs[3].payload, (std::vector<uint8_t>{7}));
}

TEST(KelReader, Version21WithBackLinksAndAux) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><mediainfo><general artist=\"Me\" >Show</general>"
        "<audio codecname=\"vorbis\" ></audio><video ></video></mediainfo>";
    // The rate is two 16-bit halves here, 1250 over 100, which gives 12.5. Unlike in 1.1, the bit
    // rate is stored in full.
    Bytes f = Header21(0, 0x3000, 352, 288, (1250u << 16) | 100, 2, 44100, 96000, text);
    uint32_t hlen = static_cast<uint32_t>(f.size());
    // The first argument is the back link, the length of whatever stands just before the record.
    // The first record gets the header's length, the next gets 30 (28 + 2), and the aux record
    // gets 29 (28 + 1).
    Bytes v = Record21(hlen, 0x10, 0x40, 1, 40, {1, 2});
    Bytes a = Record21(static_cast<uint32_t>(v.size()), 0x20, 0x10, 300, 80, {3});
    Bytes x = Aux21(static_cast<uint32_t>(a.size()), {4, 5, 6});
    f.raw(v.b).raw(a.b).raw(x.b);
    KelReader r;
    StreamInfo info;
    ASSERT_TRUE(r.OpenStream(WriteTemp("v21.kel", f.b), info));
    EXPECT_EQ(std::string(info.magic, 16), "RORIREREDUV_V2.1");
    EXPECT_DOUBLE_EQ(info.frameRate, 12.5);
    EXPECT_EQ(info.bitRate, 96000);
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_STREQ(info.title, "Show");
    EXPECT_STREQ(info.artist, "Me");
    EXPECT_STREQ(info.audioCodecName, "vorbis");
    std::vector<Rec> recs = ReadAll(r);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].headerSize, 28);
    EXPECT_EQ(recs[0].codec, 0x40);
    EXPECT_EQ(recs[0].time, 40);
    EXPECT_EQ(recs[1].count, 300);  // 32-bit counts in this version
    EXPECT_EQ(recs[2].kind, 0x40);
    EXPECT_EQ(recs[2].headerSize, 24);
    EXPECT_EQ(recs[2].count, -1);
    EXPECT_EQ(recs[2].payload, (std::vector<uint8_t>{4, 5, 6}));
}

namespace {
// Runs fill on a writer over a new file and returns the bytes written. Because fill is a plain
// function pointer, only lambdas without captures fit, and the Format must be named at the call.
template <typename Format>
std::vector<uint8_t> WriteWith(void (*fill)(Format&)) {
    std::string path = testing::TempDir() + "orv-" + std::to_string(getpid()) + "-written.kel";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    {
        // The inner block destroys the writer before its file is closed and read back.
        Format fmt(f);
        fill(fmt);
    }
    std::fclose(f);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> bytes;
    // An int, so that a 0xFF byte is not taken for EOF.
    int c;
    while ((c = std::fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(in);
    return bytes;
}
}  // namespace

TEST(KelFormatWriters, Version20HeaderAndConfigRecord) {
    auto bytes = WriteWith<CMediaFormatKelV2_0>([](CMediaFormatKelV2_0& fmt) {
        StreamInfo& info = fmt.WriteInfo();
        info.frameRate = 12.5;
        info.width = 176;
        info.height = 144;
        info.videoCodecId = 0x50;
        // Stored in whole thousands with the rest cut off, so the header holds 20, not 21.
        info.bitRate = 20999;
        SetInfoText(info.title, "live");
        fmt.WriteHeader();
        const uint8_t cfg[3] = {1, 2, 3};
        // With count and time 0 the payload is written as a configuration record, kind 0x90. Its
        // codec byte comes from videoCodecId in WriteInfo, not from the call.
        fmt.WriteVideoRecord(cfg, 3, 0, 0);
    });
    ASSERT_GE(bytes.size(), 64u);
    uint32_t hlen = bytes[0] | (bytes[1] << 8);
    EXPECT_EQ(bytes[5], 0);  // the library's own writer stores 0 here
    EXPECT_EQ(bytes[6], 0x80);
    // The writer stores 12.5 as 125 / 10, low byte first. The reader gets the same rate from this
    // as from 25 / 2.
    EXPECT_EQ(bytes[34] | (bytes[35] << 8), (125 << 8) | 10);
    EXPECT_EQ(bytes[60] | (bytes[61] << 8), 20);
    // A 16-byte record header and 3 payload bytes.
    ASSERT_EQ(bytes.size(), hlen + 19);
    const uint8_t* rec = bytes.data() + hlen;
    EXPECT_EQ(rec[0], 19);
    EXPECT_EQ(rec[5], 1);
    EXPECT_EQ(rec[6], 0x90);
    EXPECT_EQ(rec[7], 0x50);

    // Read back through the reader: 12.5 fps.
    KelReader r;
    StreamInfo info;
    ASSERT_TRUE(r.OpenStream(WriteTemp("rt.kel", bytes), info));
    EXPECT_DOUBLE_EQ(info.frameRate, 12.5);
    EXPECT_STREQ(info.title, "live");
}

TEST(KelFormatWriters, Version20RatesAboveTheByteUseTheRatioSearch) {
    // Ten times the rate over 10 is used while it fits a byte: 25.0 gives 250. 30.0 would give
    // 300, so a ratio of two bytes is searched for instead.
    EXPECT_EQ(CMediaFormatKelV2_0::RateWord(25.0), (250 << 8) | 10);
    EXPECT_EQ(CMediaFormatKelV2_0::RateWord(30.0), (30 << 8) | 1);
    // No 8-bit fraction comes closer to 29.97 than 30/1.
    EXPECT_EQ(CMediaFormatKelV2_0::RateWord(29.97), (30 << 8) | 1);
}

TEST(KelFormatWriters, Version21And11RoundTrip) {
    auto b21 = WriteWith<CMediaFormatKelV2_1>([](CMediaFormatKelV2_1& fmt) {
        fmt.WriteInfo().frameRate = 7.5;
        fmt.WriteInfo().audioCodecId = 0x10;
        fmt.WriteHeader();
        const uint8_t d[2] = {1, 2};
        fmt.WriteAudioRecord(d, 2, 7, 1234);
        fmt.WriteAux40Record(d, 2, 0, 0);
    });
    KelReader r;
    StreamInfo info;
    ASSERT_TRUE(r.OpenStream(WriteTemp("rt21.kel", b21), info));
    EXPECT_DOUBLE_EQ(info.frameRate, 7.5);
    std::vector<Rec> recs = ReadAll(r);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind, 0x20);
    EXPECT_EQ(recs[0].count, 7);
    EXPECT_EQ(recs[0].time, 1234);
    EXPECT_EQ(recs[1].kind, 0x40);
    // Back links: the audio record points at the header, the aux record at the audio record.
    size_t hlen = info.headerLength;
    // The link starts at byte 4 of a record, and the audio record is 28 + 2 = 30 bytes long. Only
    // the low byte is compared, so this holds while the header is shorter than 256 bytes.
    EXPECT_EQ(b21[hlen + 4], hlen);
    EXPECT_EQ(b21[hlen + 30 + 4], 30);

    auto b11 = WriteWith<CMediaFormatKelV1_1>([](CMediaFormatKelV1_1& fmt) {
        // Version 1.1 keeps whole frames per second and cuts the fraction, so 12.9 reads back as
        // 12.0.
        fmt.WriteInfo().frameRate = 12.9;
        fmt.WriteInfo().videoCodecId = 0x20;
        SetInfoText(fmt.WriteInfo().title, "News");
        fmt.WriteHeader();
        const uint8_t d[1] = {5};
        // The time 999 has no place in a 1.1 media record and reads back as -1.
        fmt.WriteVideoRecord(d, 1, 1, 999);
    });
    KelReader r11;
    ASSERT_TRUE(r11.OpenStream(WriteTemp("rt11.kel", b11), info));
    EXPECT_STREQ(info.title, "News");
    EXPECT_DOUBLE_EQ(info.frameRate, 12.0);
    recs = ReadAll(r11);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].codec, 0x20);
    EXPECT_EQ(recs[0].time, -1);
}

// A full device: the writers say 0 for the record that did not fit and write nothing after it,
// for every version.
TEST(KelFormatWriters, FailedWriteIsReportedAndNothingFollowsIt) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // With buffering, small writes would seem to succeed and the error would show only at a later
    // flush.
    std::setvbuf(full, nullptr, _IONBF, 0);  // every write reaches the device at once
    const uint8_t payload[40] = {};
    CMediaFormatKelV2_0 v20(full);
    CMediaFormatKelV2_1 v21(full);
    CMediaFormatKelV1_1 v11(full);
    for (CMediaFormatBase* fmt : {static_cast<CMediaFormatBase*>(&v20), static_cast<CMediaFormatBase*>(&v21),
                                  static_cast<CMediaFormatBase*>(&v11)}) {
        EXPECT_FALSE(fmt->WriteFailed());
        EXPECT_EQ(fmt->WriteHeader(), 0u);
        EXPECT_TRUE(fmt->WriteFailed());
        EXPECT_EQ(fmt->LastRecordLength(), 0u);
        EXPECT_EQ(fmt->WriteAudioRecord(payload, sizeof(payload), 1, 100), 0u);
        EXPECT_EQ(fmt->WriteVideoRecord(payload, sizeof(payload), 1, 100), 0u);
        // The three writers share this stream, so its error flag is cleared before the next one
        // has its turn.
        std::clearerr(full);
    }
    std::fclose(full);
}
