// The H.261 coder's fast kernels against their plain references, to the bit, on random blocks
// and on the values where each rule turns: the kept-level threshold, the end of the code table,
// the ±127 clamp, the int16 limits and the change threshold.
#include "liveencoder/video/CH261FrameEncoder.h"
#include "liveencoder/video/H261Kernels.h"
#include "liveencoder/video/H261Packets.h"

#include "liveencoder/tests/VideoTestTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Block = std::array<int16_t, 64>;

// Blocks of every kind the cases need: all zero, a lone level at each transmission position for
// the levels around each boundary, and random blocks of small, table-sized, clamp-sized and
// full-range levels, sparse and dense.
std::vector<Block> KernelBlocks() {
    std::vector<Block> blocks;
    std::mt19937 rng(261);
    blocks.push_back(Block{});
    const int lone[] = {1,   -1,  2,    -2,  3,    -3,   15,    -15,   16,     -16,   17,
                        -17, 127, -127, 128, -128, 1000, -1000, 32767, -32767, -32768};
    for (int k = 1; k < 64; ++k)
        for (int level : lone) {
            Block b{};
            b[0] = static_cast<int16_t>(8 * k);
            b[h261::kZigzag[k]] = static_cast<int16_t>(level);
            blocks.push_back(b);
        }
    struct Kind {
        int low, high;
        double density;
    };
    for (Kind kind : {Kind{-3, 3, 0.1}, Kind{-3, 3, 0.9}, Kind{-17, 17, 0.2}, Kind{-17, 17, 1.0}, Kind{-130, 130, 0.3},
                      Kind{-32768, 32767, 0.5}, Kind{-32768, 32767, 1.0}}) {
        std::uniform_int_distribution<int> level(kind.low, kind.high);
        std::bernoulli_distribution present(kind.density);
        for (int n = 0; n < 300; ++n) {
            Block b{};
            for (int i = 0; i < 64; ++i)
                if (i == 0 || present(rng)) b[i] = static_cast<int16_t>(level(rng));
            blocks.push_back(b);
        }
    }
    return blocks;
}

TEST(H261Kernels, CodedMaskMatchesThePlainOne) {
    for (const Block& b : KernelBlocks())
        for (bool chroma : {false, true}) {
            const uint64_t fast = h261::CodedCoefficientsFast(b.data(), chroma);
            ASSERT_EQ(fast, h261::CodedCoefficientsPlain(b.data(), chroma)) << "chroma " << chroma;
            EXPECT_EQ(fast & 1, 0u);
        }
}

TEST(H261Kernels, LargestAcMatchesThePlainOne) {
    const std::vector<Block> blocks = KernelBlocks();
    std::mt19937 rng(6);
    for (int n = 0; n < 2000; ++n) {
        int16_t group[6][64];
        const int count = 1 + n % 6;
        for (int k = 0; k < count; ++k) {
            const Block& b = blocks[rng() % blocks.size()];
            std::copy(b.begin(), b.end(), group[k]);
            // The DC is left out however large it is.
            if (n % 3 == 0) group[k][0] = static_cast<int16_t>(n % 2 ? -32768 : 32767);
        }
        ASSERT_EQ(h261::LargestAcFast(group, count), h261::LargestAcPlain(group, count)) << n;
    }
}

// Rows of 16 pixels against their reference: random ones, flat 0 and 255 against each other,
// and one quarter moved by a sum difference of 22 to 26 up and down (the test turns at 24),
// spread over one pixel or over all four.
TEST(H261Kernels, ChangedQuartersMatchThePlainOnes) {
    std::mt19937 rng(24);
    std::vector<std::pair<std::array<uint8_t, 16>, std::array<uint8_t, 16>>> rows;
    for (int n = 0; n < 5000; ++n) {
        std::array<uint8_t, 16> a{}, b{};
        for (int i = 0; i < 16; ++i) {
            a[i] = static_cast<uint8_t>(rng());
            // Mostly near a, so that the sums land near the threshold too.
            b[i] = n % 2 ? static_cast<uint8_t>(rng())
                         : static_cast<uint8_t>(std::clamp<int>(a[i] + int(rng() % 15) - 7, 0, 255));
        }
        rows.emplace_back(a, b);
    }
    for (uint8_t level : {uint8_t(0), uint8_t(255)}) {
        std::array<uint8_t, 16> a, b;
        a.fill(level);
        b.fill(static_cast<uint8_t>(255 - level));
        rows.emplace_back(a, b);
        rows.emplace_back(a, a);
    }
    for (int q = 0; q < 4; ++q)
        for (int d = 22; d <= 26; ++d)
            for (int sign : {1, -1})
                for (bool spread : {false, true}) {
                    std::array<uint8_t, 16> a, b;
                    a.fill(128);
                    b = a;
                    for (int i = 0; i < 4; ++i) {
                        const int share = spread ? d / 4 + (i < d % 4 ? 1 : 0) : (i == 0 ? d : 0);
                        b[4 * q + i] = static_cast<uint8_t>(128 + sign * share);
                    }
                    rows.emplace_back(a, b);
                }
    int changed = 0;
    for (const auto& [a, b] : rows) {
        const unsigned plain = h261::ChangedQuartersPlain(a.data(), b.data());
        ASSERT_EQ(h261::ChangedQuartersFast(a.data(), b.data()), plain);
        ASSERT_LE(plain, 15u);
        changed += plain != 0;
    }
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, static_cast<int>(rows.size()));
}

// Codes the given blocks, six a macroblock, with the plain or the fast block coder.
class BlockListEncoder : public CH261FrameEncoder {
public:
    std::vector<Block> blocks;
    bool fast = false;

protected:
    void CodeMacroblock(int address, const uint8_t*, int, int, uint8_t) override {
        CodeMacroblockHeader(address, m_quantInEffect);
        for (int k = 0; k < 6; ++k) {
            const Block& b = blocks[m_next++ % blocks.size()];
            if (fast)
                CodeBlockFast(b.data(), k >= 4);
            else
                CodeBlock(b.data(), k >= 4);
        }
    }

private:
    size_t m_next = 0;
};

std::string CodedBits(const std::vector<Block>& blocks, bool fast, uint16_t payload, int pictures) {
    BlockListEncoder enc;
    enc.blocks = blocks;
    enc.fast = fast;
    EXPECT_TRUE(enc.Setup(10, 10, 256, 10, 352, 288, payload));
    std::vector<uint8_t> pic(352 * 288 * 3 / 2, 0);
    std::string bits;
    for (int n = 0; n < pictures; ++n) {
        // A new picture each time, so that every macroblock changes and is coded.
        std::fill(pic.begin(), pic.end(), static_cast<uint8_t>(n % 2 ? 200 : 10));
        const uint64_t t = 100000u * (n + 1);
        EXPECT_TRUE(
            enc.EncodeImage(pic.data(), pic.data() + 352 * 288, pic.data() + 352 * 288 * 5 / 4, 352, 176, false, t, t));
        void* data = nullptr;
        uint32_t length;
        uint64_t a, b;
        EXPECT_TRUE(enc.GetEncodedImage(data, length, a, b));
        // Each packet's header and bytes as they are.
        for (auto* p = static_cast<const H261Packet*>(data); p; p = p->next) {
            videotest::BitString packet;
            packet.Append(p->header, 4, 0, 0);
            packet.Append(p->data, p->length, 0, 0);
            bits += packet.Bits() + '|';
        }
        FreeH261PacketList(data);
    }
    return bits;
}

// Every block through both coders in CIF pictures (2376 blocks each), with whole and cut
// packets: the same bits, the same packet headers.
TEST(H261Kernels, FastBlockCoderWritesThePlainBits) {
    const std::vector<Block> blocks = KernelBlocks();
    const int pictures = static_cast<int>((blocks.size() + 2375) / 2376);
    for (uint16_t payload : {uint16_t(1460), uint16_t(200)}) {
        const std::string plain = CodedBits(blocks, false, payload, pictures);
        const std::string fast = CodedBits(blocks, true, payload, pictures);
        ASSERT_GT(plain.size(), 2376u * 10);
        ASSERT_EQ(fast.size(), plain.size()) << payload;
        EXPECT_TRUE(fast == plain) << "payload " << payload << ": first difference at bit "
                                   << std::mismatch(fast.begin(), fast.end(), plain.begin()).first - fast.begin();
    }
}

}  // namespace
