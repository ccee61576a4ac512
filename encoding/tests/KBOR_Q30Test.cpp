/*
 * Checks two codecs, made through one interface, against packets and reconstructed pictures worked
 * out by hand. A test opens a codec, fills a planar picture and encodes it. It then compares the
 * packet with an expected bit string, or reads it back with a small decoder for the code tables
 * and blocks. A codec carries its reference picture and key frame state from one call to the next,
 * so the order of the encodes within a test is part of what is tested. The tests that loop over
 * the variants compute their expected numbers from the number of luma levels.
 */
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/kelbo/KborBitReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Holds three full-size planes one after the other, Y, U and V, each width * height bytes with no
// row padding.
struct Picture444 {
    int width, height;
    std::vector<uint8_t> data;
    Picture444(int w, int h, uint8_t y = 128, uint8_t u = 128, uint8_t v = 128)
        : width(w), height(h), data(size_t(w) * h * 3) {
        std::memset(data.data(), y, size_t(w) * h);
        std::memset(data.data() + size_t(w) * h, u, size_t(w) * h);
        std::memset(data.data() + 2 * size_t(w) * h, v, size_t(w) * h);
    }
    uint8_t& Y(int x, int yy) { return data[size_t(yy) * width + x]; }
    uint8_t& U(int x, int yy) { return data[size_t(width) * height + size_t(yy) * width + x]; }
    // The record points into this object's own buffer and copies nothing, so the picture must
    // outlive it and must not be resized while the record is in use.
    KBOR_Picture Record() {
        KBOR_Picture p;
        p.width = uint16_t(width);
        p.height = uint16_t(height);
        p.format = 0;
        p.planes = data.data();
        return p;
    }
};

// The codec must be open, because the buffer size comes from GetMaxOutputSize, which gives -1
// before that. The buffer starts as 0xEE rather than zero, so that a byte the encoder counts but
// does not write shows up in an exact comparison. A failed encode is reported and gives an empty
// vector.
std::vector<uint8_t> Encode(KBOR_Codec& codec, Picture444& picture) {
    std::vector<uint8_t> out(size_t(codec.GetMaxOutputSize()) + 16, 0xEE);
    KBOR_Picture record = picture.Record();
    const int n = codec.EncodePicture(reinterpret_cast<char*>(out.data()), &record, nullptr);
    EXPECT_GT(n, 0);
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// Packs a text of '0' and '1' behind a type byte, the way a frame is laid out.
std::vector<uint8_t> PacketOf(int type, const std::string& bits) {
    // The bit count is rounded up to whole bytes, and the zero fill supplies the padding: 203 bits
    // take 26 bytes, 27 with the type byte.
    std::vector<uint8_t> out(1 + (bits.size() + 7) / 8, 0);
    out[0] = uint8_t(type);
    // The first bit is the highest of its byte: bit 0 sets 0x80 in out[1], and bit 9 sets 0x40 in
    // out[2].
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[1 + i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Holds a factory rather than a codec, so that each test, or each case in it, can start from a
// codec without history.
struct Variant {
    const char* label;
    std::function<std::unique_ptr<KBOR_Codec>()> make;
    int levels;  // luma levels
};

const Variant kVariants[] = {
    {"Q30", [] { return std::make_unique<KBOR_Q30_29>(); }, 16},
    {"Q40", [] { return std::make_unique<KBOR_Q40_11>(); }, 32},
};

// Reads the three tables of a key frame so that tests can look at single blocks.
struct KeyTables {
    // The length is part of the key because codes such as 0 and 00 have the same number and differ
    // only in length.
    std::map<std::pair<int, uint32_t>, int> table[3];  // (length, code) -> symbol

    // Consumes the tables from the reader and leaves it at the first block, so it must run before
    // any block is read. Within a table all the lengths come first, then the codes of the symbols
    // that have one. A length of 0 means the symbol is not used and has no code in the stream.
    explicit KeyTables(KborBitReader& r, int levels) {
        const int n[3] = {levels - 1, levels - 1, levels};
        const int lengthBits[3] = {4, 4, levels == 16 ? 4 : 5};
        // Turns a table index into a signed step. With 16 levels the offset is 7, so the first two
        // tables cover -7 to 7 and the third, one entry longer, -7 to 8.
        const int offset = levels / 2 - 1;
        for (int t = 0; t < 3; ++t) {
            std::vector<int> lengths(size_t(n[t]));
            for (int& l : lengths) l = int(r.Get(lengthBits[t]));
            for (int i = 0; i < n[t]; ++i)
                if (lengths[size_t(i)]) table[t][{lengths[size_t(i)], r.Get(lengths[size_t(i)])}] = i - offset;
        }
    }
    // Adds one bit at a time and stops at the first code that matches, which works because no code
    // is the beginning of another. The result 999 lies outside the range of all symbols, so a bad
    // code or an exhausted reader fails the caller's comparison.
    int Read(KborBitReader& r, int t) const {
        uint32_t code = 0;
        for (int len = 1; len <= 31 && !r.Overrun(); ++len) {
            code = (code << 1) | r.GetBit();
            auto it = table[t].find({len, code});
            if (it != table[t].end()) return it->second;
        }
        return 999;
    }
};

}  // namespace

TEST(KBOR_Codec, InterfaceValues) {
    KBOR_Q30_29 q30;
    KBOR_Q40_11 q40;
    EXPECT_STREQ(q30.GetCodecName(), "Kelbo Video Encoder Q30, version 2.9");
    EXPECT_STREQ(q40.GetCodecName(), "Kelbo Video Encoder Q40, version 1.1");
    EXPECT_EQ(q30.GetCodecId(), 32);
    EXPECT_EQ(q40.GetCodecId(), 48);
    EXPECT_EQ(q30.GetHeaderSize(), 0);
    EXPECT_EQ(q30.GetHeaderData(), nullptr);
    EXPECT_EQ(q30.ReservedA(0, 0, 0, 0, 0), -1);
    EXPECT_EQ(q30.ReservedB(0, 0, 0, 0, 0), 0);
    EXPECT_EQ(q30.ReservedD(0, 0, 0, 0, 0, 0), 1);
    // The arrays hold the luma, chroma and early stop limits, with one entry each for blocks of
    // 16, 8 and 4 samples a side.
    int a[3], b[3], c[3];
    q30.GetThresholds(a, b, c);
    EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{2400, 956, 356}));
    EXPECT_EQ(std::vector<int>(b, b + 3), (std::vector<int>{3600, 1434, 534}));
    EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{240, 95, 35}));
    EXPECT_EQ(q30.GetCodingMode(), 2);
    // Deleting a null picture must be accepted.
    q30.DeletePicture(nullptr);
    KBOR_Picture* p = q30.CreatePicture(32, 16, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, 32);
    EXPECT_EQ(p->height, 16);
    // The format is 2 although 0 was passed as the last argument.
    EXPECT_EQ(p->format, 2);
    q30.DeletePicture(p);
}

TEST(KBOR_Codec, InitEncoderResults) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        // Both sides must be multiples of 8 from 16 to 4088: 20 fails the multiple, 8 is too small
        // and 4096 too large, while 168 and 136 pass without being multiples of 16.
        struct {
            int w, h, result;
        } cases[] = {{20, 16, -1}, {16, 8, -1},   {4096, 16, -1}, {16, 4096, -1}, {8, 16, -1},
                     {16, 16, 0},  {4088, 16, 0}, {168, 136, 0},  {176, 144, 0}};
        for (const auto& c : cases) {
            // A new codec for each case, because a codec that is already open answers -2 whatever
            // the size.
            auto codec = v.make();
            EXPECT_EQ(codec->GetMaxOutputSize(), -1);
            EXPECT_EQ(codec->InitEncoder(c.w, c.h, 0, 0), c.result) << c.w << "x" << c.h;
        }
        auto codec = v.make();
        Picture444 small(16, 16);
        KBOR_Picture record = small.Record();
        char out[64];
        EXPECT_EQ(codec->EncodePicture(out, &record, nullptr), -1);  // not open
        ASSERT_EQ(codec->InitEncoder(176, 144, 0, 0), 0);
        // The refused second call must leave the open codec as it was, which the reference
        // picture's unchanged size shows.
        EXPECT_EQ(codec->InitEncoder(16, 16, 0, 0), -2);
        ASSERT_NE(codec->GetReferencePicture(), nullptr);
        EXPECT_EQ(codec->GetReferencePicture()->width, 176);
        EXPECT_EQ(codec->GetReferencePicture()->height, 144);
        // A picture of another size is refused, not read beyond its end.
        EXPECT_EQ(codec->EncodePicture(out, &record, nullptr), -1);
        // Room for the largest frame the syntax allows: two-level blocks with mixed quadrants
        // and the longest codes, plus the tables.
        EXPECT_EQ(codec->GetMaxOutputSize(),
                  v.levels == 16 ? (1584 * 57 + 844 + 7) / 8 + 1 : (1584 * 59 + 2330 + 7) / 8 + 1);
    }
}

TEST(KBOR_Codec, GreyKeyFrames) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto codec = v.make();
        ASSERT_EQ(codec->InitEncoder(176, 144, 0, 0), 0);
        Picture444 grey(176, 144);
        const std::vector<uint8_t> packet = Encode(*codec, grey);
        std::string bits;
        if (v.levels == 16)
            bits = std::string(120, '0') + Repeat("0000", 7) + "0001" + Repeat("0000", 8) + "1";
        else
            bits = std::string(248, '0') + Repeat("00000", 15) + "00001" + Repeat("00000", 16) + "1";
        // Each of the 44 * 36 blocks takes four bits: two zero chroma steps, the flat bit and the
        // one-bit code of level step 0. With 16 levels the two empty tables take 2 * 15 * 4 = 120
        // bits and the third 16 * 4 + 1 = 65, so the sum is 120 + 65 + 6336 = 6521.
        bits += Repeat("0011", 1584);
        EXPECT_EQ(bits.size(), v.levels == 16 ? 6521u : 6745u);
        EXPECT_EQ(packet.size(), v.levels == 16 ? 817u : 845u);
        EXPECT_EQ(packet, PacketOf(0, bits));
        const KBOR_Picture* rec = codec->GetReferencePicture();
        // Luma comes back as the middle of its level: 128 is level 8 of 16, giving 8 * 16 + 8 =
        // 136, or level 16 of 32, giving 16 * 8 + 4 = 132. Chroma levels are plain multiples of
        // 16, so 128 is kept exactly.
        EXPECT_EQ(rec->planes[0], v.levels == 16 ? 136 : 132);
        EXPECT_EQ(rec->planes[176 * 144], 128);
        EXPECT_EQ(rec->planes[2 * 176 * 144 + 5000], 128);
    }
}

TEST(KBOR_Codec, AllZeroDeltaFrameIs27Bytes) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto codec = v.make();
        ASSERT_EQ(codec->InitEncoder(176, 144, 0, 0), 0);
        Picture444 grey(176, 144);
        // The first frame is sent as a key frame and sets the reference that the second one is
        // coded against.
        Encode(*codec, grey);
        const std::vector<uint8_t> packet = Encode(*codec, grey);
        // Five bits come before the blocks, then two bits for each of the 11 * 9 blocks of 16x16,
        // which makes 5 + 198 = 203.
        EXPECT_EQ(packet, PacketOf(1, "00000" + Repeat("11", 99)));
        EXPECT_EQ(packet.size(), 27u);
        EXPECT_EQ(codec->LastDeltaBits(), 203);
        EXPECT_EQ(codec->GetCounters().selectorUse[0][0], 1);  // selector 0: scheme F at 16x16
        EXPECT_EQ(codec->GetCounters().wholeBlocks[0], 99);
    }
}

TEST(KBOR_Codec, NoSearchPositionsMeansIntraEverywhere) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto codec = v.make();
        ASSERT_EQ(codec->InitEncoder(176, 144, 0, 0), 0);
        // Values outside 0 to 225 end at 225, whereas 0 is a valid setting that turns the search
        // off.
        codec->SetSearchPositions(226);
        EXPECT_EQ(codec->GetSearchPositions(), 225);
        codec->SetSearchPositions(-1);
        EXPECT_EQ(codec->GetSearchPositions(), 225);
        codec->SetSearchPositions(0);
        EXPECT_EQ(codec->GetSearchPositions(), 0);
        Picture444 grey(176, 144);
        Encode(*codec, grey);
        const std::vector<uint8_t> packet = Encode(*codec, grey);
        // Every 4x4 block: bit 0, two zero chroma steps, bit 1 (flat) and the level.
        const int intraBits = v.levels == 16 ? 8 : 9;
        // One bit splits each 16x16 block and one each of its four 8x8 blocks, which then hold
        // four 4x4 blocks. With 16 levels that is 5 + 99 * (1 + 4 * 33) = 13172 bits, against 6521
        // for the key frame.
        EXPECT_EQ(codec->LastDeltaBits(), 5 + 99 * (1 + 4 * (1 + 4 * intraBits)));
        EXPECT_EQ(packet[0], 0);  // far more than the key frame, so the key frame is sent
    }
}

TEST(KBOR_Codec, TwoLevelBlockSyntax) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto codec = v.make();
        ASSERT_EQ(codec->InitEncoder(16, 16, 0, 0), 0);
        Picture444 pic(16, 16);
        // Every 4x4 block gets two dark columns and two bright ones, so each 2x2 quadrant is
        // uniform and all the blocks are alike.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) pic.Y(x, y) = (x & 3) < 2 ? 0 : 255;
        const std::vector<uint8_t> packet = Encode(*codec, pic);
        ASSERT_EQ(packet[0], 0);
        // The reader starts after the type byte, which is not part of the bit stream.
        KborBitReader r(packet.data() + 1, packet.size() - 1);
        KeyTables tables(r, v.levels);
        const int half = v.levels / 2;
        for (int block = 0; block < 16; ++block) {
            SCOPED_TRACE(block);
            EXPECT_EQ(r.Get(2), 0u);    // chroma steps 0, 0
            EXPECT_EQ(r.GetBit(), 0u);  // two-level
            // Low 0 and high at the top level; predicted from the row start or the block before.
            const bool first = block == 0;
            // The prediction starts at half - 1 for the low level and half for the high one. With
            // 16 levels, low 0 is coded as 0 - 7 = -7 and high 15 as 15 - 8 = 7. Later blocks
            // repeat their predictor, so both steps are 0.
            EXPECT_EQ(tables.Read(r, 0), first ? -(half - 1) : 0);
            EXPECT_EQ(tables.Read(r, 1), first ? half - 1 : 0);
            // A uniform quadrant takes two bits, 10 for all low and 11 for all high.
            EXPECT_EQ(r.Get(8), 0b10111011u);  // quadrants low, high, low, high
        }
        EXPECT_FALSE(r.Overrun());
        EXPECT_TRUE(r.RestIsZero());
        // Together with the zero check this shows that only the padding of the last byte is left,
        // so the blocks used up the whole packet.
        EXPECT_LT(r.SizeBits() - r.Position(), 8u);
        const KBOR_Picture* rec = codec->GetReferencePicture();
        EXPECT_EQ(rec->planes[0], v.levels == 16 ? 8 : 4);
        EXPECT_EQ(rec->planes[3], v.levels == 16 ? 248 : 252);
    }
}

TEST(KBOR_Codec, CodingModeDecidesQuadrantsWithOneMinoritySample) {
    // Levels differ by two: quadrant 0 high, quadrant 1 with one high sample.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        KBOR_Q30_29 codec;
        ASSERT_EQ(codec.InitEncoder(16, 16, 0, 0), 0);
        codec.SetCodingMode(mode);
        Picture444 pic(16, 16, 100);
        for (int by = 0; by < 16; by += 4)
            for (int bx = 0; bx < 16; bx += 4) {
                // With 16 levels, 140 falls in level 8 and 100 in level 6.
                pic.Y(bx, by) = pic.Y(bx + 1, by) = pic.Y(bx, by + 1) = pic.Y(bx + 1, by + 1) = 140;
                pic.Y(bx + 2, by) = 140;
            }
        const std::vector<uint8_t> packet = Encode(codec, pic);
        KborBitReader r(packet.data() + 1, packet.size() - 1);
        KeyTables tables(r, 16);
        // Two zero chroma steps and the two-level bit.
        EXPECT_EQ(r.Get(3), 0u);
        EXPECT_EQ(tables.Read(r, 0), 6 - 7);
        EXPECT_EQ(tables.Read(r, 1), 8 - 8);
        // Mode 2 drops the single high sample and codes quadrant 1 as all low, so four quadrants
        // take 8 bits. Mode 1 keeps it: quadrant 1 becomes a 0 followed by its four sample bits,
        // 1000, for 2 + 5 + 2 + 2 = 11 bits.
        if (mode == 2)
            EXPECT_EQ(r.Get(8), 0b11101010u);
        else
            EXPECT_EQ(r.Get(11), 0b11010001010u);
    }
}

TEST(KBOR_Codec, SaturatedChromaWrapsToZero) {
    KBOR_Q30_29 codec;
    ASSERT_EQ(codec.InitEncoder(16, 16, 0, 0), 0);
    Picture444 pic(16, 16, 128, 255, 128);
    Encode(codec, pic);
    // The U plane starts after the 16 * 16 luma samples.
    const uint8_t* u = codec.GetReferencePicture()->planes + 256;
    // A chroma level can rise by at most 3 from block to block. From the start value 8 it goes to
    // 11, 14 and then 16, where 16 * 16 = 256 no longer fits a byte and is stored as 0.
    EXPECT_EQ(u[0], 11 * 16);
    EXPECT_EQ(u[4], 14 * 16);
    EXPECT_EQ(u[8], 0);  // level 16
    EXPECT_EQ(u[12], 0);
    // Each row starts from the first block of the row above: 11, then a step of +3.
    EXPECT_EQ(u[16 * 4], 14 * 16);
}

// The order matters as well as the set of offsets: a position's index decides its penalty in the
// search, and the first of several equal positions wins.
TEST(KBOR_Codec, SpiralOrder) {
    const int* x = KBOR_Codec::SpiralX();
    const int* y = KBOR_Codec::SpiralY();
    const int startX[] = {0, 0, 1, 1, 1, 0, -1, -1, -1, -1, 0, 1, 2, 2, 2, 2, 2, 1, 0, -1, -2};
    const int startY[] = {0, -1, -1, 0, 1, 1, 1, 0, -1, -2, -2, -2, -2, -1, 0, 1, 2, 2, 2, 2, 2};
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(x[i], startX[i]) << i;
        EXPECT_EQ(y[i], startY[i]) << i;
    }
    // The last 15 positions run along the left edge, x = -7, from y = 7 to y = -7.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(x[210 + i], -7);
        EXPECT_EQ(y[210 + i], 7 - i);
    }
    // 225 offsets within -7 to 7, none of them repeated, must fill the 15 by 15 square completely.
    bool seen[15][15] = {};
    for (int i = 0; i < 225; ++i) {
        ASSERT_TRUE(x[i] >= -7 && x[i] <= 7 && y[i] >= -7 && y[i] <= 7);
        EXPECT_FALSE(seen[x[i] + 7][y[i] + 7]);
        seen[x[i] + 7][y[i] + 7] = true;
    }
}

namespace {

// A picture with texture everywhere, so that each offset matches only where it really fits.
void Texture(Picture444& p, int shiftX, int shiftY) {
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // The sample is computed from the unshifted coordinates, so a texture shifted by (3,
            // 2) has at (x, y) exactly what the unshifted one has at (x - 3, y - 2).
            const int sx = x - shiftX, sy = y - shiftY;
            const uint32_t h = uint32_t(sx) * 73856093u ^ uint32_t(sy) * 19349663u;
            // The sum stays between 40 and 63 + 15 * 8 + 40 = 223, so the conversion to a byte
            // never wraps.
            p.data[size_t(y) * p.width + x] = uint8_t(((sx * 7 + sy * 3) & 0x3F) + (h >> 28) * 8 + 40);
            // Chroma changes by small steps every 8 samples, U across and V down, so it moves
            // along with the luma.
            p.data[size_t(p.width) * p.height + size_t(y) * p.width + x] = uint8_t(128 + ((sx >> 3) & 7));
            p.data[2 * size_t(p.width) * p.height + size_t(y) * p.width + x] = uint8_t(120 + ((sy >> 3) & 7));
        }
}

}  // namespace

TEST(KBOR_Codec, MovedPictureUsesTheOffset) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto codec = v.make();
        ASSERT_EQ(codec->InitEncoder(176, 144, 0, 0), 0);
        Picture444 a(176, 144), b(176, 144);
        Texture(a, 0, 0);
        Texture(b, 3, 2);
        Encode(*codec, a);
        // A copy is needed because encoding the second picture changes the reference.
        const std::vector<uint8_t> prev(codec->GetReferencePicture()->planes,
                                        codec->GetReferencePicture()->planes + a.data.size());
        const std::vector<uint8_t> packet = Encode(*codec, b);
        ASSERT_EQ(packet[0], 1);
        const KBOR_Codec::Counters& c = codec->GetCounters();
        EXPECT_GT(c.movedBlocks[0], 60);
        // Away from the top and left edges the picture is the previous one moved by (3, 2).
        const uint8_t* rec = codec->GetReferencePicture()->planes;
        // Starting at 16 leaves out the blocks along the top and left edges, where the source of
        // the move would lie outside the picture. Of the 160 * 128 = 20480 samples compared, more
        // than 19456 must match.
        int same = 0, total = 0;
        for (int y = 16; y < 144; ++y)
            for (int x = 16; x < 176; ++x, ++total) same += rec[y * 176 + x] == prev[(y - 2) * 176 + x - 3];
        EXPECT_GT(same, total * 95 / 100);
    }
}

TEST(KBOR_Codec, KeyFrameRequestSkipsTheDeltaCoder) {
    KBOR_Q30_29 codec;
    ASSERT_EQ(codec.InitEncoder(176, 144, 0, 0), 0);
    Picture444 grey(176, 144);
    EXPECT_EQ(Encode(codec, grey)[0], 0);
    // A value of -1 tells that the delta coder did not run for this frame.
    EXPECT_EQ(codec.LastDeltaBits(), -1);
    EXPECT_EQ(Encode(codec, grey)[0], 1);
    // An interval of -1 asks for a single key frame: the next picture is sent as one and the
    // picture after it is a delta frame again.
    codec.SetKeyFrameInterval(-1);
    EXPECT_EQ(Encode(codec, grey)[0], 0);
    EXPECT_EQ(codec.LastDeltaBits(), -1);
    EXPECT_EQ(Encode(codec, grey)[0], 1);
    // A reset of the rate control also makes the next picture a key frame.
    codec.ResetRateControl();
    EXPECT_EQ(Encode(codec, grey)[0], 0);
}

TEST(KBOR_Codec, KeyFrameIntervalFavoursKeyFrames) {
    KBOR_Q30_29 codec;
    ASSERT_EQ(codec.InitEncoder(176, 144, 0, 0), 0);
    codec.SetKeyFrameInterval(2);
    Picture444 grey(176, 144);
    // Right after a key frame r is 0.568, below 1, so a delta frame is sent. With one delta frame
    // behind it r is 1.068, so a key frame follows and the count starts again.
    std::string types;
    for (int i = 0; i < 7; ++i) types += char('0' + Encode(codec, grey)[0]);
    // r = 0.568 + deltas since the key frame / 2: one delta frame tips it.
    EXPECT_EQ(types, "0101010");
}

TEST(KBOR_Codec, OddMultipleOfEightKeepsTheGapFromTheReference) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto codec = v.make();
        ASSERT_EQ(codec->InitEncoder(168, 136, 0, 0), 0);
        Picture444 a(168, 136), b(168, 136);
        Texture(a, 0, 0);
        // The shift makes the second picture differ from the first, so unchanged samples can only
        // come from the reference and not from coding the new picture.
        Texture(b, 1, 1);
        Encode(*codec, a);
        std::vector<uint8_t> previous(codec->GetReferencePicture()->planes,
                                      codec->GetReferencePicture()->planes + a.data.size());
        const std::vector<uint8_t> packet = Encode(*codec, b);
        ASSERT_EQ(packet[0], 1);
        const uint8_t* rec = codec->GetReferencePicture()->planes;
        // 168 is ten blocks of 16 and a strip 8 wide. In that strip a delta frame codes only the
        // upper 8x8 block of each 16 rows, so rows 8 to 15 of columns 160 to 167 must keep the
        // reference in all three planes.
        for (int c = 0; c < 3; ++c)
            for (int y = 8; y < 16; ++y)
                for (int x = 160; x < 168; ++x) {
                    const size_t at = size_t(c) * 168 * 136 + size_t(y) * 168 + x;
                    ASSERT_EQ(rec[at], previous[at]) << c << " " << x << "," << y;
                }
    }
}

// The key frame is only written when it is sent; its size is counted otherwise. The count must
// be the size a sent key frame of the same picture has. Where the key frame was not even
// counted, the delta frame must be what any key frame would have lost to: no key frame is
// below 4 bits a block and the tables' length fields.
TEST(KBOR_Codec, CountedKeyFrameSizeIsTheWrittenOne) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.label);
        auto running = v.make();
        ASSERT_EQ(running->InitEncoder(176, 144, 0, 0), 0);
        const int flatLengthBits = v.levels == 16 ? 4 : 5;
        // With 16 levels this is 6336 + 120 + 64 = 6520 bits, and with 32 levels 6336 + 248 + 160
        // = 6744. The codes in the tables are left out, which keeps it a lower bound.
        const int leastKeyBits = 44 * 36 * 4 + 2 * (v.levels - 1) * 4 + v.levels * flatLengthBits;
        // The seed is fixed and runs on over the frames, so the noise differs between frames but
        // is the same in every run.
        uint32_t seed = 1;
        int counted = 0, uncounted = 0;
        for (int frame = 0; frame < 8; ++frame) {
            Picture444 p(176, 144);
            Texture(p, frame, frame / 2);
            if (frame % 3 == 2) {
                // Noise in a corner: every symbol, pattern and chroma step.
                for (int y = 0; y < 64; ++y)
                    for (int x = 0; x < 64; ++x)
                        for (int c = 0; c < 3; ++c) {
                            seed = seed * 1103515245u + 12345u;
                            p.data[size_t(c) * 176 * 144 + size_t(y) * 176 + x] = uint8_t(seed >> 23);
                        }
            }
            const int type = Encode(*running, p)[0];
            // A codec without a reference must send a key frame, so it gives the written size to
            // compare with the size the running codec only counted.
            auto fresh = v.make();
            ASSERT_EQ(fresh->InitEncoder(176, 144, 0, 0), 0);
            const std::vector<uint8_t> key = Encode(*fresh, p);
            ASSERT_EQ(key[0], 0);
            EXPECT_EQ(key.size(), size_t(fresh->LastKeyBits() + 7) / 8 + 1);
            EXPECT_GE(fresh->LastKeyBits(), leastKeyBits);
            // A negative size means the running codec chose the delta frame without counting the
            // key frame.
            if (running->LastKeyBits() < 0) {
                EXPECT_EQ(type, 1) << frame;
                const int deltaBits = running->LastDeltaBits();
                // The rule's scale per codec (no interval, no rate control: no other term).
                const long long t = v.levels == 16 ? (deltaBits + (176 * 144 / 64) * 8LL) * 110 / 100
                                                   : (deltaBits + (176 * 144 / 64) * 10LL) * 130 / 100;
                // With 16 levels, for example, a delta frame of 2760 bits gives (2760 + 3168) *
                // 110 / 100 = 6520, which just passes. A longer one could have lost to a key
                // frame, so that size had to be counted.
                EXPECT_LE(double(t) / double(leastKeyBits), 1.0) << frame;
                ++uncounted;
                continue;
            }
            EXPECT_EQ(running->LastKeyBits(), fresh->LastKeyBits()) << frame;
            // Only frames sent as delta frames add here, since their key frame was counted but
            // never written.
            counted += type != 0;
        }
        // Both ways must occur at least twice, or the loop could pass without having tested one of
        // them.
        EXPECT_GE(counted, 2);
        EXPECT_GE(uncounted, 2);
    }
}
