#include "encoding/kelbo/KBOR_BlockQuantiser.h"
#include "encoding/kelbo/KBOR_Codec.h"
#include "encoding/kelbo/KborBitWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// The delta frames' table-driven writing of whole and intra blocks against the piece-by-piece
// writing, behind every alignment in the writer's 64-bit word, and a few codes worked out by hand.
namespace {

struct WritingRng {
    uint32_t s;
    uint32_t Next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

std::vector<uint8_t> WrittenBytes(const KborBitWriter& w) {
    const uint8_t* d = w.Data();
    return std::vector<uint8_t>(d, d + w.ByteCount());
}

// The writer's bits as text ("0101...").
std::string WrittenText(const KborBitWriter& w) {
    const uint8_t* d = w.Data();
    std::string s;
    for (size_t i = 0; i < w.BitCount(); ++i) s += char('0' + ((d[i / 8] >> (7 - i % 8)) & 1));
    return s;
}

// Both writers after the same lead bits, so that every block lands at each position in a word.
template <typename Fast, typename Plain>
void ExpectSameWriting(int lead, uint32_t leadBits, Fast fast, Plain plain, const std::string& what) {
    KborBitWriter a(4096), b(4096);
    for (KborBitWriter* w : {&a, &b}) {
        w->Put(leadBits, lead > 32 ? 32 : lead);
        if (lead > 32) w->Put(leadBits * 7u, lead - 32);
    }
    fast(a);
    plain(b);
    // Twice, so that a block written where the word is already partly full is covered as well.
    fast(a);
    plain(b);
    ASSERT_EQ(a.BitCount(), b.BitCount()) << what << " after " << lead << " bits";
    ASSERT_EQ(WrittenBytes(a), WrittenBytes(b)) << what << " after " << lead << " bits";
    ASSERT_FALSE(a.Overflowed());
}

KBOR_BlockQuantiser::Block TwoLevelBlock(int low, int high, uint8_t q0, uint8_t q1, uint8_t q2, uint8_t q3,
                                         uint16_t flags) {
    KBOR_BlockQuantiser::Block q;
    q.flat = false;
    q.low = low;
    q.high = high;
    q.quad[0] = q0;
    q.quad[1] = q1;
    q.quad[2] = q2;
    q.quad[3] = q3;
    q.flags = flags;
    return q;
}

}  // namespace

TEST(KborBlockWriting, WholeBlockFromTheTableIsThePlainWritingForEveryOffsetAndScheme) {
    WritingRng rng{7};
    int compared = 0;
    for (int scheme = 0; scheme < 4; ++scheme)
        for (int dx = -7; dx <= 7; ++dx)
            for (int dy = -7; dy <= 7; ++dy) {
                const int lead = int(rng.Next() % 64);
                ExpectSameWriting(
                    lead, rng.Next(), [&](KborBitWriter& w) { KBOR_Codec::WriteWhole(w, scheme, dx, dy); },
                    [&](KborBitWriter& w) { KBOR_Codec::WriteWholePlain(w, scheme, dx, dy); },
                    "scheme " + std::to_string(scheme) + " offset " + std::to_string(dx) + "," + std::to_string(dy));
                ++compared;
            }
    EXPECT_EQ(compared, 4 * 225);
}

TEST(KborBlockWriting, WholeBlockCodesByHand) {
    struct Case {
        int scheme, dx, dy;
        const char* bits;
    };
    const Case cases[] = {
        {0, 0, 0, "111"},               // P: 1, A(0) 1, A(0) 1
        {0, -7, 7, "101101010110100"},  // P: 1, A(-7) 0110101, A(7) 0110100
        {1, 0, 0, "11"},                // F: the zero offset is the single bit 1
        {1, 0, -1, "10101"},            // F: 1, 0, A(0) 1, A(-1) 001 without its first 0
        {1, 2, 0, "1000001"},           // F: 1, 0, A(2) 0000, A(0) 1
        {2, 0, 0, "11000"},             // R: 1000
        {2, -1, 2, "111110010"},        // R: dx -1 as 1111, dy 2 as 0010
        {3, 0, 0, "1000"},              // T: 000
        {3, 0, 5, "10011101"},          // T: B(0) 001, then C(5) 1101
        {3, -7, 7, "1111110111111"},    // T: B(-7) 111110, B(7) 111111
    };
    for (const Case& c : cases) {
        KborBitWriter w(256);
        KBOR_Codec::WriteWhole(w, c.scheme, c.dx, c.dy);
        EXPECT_EQ(WrittenText(w), c.bits) << "scheme " << c.scheme << " offset " << c.dx << "," << c.dy;
    }
}

TEST(KborBlockWriting, IntraBlockFromTheTablesIsThePlainWriting) {
    std::vector<KBOR_BlockQuantiser::Block> blocks;
    for (const int shift : {4, 3}) {
        const int top = (256 >> shift) - 1;
        // Flat at both ends, levels one apart (four quadrant bits), far apart with every
        // quadrant kind, every quadrant mixed with all flags (the longest pattern).
        KBOR_BlockQuantiser::Block flat;
        flat.low = 0;
        blocks.push_back(flat);
        flat.low = top;
        blocks.push_back(flat);
        blocks.push_back(TwoLevelBlock(top - 1, top, 1, 0, 1, 1, 0));
        blocks.push_back(TwoLevelBlock(0, 1, 0, 0, 0, 0, 0));
        blocks.push_back(TwoLevelBlock(0, top, 0, 1, 2, 2, 0x5A00));
        blocks.push_back(TwoLevelBlock(0, top, 2, 2, 2, 2, 0xFFFF));
        blocks.push_back(TwoLevelBlock(top - 2, top, 2, 1, 0, 2, 0x8001));
        // And what the quantiser makes of random and structured samples.
        WritingRng rng{uint32_t(shift)};
        for (int n = 0; n < 200; ++n) {
            uint8_t s[16];
            const int spread = int(rng.Next() % 256) + 1, base = int(rng.Next() % 256);
            for (uint8_t& v : s) v = uint8_t(std::min(255, base / 2 + int(rng.Next() % uint32_t(spread))));
            for (const int mode : {1, 2}) blocks.push_back(KBOR_BlockQuantiser::Reference(s, shift, mode));
        }
    }
    WritingRng rng{11};
    int compared = 0, mixed = 0;
    for (const int levelBits : {4, 5})
        for (const KBOR_BlockQuantiser::Block& q : blocks) {
            if (q.low >= (1 << levelBits) || q.high >= (1 << levelBits)) continue;
            for (int u = -3; u <= 3; ++u)
                for (int v = -3; v <= 3; ++v) {
                    if ((u + v + compared) % 5 != 0 && q.flat) continue;  // flat blocks: a sample of the steps
                    ExpectSameWriting(
                        int(rng.Next() % 64), rng.Next(),
                        [&](KborBitWriter& w) { KBOR_Codec::WriteIntra(w, levelBits, u, v, q); },
                        [&](KborBitWriter& w) { KBOR_Codec::WriteIntraPlain(w, levelBits, u, v, q); },
                        "levels " + std::to_string(q.low) + "/" + std::to_string(q.high) + " steps " +
                            std::to_string(u) + "," + std::to_string(v));
                    ++compared;
                    if (!q.flat && q.high - q.low > 1) ++mixed;
                }
        }
    EXPECT_GT(compared, 10000);
    EXPECT_GT(mixed, compared / 4);
}

TEST(KborBlockWriting, IntraBlockByHand) {
    // Steps +1 (100) and -3 (1110), two-level 0 / 15 with quadrants low, high, mixed 1010, low:
    // 0, 100, 1110, 0, 0000, 1111, then 10 11 0 1010 10 (uniform low, uniform high, mixed, uniform low).
    KborBitWriter w(256);
    KBOR_Codec::WriteIntra(w, 4, 1, -3, TwoLevelBlock(0, 15, 0, 1, 2, 0, 0x0500));
    EXPECT_EQ(WrittenText(w),
              std::string("0") + "100" + "1110" + "0" + "0000" + "1111" + "10" + "11" + "0" + "1010" + "10");
    // A flat block at level 9 with both steps 0: 0, 0, 0, 1, 1001.
    KBOR_BlockQuantiser::Block flat;
    flat.low = 9;
    KborBitWriter f(256);
    KBOR_Codec::WriteIntra(f, 4, 0, 0, flat);
    EXPECT_EQ(WrittenText(f), "00011001");
}
