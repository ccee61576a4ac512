/*
 * Checks the writers of MPEG-4 Visual headers bit by bit, then the helpers that find pictures and
 * cut user data, and last has ffmpeg decode a stream that carries these headers. Pointer and
 * length go to the writers by reference: a null pointer brings back a malloc'd block, which Take
 * copies and frees, while a caller's buffer is appended to at the current length. Bits and Skip
 * read the result back through BitReader, so the header tests lean on the reader that a later test
 * checks by itself.
 */
#include "liveencoder/video/BitReader.h"
#include "liveencoder/video/BitWriter.h"
#include "liveencoder/video/Mpeg4VisualHeaders.h"

#include "encoding/tests/EncoderTestTools.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a malloc'd header into a vector and frees it.
Bytes Take(uint8_t* p, uint32_t n) {
    Bytes out(p, p + n);
    std::free(p);
    return out;
}

// Steps of at most 16 bits keep every single read small. For n = 57 it reads 16 three times and
// then 9; for n = 0 it ends in GetBits(0), which consumes nothing.
void Skip(BitReader& r, uint32_t n) {
    for (; n > 16; n -= 16) r.GetBits(16);
    r.GetBits(n);
}

// Each call starts a new reader at bit 0, so `from` is an absolute offset in the header and the
// checks don't depend on their order.
std::string Bits(const Bytes& b, uint32_t from, uint32_t n) {
    BitReader r(b.data(), static_cast<uint32_t>(b.size() * 8));
    Skip(r, from);
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += r.GetBits(1) ? '1' : '0';
    return s;
}

TEST(Mpeg4VisualHeaders, VisualObjectSequenceAndObjectBytes) {
    uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(CreateVosh(p, n, 8));
    EXPECT_EQ(Take(p, n), (Bytes{0x00, 0x00, 0x01, 0xB0, 0x08}));

    // Take has freed the old block. A pointer left non-null would be taken as a buffer to append
    // to, so both values go back to the start.
    p = nullptr;
    n = 0;
    ASSERT_TRUE(CreateVo(p, n));
    EXPECT_EQ(Take(p, n), (Bytes{0x00, 0x00, 0x01, 0xB5, 0x08, 0x00, 0x00, 0x01, 0x00}));
}

TEST(Mpeg4VisualHeaders, VolFieldsByHand) {
    struct Case {
        bool ticks;
        uint32_t resolution;
        uint8_t bits;
    };
    // At 10 pictures a second the ticks flag gives a resolution of 10, whose increments 0 to 9
    // need 4 bits. Without it the resolution is 30000, which lies between 2^14 and 2^15 and so
    // needs 15.
    for (Case c : {Case{true, 10, 4}, Case{false, 30000, 15}}) {
        uint8_t* p = nullptr;
        uint32_t n = 0;
        uint8_t bits = 0;
        ASSERT_TRUE(CreateVol(p, n, 1, 10.0, c.ticks, 176, 144, bits));
        Bytes vol = Take(p, n);
        // 15 bytes are 120 bits, exactly where the last field check ends (103 + 17), so nothing
        // below reads past the header.
        ASSERT_EQ(vol.size(), 15u);
        EXPECT_EQ(bits, c.bits);
        // start code; random_accessible 0, type 1, identifier 1, verid 1, priority 1, aspect 1,
        // control 0, shape 00, marker 1
        EXPECT_EQ(Bits(vol, 0, 32), "00000000000000000000000100100000");
        // The widths 1+8+1+4+3+4+1+2+1 make 25 bits, which puts the time resolution at bit 57.
        EXPECT_EQ(Bits(vol, 32, 25), std::string("0") + "00000001" + "1" + "0001" + "001" + "0001" + "0" + "00" + "1");
        BitReader r(vol.data(), 120);
        Skip(r, 57);
        EXPECT_EQ(r.GetBits(16), c.resolution);
        EXPECT_EQ(Bits(vol, 73, 3), "101");  // marker, fixed_vop_rate 0, marker
        EXPECT_EQ(Bits(vol, 76, 13), "0000010110000");
        EXPECT_EQ(Bits(vol, 89, 1), "1");
        EXPECT_EQ(Bits(vol, 90, 13), "0000010010000");
        // marker, interlaced .. scalability, then next_start_code(): 0 and ones.
        EXPECT_EQ(Bits(vol, 103, 17), std::string("1") + "010001100" + "0111111");
    }
}

TEST(Mpeg4VisualHeaders, WritersAppendInOneBuffer) {
    uint8_t buf[64];
    // With a non-zero fill, a writer that merely sets bits, or skips a byte, shows in the values
    // checked below.
    std::memset(buf, 0xAA, sizeof buf);
    uint8_t* p = buf;
    uint32_t n = 0;
    uint8_t bits = 0;
    ASSERT_TRUE(CreateVosh(p, n, 3));
    ASSERT_TRUE(CreateVo(p, n));
    ASSERT_TRUE(CreateVol(p, n, 17, 29.97, false, 352, 288, bits));
    // The buffer pointer stays put and n alone moves on, so the third header begins at 5 + 9 = 14.
    EXPECT_EQ(p, buf);
    EXPECT_EQ(n, 5u + 9u + 15u);
    EXPECT_EQ(buf[4], 3);
    EXPECT_EQ(buf[14 + 3], 0x20);
    EXPECT_EQ(buf[14 + 5] >> 7, 1);  // low bit of the object type 17 (0001 0001) after one bit
}

TEST(Mpeg4VisualHeaders, VolRefusesRatesWithoutResolution) {
    // 0.49 is refused and 0.5 further down is accepted with one bit, as rounding to a whole
    // resolution of 0 or 1 would give. The odd starting values 7 and 99 prove that a refusal
    // leaves all three outputs alone.
    for (double rate : {0.49, 0.0, -3.0, std::nan("")}) {
        uint8_t* p = nullptr;
        uint32_t n = 7;
        uint8_t bits = 99;
        EXPECT_FALSE(CreateVol(p, n, 1, rate, true, 176, 144, bits)) << rate;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(n, 7u);
        EXPECT_EQ(bits, 99);
    }
    uint8_t* p = nullptr;
    uint32_t n = 0;
    uint8_t bits = 0;
    ASSERT_TRUE(CreateVol(p, n, 1, 0.5, true, 176, 144, bits));
    EXPECT_EQ(bits, 1);
    std::free(p);
}

TEST(Mpeg4VisualHeaders, BitWriterAndReaderLimits) {
    uint8_t buf[8] = {};
    BitWriter w(buf, 40);
    w.PutBits(0x5, 3);
    EXPECT_EQ(w.Error(), 0);
    // 3 + 33 bits would still fit in 40, so it is the width above 32 that is refused here, not the
    // lack of room.
    w.PutBits(0, 33);
    EXPECT_EQ(w.Error(), BitWriter::kErrorRange);
    // The limit counts bits and is inclusive: 32 + 8 fill it without error, and one more bit sets
    // the range error.
    BitWriter edge(buf, 40);
    edge.PutBits(0xFFFFFFFF, 32);
    edge.PutBits(0xFF, 8);
    EXPECT_EQ(edge.Error(), 0);
    edge.PutBits(1, 1);
    EXPECT_EQ(edge.Error(), BitWriter::kErrorRange);

    const uint8_t data[2] = {0xA5, 0x0F};
    BitReader r(data, 16);
    EXPECT_EQ(r.GetBits(0), 0u);
    EXPECT_EQ(r.GetBits(4), 0xAu);
    EXPECT_EQ(r.GetBits(12), 0x50Fu);
    // All 16 bits are used up, so the read gives 0 and the error flag alone tells it from a real
    // zero bit.
    EXPECT_EQ(r.GetBits(1), 0u);
    EXPECT_EQ(r.Error(), BitReader::kErrorRange);
}

TEST(Mpeg4VisualHeaders, VopTypeAndStartCases) {
    struct Case {
        Bytes bytes;
        int type;
        int vopStart;
    };
    // Outside the short header the type is the top two bits of byte 4: 0x40 is 01 (P), 0x80 is 10
    // (B), 0xC0 is 11 (S), and the shifted case finds 0xB6 there, again 10. A start code with no
    // byte behind it counts as neither type nor start. In the short header, bit 38 is mask 0x02 of
    // byte 4, set in 0x0A and clear in 0x08.
    const std::vector<Case> cases = {
        {{0x00, 0x00, 0x01, 0xB6, 0x40}, VOP_TYPE_P, 0},
        {{0x00, 0x00, 0x01, 0xB6}, VOP_TYPE_NONE, kNoVopStart},
        {{0x00, 0x00, 0x01, 0xB6, 0x00}, VOP_TYPE_I, 0},
        {{0x00, 0x00, 0x01, 0xB6, 0x80}, VOP_TYPE_B, 0},
        {{0x00, 0x00, 0x01, 0xB6, 0xC0}, VOP_TYPE_S, 0},
        {{0x00, 0x00, 0x01, 0xB0, 0x08, 0x00, 0x00, 0x01, 0xB6, 0x11}, VOP_TYPE_I, 5},
        {{0x12, 0x00, 0x00, 0x01, 0xB6, 0x00}, VOP_TYPE_B, 1},  // the type is read at byte 4 whatever precedes
        // H.263 short header: PSC, TR, PTYPE 10 000 010 then the coding type bit at 38.
        {{0x00, 0x00, 0x80, 0x02, 0x08, 0x00}, VOP_TYPE_I, kNoVopStart},
        {{0x00, 0x00, 0x80, 0x02, 0x0A, 0x00}, VOP_TYPE_P, kNoVopStart},
        {{0x00, 0x00, 0x83, 0xFE, 0x0A}, VOP_TYPE_P, kNoVopStart},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(GetVopType(c.bytes.data(), c.bytes.size()), c.type) << i;
        EXPECT_EQ(FindVopStart(c.bytes.data(), c.bytes.size()), c.vopStart) << i;
    }
    EXPECT_EQ(GetVopType(nullptr, 10), VOP_TYPE_NONE);
}

TEST(Mpeg4VisualHeaders, StripUserDataKeepsTheOtherSections) {
    const Bytes in = {0xFF, 0xEE, 0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB2, 'L',
                      'a',  'v',  0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01, 0xB2, 'x'};
    // The block has to come from malloc, since Take calls free on whatever p holds after the call.
    auto* p = static_cast<uint8_t*>(std::malloc(in.size()));
    std::memcpy(p, in.data(), in.size());
    uint32_t n = static_cast<uint32_t>(in.size());
    ASSERT_EQ(StripUserData(p, n), 0);
    // Of 24 bytes 10 remain: the two stray bytes before the first start code go, as do both B2
    // sections, one ended by the next start code and one by the end of the data.
    EXPECT_EQ(Take(p, n), (Bytes{0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09}));

    const Bytes none = {0x01, 0x02, 0x00, 0x00, 0x02};
    p = static_cast<uint8_t*>(std::malloc(none.size()));
    std::memcpy(p, none.data(), none.size());
    uint8_t* before = p;
    n = static_cast<uint32_t>(none.size());
    // Without a start code the call reports failure and leaves pointer, length and bytes as they
    // were, so the caller still owns its block.
    EXPECT_NE(StripUserData(p, n), 0);
    EXPECT_EQ(p, before);
    EXPECT_EQ(Take(p, n), none);
}

// Our three headers in front of FFmpeg's own pictures decode to FFmpeg's own decode of its stream.
TEST(Mpeg4VisualHeaders, FfmpegDecodesItsPicturesBehindOurHeaders) {
    using namespace enctest;
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    const std::string theirs = dir.File("theirs.m4v");
    CommandResult made = RunCommand(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=10 -frames:v 12 "
        "-c:v mpeg4 -bf 0 -g 5 -b:v 200k -f m4v " +
        theirs);
    ASSERT_EQ(made.status, 0) << made.output;
    Bytes stream = enctest::ReadFileBytes(theirs);
    int vop = FindVopStart(stream.data(), stream.size());
    ASSERT_GT(vop, 0);

    // FFmpeg's configuration carries its user data; ours goes without.
    uint32_t configLength = static_cast<uint32_t>(vop);
    auto* config = static_cast<uint8_t*>(std::malloc(configLength));
    std::memcpy(config, stream.data(), configLength);
    ASSERT_EQ(StripUserData(config, configLength), 0);
    Bytes stripped = Take(config, configLength);
    EXPECT_LT(stripped.size(), static_cast<size_t>(vop));
    for (size_t i = 0; i + 3 < stripped.size(); ++i)
        EXPECT_FALSE(stripped[i] == 0 && stripped[i + 1] == 0 && stripped[i + 2] == 1 && stripped[i + 3] == 0xB2);

    uint8_t headers[64];
    uint8_t* p = headers;
    uint32_t n = 0;
    uint8_t bits = 0;
    ASSERT_TRUE(CreateVosh(p, n, 8));
    ASSERT_TRUE(CreateVo(p, n));
    // Size and rate must match the encoded pictures. Each VOP header stores its time increment in
    // as many bits as the resolution asks for, 4 here; a resolution of 30000 would make the
    // decoder read 15 and misplace every field after it.
    ASSERT_TRUE(CreateVol(p, n, 1, 10.0, true, 176, 144, bits));
    Bytes ours(headers, headers + n);
    ours.insert(ours.end(), stream.begin() + vop, stream.end());
    const std::string oursPath = dir.File("ours.m4v");
    enctest::WriteFile(oursPath, ours);

    const std::string md5 = " -f framemd5 -";
    CommandResult a = RunCommand("ffmpeg -v error -f m4v -i " + theirs + md5);
    CommandResult b = RunCommand("ffmpeg -v error -f m4v -i " + oursPath + md5);
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    // Keeps the per-frame hash lines and drops the '#' header lines, which describe the output and
    // not the pictures.
    auto frames = [](const std::string& s) {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < s.size()) {
            size_t end = s.find('\n', at);
            if (end == std::string::npos) end = s.size();
            std::string line = s.substr(at, end - at);
            if (!line.empty() && line[0] != '#') lines.push_back(line);
            at = end + 1;
        }
        return lines;
    };
    std::vector<std::string> fa = frames(a.output), fb = frames(b.output);
    // The count guards the comparison below: two empty lists would be equal as well.
    EXPECT_EQ(fa.size(), 12u);
    EXPECT_EQ(fa, fb);
}

}  // namespace
