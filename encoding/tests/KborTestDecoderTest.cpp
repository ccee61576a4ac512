#include "encoding/tests/KborTestDecoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Packets built by hand, bit by bit, from the frame syntax.
namespace {

using Codec = KborTestDecoder::Codec;

class Packet {
public:
    explicit Packet(int type) { m_bytes.push_back(uint8_t(type)); }
    // Appends the bits of a string of '0' and '1' (spaces ignored).
    Packet& Bits(const std::string& s) {
        for (char c : s)
            if (c == '0' || c == '1') Bit(c == '1');
        return *this;
    }
    Packet& Value(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1u);
        return *this;
    }
    Packet& Repeat(const std::string& s, int n) {
        for (int i = 0; i < n; ++i) Bits(s);
        return *this;
    }
    size_t BitCount() const { return m_bits; }
    std::vector<uint8_t> Bytes() const { return m_bytes; }

private:
    void Bit(bool b) {
        if (m_bits % 8 == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= uint8_t(0x80u >> (m_bits % 8));
        ++m_bits;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};

// The key frame of a uniformly grey picture (128 in all planes).
Packet GreyKeyFrame(Codec codec, int width, int height) {
    const bool q40 = codec == Codec::Q40;
    const int lowHigh = q40 ? 31 : 15;
    const int flatSymbols = q40 ? 32 : 16;
    const int flatBits = q40 ? 5 : 4;
    Packet p(0);
    p.Repeat("0000", 2 * lowHigh);
    for (int s = 0; s < flatSymbols; ++s) p.Value(s == flatSymbols / 2 - 1 ? 1 : 0, flatBits);
    p.Bits("1");
    p.Repeat("0011", width / 4 * (height / 4));
    return p;
}

// The delta frame in which every macroblock is taken whole at the zero offset.
Packet ZeroDeltaFrame(int width, int height) {
    Packet p(1);
    p.Bits("0 00 00");
    p.Repeat("11", width / 16 * (height / 16));
    return p;
}

uint8_t At(const KborTestDecoder& d, int width, int height, int plane, int x, int y) {
    return d.Picture()[size_t(plane) * width * height + size_t(y) * width + x];
}

bool AllEqual(const std::vector<uint8_t>& v, size_t from, size_t n, uint8_t value) {
    for (size_t i = from; i < from + n; ++i)
        if (v[i] != value) return false;
    return true;
}

}  // namespace

TEST(KborTestDecoder, GreyKeyFramesAtQcif) {
    struct Case {
        Codec codec;
        size_t bits;
        size_t bytes;
        uint8_t luma;
    } cases[] = {{Codec::Q30, 6521, 817, 136}, {Codec::Q40, 6745, 845, 132}};
    for (const Case& c : cases) {
        const Packet p = GreyKeyFrame(c.codec, 176, 144);
        ASSERT_EQ(p.BitCount(), c.bits);
        ASSERT_EQ(p.Bytes().size(), c.bytes);
        KborTestDecoder d(c.codec, 176, 144);
        ASSERT_TRUE(d.Decode(p.Bytes())) << d.Error();
        EXPECT_EQ(d.LastFrameType(), 0);
        EXPECT_EQ(d.LastBitCount(), c.bits);
        const size_t n = 176 * 144;
        EXPECT_TRUE(AllEqual(d.Picture(), 0, n, c.luma));
        EXPECT_TRUE(AllEqual(d.Picture(), n, 2 * n, 128));
        EXPECT_EQ(d.Counts().keyFlatBlocks, 1584);
    }
}

TEST(KborTestDecoder, AllZeroDeltaFrameIs27BytesAndKeepsThePicture) {
    for (Codec codec : {Codec::Q30, Codec::Q40}) {
        KborTestDecoder d(codec, 176, 144);
        ASSERT_TRUE(d.Decode(GreyKeyFrame(codec, 176, 144).Bytes())) << d.Error();
        const std::vector<uint8_t> before = d.Picture();
        const Packet delta = ZeroDeltaFrame(176, 144);
        ASSERT_EQ(delta.BitCount(), 203u);
        ASSERT_EQ(delta.Bytes().size(), 27u);
        ASSERT_TRUE(d.Decode(delta.Bytes())) << d.Error();
        EXPECT_EQ(d.Picture(), before);
        EXPECT_EQ(d.Counts().wholeBlocks[0], 99);
        EXPECT_EQ(d.Counts().selectorUse[0][0], 1);
        // A skipped frame is one byte and keeps the picture.
        ASSERT_TRUE(d.Decode(std::vector<uint8_t>{2})) << d.Error();
        EXPECT_EQ(d.LastFrameType(), 2);
        EXPECT_EQ(d.Picture(), before);
    }
}

TEST(KborTestDecoder, TwoLevelKeyBlocksAndTheirHuffmanCodes) {
    // 16x16, every block black on the left half and white on the right: L = 0, H = 15.
    // The first block sends low symbol -7 and high +7, the other 15 blocks symbol 0 twice, so the
    // builder gives symbol 0 the code 1 and the rare symbol 01 in both tables.
    Packet p(0);
    for (int s = -7; s <= 7; ++s) p.Value(s == 0 ? 1 : s == -7 ? 2 : 0, 4);
    p.Bits("01 1");
    for (int s = -7; s <= 7; ++s) p.Value(s == 0 ? 1 : s == 7 ? 2 : 0, 4);
    p.Bits("1 01");
    p.Repeat("0000", 16);
    p.Bits("0 0 0 01 01 10 11 10 11");
    p.Repeat("0 0 0 1 1 10 11 10 11", 15);
    KborTestDecoder d(Codec::Q30, 16, 16);
    ASSERT_TRUE(d.Decode(p.Bytes())) << d.Error();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(At(d, 16, 16, 0, x, y), x % 4 < 2 ? 8 : 248) << x << "," << y;
    EXPECT_EQ(d.Counts().keyTwoLevelBlocks, 16);

    // The same tables with the codes of symbol 0 and the rare symbol exchanged decode as a
    // prefix code but are not the builder's codes.
    Packet q(0);
    for (int s = -7; s <= 7; ++s) q.Value(s == 0 ? 2 : s == -7 ? 1 : 0, 4);
    q.Bits("1 01");
    for (int s = -7; s <= 7; ++s) q.Value(s == 0 ? 1 : s == 7 ? 2 : 0, 4);
    q.Bits("1 01");
    q.Repeat("0000", 16);
    q.Bits("0 0 0 1 01 10 11 10 11");
    q.Repeat("0 0 0 01 1 10 11 10 11", 15);
    KborTestDecoder strict(Codec::Q30, 16, 16);
    EXPECT_FALSE(strict.Decode(q.Bytes()));
    EXPECT_NE(strict.Error().find("differs"), std::string::npos) << strict.Error();
    KborTestDecoder lenient(Codec::Q30, 16, 16);
    lenient.SetCheckHuffmanCodes(false);
    ASSERT_TRUE(lenient.Decode(q.Bytes())) << lenient.Error();
    EXPECT_EQ(lenient.Picture(), d.Picture());
}

TEST(KborTestDecoder, HuffmanBuilderCases) {
    struct Case {
        std::vector<int> counts;
        std::vector<std::string> words;
    } cases[] = {
        {{5, 5}, {"0", "1"}},
        {{1, 2, 3}, {"00", "01", "1"}},
        {{7}, {""}},
        {std::vector<int>(15, 0),
         {"00000000000000", "00000000000001", "0000000000001", "000000000001", "00000000001", "0000000001", "000000001",
          "00000001", "0000001", "000001", "00001", "0001", "001", "01", "1"}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> codes;
        std::vector<int> lengths;
        KborTestDecoder::BuildCodes(c.counts, codes, lengths);
        ASSERT_EQ(codes.size(), c.words.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            std::string w;
            for (int b = lengths[i] - 1; b >= 0; --b) w += ((codes[i] >> b) & 1u) ? '1' : '0';
            EXPECT_EQ(w, c.words[i]) << "symbol " << i;
        }
    }
}

TEST(KborTestDecoder, DeltaFrameWithMovesIntraBlocksAndEveryKindOfBlock) {
    // Reference 32x16: every 4x4 block dark (8) in columns 0-1 and bright (248) in columns 2-3.
    Packet key(0);
    for (int s = -7; s <= 7; ++s) key.Value(s == 0 ? 1 : s == -7 ? 2 : 0, 4);
    key.Bits("01 1");
    for (int s = -7; s <= 7; ++s) key.Value(s == 0 ? 1 : s == 7 ? 2 : 0, 4);
    key.Bits("1 01");
    key.Repeat("0000", 16);
    key.Bits("0 0 0 01 01 10 11 10 11");
    key.Repeat("0 0 0 1 1 10 11 10 11", 31);
    KborTestDecoder d(Codec::Q30, 32, 16);
    ASSERT_TRUE(d.Decode(key.Bytes())) << d.Error();
    const std::vector<uint8_t> ref = d.Picture();

    Packet delta(1);
    delta.Bits("0 01 11");                   // size 0 flag scheme, size 1 flag scheme, size 2 three-bit scheme
    delta.Bits("0");                         // macroblock (0,0) split
    delta.Bits("1 0 0000 1");                //   8x8 (0,0) whole at (2,0)
    delta.Bits("1 1");                       //   8x8 (8,0) whole at (0,0)
    delta.Bits("0");                         //   8x8 (0,8) split
    delta.Bits("1 011 010");                 //     4x4 (0,8) at (1,-1)
    delta.Bits("1 1000 1000");               //     4x4 (4,8) at (-2,-2)
    delta.Bits("0 100 0 1 0011");            //     4x4 (0,12) intra: U +1, V 0, flat level 3
    delta.Bits("0 101 0 0 0110 0111 1001");  //     4x4 (4,12) intra: U -1, V 0, levels 6 and 7
    delta.Bits("1 1");                       //   8x8 (8,8) whole at (0,0)
    delta.Bits("1 0 001 1");                 // macroblock (16,0) whole at (-1,0)
    ASSERT_TRUE(d.Decode(delta.Bytes())) << d.Error();

    std::vector<uint8_t> want = ref;
    auto copy = [&](int x, int y, int side, int dx, int dy) {
        for (int p = 0; p < 3; ++p)
            for (int r = 0; r < side; ++r)
                for (int c = 0; c < side; ++c)
                    want[p * 512 + (y + r) * 32 + x + c] = ref[p * 512 + (y + dy + r) * 32 + x + dx + c];
    };
    auto fill = [&](int p, int x, int y, uint8_t v) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) want[p * 512 + (y + r) * 32 + x + c] = v;
    };
    copy(0, 0, 8, 2, 0);
    copy(0, 8, 4, 1, -1);
    copy(4, 8, 4, -2, -2);
    copy(16, 0, 16, -1, 0);
    fill(0, 0, 12, 3 * 16 + 8);
    fill(1, 0, 12, 144);  // above level 8, plus 1
    fill(2, 0, 12, 128);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) want[(12 + r) * 32 + 4 + c] = ((r < 2) == (c < 2)) ? 7 * 16 + 8 : 6 * 16 + 8;
    fill(1, 4, 12, 128);  // left neighbour level 9, minus 1
    fill(2, 4, 12, 128);
    EXPECT_EQ(d.Picture(), want);
    const KborDecodeCounts& n = d.Counts();
    EXPECT_EQ(n.splitBlocks[0], 1);
    EXPECT_EQ(n.splitBlocks[1], 1);
    EXPECT_EQ(n.intraFlatBlocks, 1);
    EXPECT_EQ(n.intraTwoLevelBlocks, 1);
    EXPECT_EQ(n.movedBlocks[0] + n.movedBlocks[1] + n.movedBlocks[2], 4);
    EXPECT_EQ(n.selectorUse[2][3], 1);
}

TEST(KborTestDecoder, Q40IntraFlatBlockHasAFiveBitLevel) {
    KborTestDecoder d(Codec::Q40, 16, 16);
    ASSERT_TRUE(d.Decode(GreyKeyFrame(Codec::Q40, 16, 16).Bytes())) << d.Error();
    Packet delta(1);
    delta.Bits("1 01 01 0 11 11 11 0");    // no whole macroblock: size 0 selector 1
    delta.Bits("0 0 0 1 10100 11 11 11");  // 4x4 (8,8) intra flat level 20
    ASSERT_TRUE(d.Decode(delta.Bytes())) << d.Error();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(At(d, 16, 16, 0, x, y), (x >= 8 && x < 12 && y >= 8 && y < 12) ? 164 : 132) << x << "," << y;
}

TEST(KborTestDecoder, OddWidthEdgeBlocksAndTheUncodedGap) {
    // 24x24: one macroblock, one right edge block per macroblock row, a bottom row of 8x8 edge
    // blocks; the 8x8 square at (16, 8) belongs to no block and keeps the reference.
    for (Codec codec : {Codec::Q30, Codec::Q40}) {
        KborTestDecoder d(codec, 24, 24);
        ASSERT_TRUE(d.Decode(GreyKeyFrame(codec, 24, 24).Bytes())) << d.Error();
        const std::vector<uint8_t> before = d.Picture();
        Packet delta(1);
        delta.Bits("0 01 00 11 11 11 11 11");  // macroblock, edge block, three bottom edge blocks
        ASSERT_TRUE(d.Decode(delta.Bytes())) << d.Error();
        EXPECT_EQ(d.Picture(), before);
        EXPECT_EQ(d.Counts().edgeBlocks, 4);
        // Size 1 selector 0 would cost more than the flag scheme: refused.
        Packet wrong(1);
        wrong.Bits("0 00 00 11 111 111 111 111");
        EXPECT_FALSE(d.Decode(wrong.Bytes()));
        EXPECT_NE(d.Error().find("scheme"), std::string::npos) << d.Error();
    }
}

TEST(KborTestDecoder, RefusesBadPacketsAndKeepsItsPicture) {
    const std::vector<uint8_t> key = GreyKeyFrame(Codec::Q30, 176, 144).Bytes();
    const std::vector<uint8_t> delta = ZeroDeltaFrame(176, 144).Bytes();
    auto withFill = [](std::vector<uint8_t> v) {
        v.back() |= 1;
        return v;
    };
    auto longer = [](std::vector<uint8_t> v) {
        v.push_back(0);
        return v;
    };
    auto offset = [](const std::string& bits) {
        Packet p(1);
        p.Bits(bits);
        return p.Bytes();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* error;
    } cases[] = {
        {"empty", {}, "empty"},
        {"unknown type", {3}, "type"},
        {"long skipped frame", {2, 0}, "skipped"},
        {"key without bits", {0}, "ends"},
        {"key one byte short", std::vector<uint8_t>(key.begin(), key.end() - 1), "ends"},
        {"key half", std::vector<uint8_t>(key.begin(), key.begin() + 400), "ends"},
        {"key fill bit", withFill(key), "fill"},
        {"key trailing byte", longer(key), "byte"},
        {"delta one byte short", std::vector<uint8_t>(delta.begin(), delta.end() - 1), "ends"},
        {"delta fill bit", withFill(delta), "fill"},
        {"delta trailing byte", longer(delta), "byte"},
        // Top-left macroblock moved left: the reference block leaves the picture.
        {"offset outside", offset("0 00 00 1 0 001 1"), "leaves"},
        // A split macroblock whose four children share one offset is sent whole.
        {"needless split", offset("1 01 00 0 11 11 11 11"), "share"},
        // Raw scheme: 1000 only as the zero offset; dy may not be -8.
        {"raw dy -8", offset("1 00 00 1 0001 1000"), "offset"},
    };
    for (const Case& c : cases) {
        KborTestDecoder d(Codec::Q30, 176, 144);
        ASSERT_TRUE(d.Decode(key)) << d.Error();
        const std::vector<uint8_t> before = d.Picture();
        EXPECT_FALSE(d.Decode(c.packet)) << c.name;
        EXPECT_NE(d.Error().find(c.error), std::string::npos) << c.name << ": " << d.Error();
        EXPECT_EQ(d.Picture(), before) << c.name;
        EXPECT_EQ(d.LastFrameType(), 0) << c.name;
    }

    KborTestDecoder fresh(Codec::Q30, 176, 144);
    EXPECT_FALSE(fresh.Decode(delta));
    EXPECT_NE(fresh.Error().find("before the first key frame"), std::string::npos);

    // Every truncation of both frames fails cleanly.
    KborTestDecoder d(Codec::Q30, 176, 144);
    ASSERT_TRUE(d.Decode(key));
    for (size_t n = 1; n < delta.size(); ++n) EXPECT_FALSE(d.Decode(delta.data(), n)) << n;
    for (size_t n = 1; n < key.size(); n += 7) EXPECT_FALSE(d.Decode(key.data(), n)) << n;
}

TEST(KborTestDecoder, RefusesBlocksTheQuantiserNeverMakes) {
    // 16x16 key frame; the first block two-level with L = 0, H = 15, then the pattern varies.
    auto keyWith = [](const std::string& firstPattern) {
        Packet p(0);
        for (int s = -7; s <= 7; ++s) p.Value(s == 0 ? 1 : s == -7 ? 2 : 0, 4);
        p.Bits("01 1");
        for (int s = -7; s <= 7; ++s) p.Value(s == 0 ? 1 : s == 7 ? 2 : 0, 4);
        p.Bits("1 01");
        p.Repeat("0000", 16);
        p.Bits("0 0 0 01 01").Bits(firstPattern);
        p.Repeat("0 0 0 1 1 10 11 10 11", 15);
        return p.Bytes();
    };
    struct Case {
        const char* pattern;
        bool ok;
    } cases[] = {
        {"10 11 10 11", true},      {"0 0110 11 10 11", true}, {"11 11 11 11", false},  // one level: a flat block
        {"0 1111 11 10 11", false},  // mixed quadrant with all flags set
        {"0 0000 11 10 11", false},
    };
    for (const Case& c : cases) {
        KborTestDecoder d(Codec::Q30, 16, 16);
        EXPECT_EQ(d.Decode(keyWith(c.pattern)), c.ok) << c.pattern << ": " << d.Error();
    }
}

TEST(KborTestDecoder, SurvivesRandomPackets) {
    // Random bits behind a key or delta type byte, at a size with edge blocks on both sides.
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    int accepted = 0;
    for (Codec codec : {Codec::Q30, Codec::Q40}) {
        KborTestDecoder d(codec, 40, 24);
        ASSERT_TRUE(d.Decode(GreyKeyFrame(codec, 40, 24).Bytes())) << d.Error();
        for (int i = 0; i < 2000; ++i) {
            std::vector<uint8_t> p(1 + next() % 200);
            p[0] = uint8_t(next() % 2);
            for (size_t k = 1; k < p.size(); ++k) p[k] = uint8_t(next());
            const std::vector<uint8_t> before = d.Picture();
            if (d.Decode(p)) {
                ++accepted;
            } else {
                EXPECT_FALSE(d.Error().empty());
                EXPECT_EQ(d.Picture(), before);
            }
        }
    }
    EXPECT_LT(accepted, 100);
}
