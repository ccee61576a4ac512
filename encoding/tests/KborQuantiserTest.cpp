/*
 * Runs the same 4x4 blocks through several implementations of the block quantiser and demands
 * identical results. Check takes Reference as the expected answer: it lays the samples out in a
 * guarded Plane, quantises them by the vector and plain paths, and compares levels, flags, error,
 * reconstruction and bit pattern. The row test builds on that, because it takes the single-block
 * Quantise as the expected answer for every block in a row. The chroma test works out each mean by
 * itself. Reference reads its samples in quadrant order while planes and rows are in raster order,
 * so samples have to be mapped when they move between the two.
 */
#include "encoding/kelbo/KBOR_BlockQuantiser.h"
#include "encoding/kelbo/KBOR_CodecTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The fast quantiser paths against the step-by-step one, over random blocks and the blocks at
// the edges of its decisions, for both level counts and the coding modes.
namespace {

using Block = KBOR_BlockQuantiser::Block;

// A 4x4 block inside a plane with an odd stride and guard samples around it.
struct Plane {
    static constexpr size_t kStride = 11;
    // The block covers rows 2 to 5 and columns 3 to 6 of an 8 by 11 area, which leaves guard
    // samples on all four sides. Its first sample is at index 25 and its last at 25 + 3 * 11 + 3 =
    // 61 of 88.
    static constexpr size_t kAt = 2 * kStride + 3;
    std::vector<uint8_t> data = std::vector<uint8_t>(kStride * 8, 0xA5);
    uint8_t* Block4() { return data.data() + kAt; }
    uint8_t& At(int r, int c) { return data[kAt + size_t(r) * kStride + size_t(c)]; }
};

// Quadrant order: sample i sits at row 2 (i / 8) + (i / 2) % 2, column 2 ((i / 4) % 2) + i % 2.
int RowOf(int i) { return (i >> 3) * 2 + ((i >> 1) & 1); }
// Sample 6, for example, is in the top right quadrant: row 0 + 1 = 1, column 2 + 0 = 2. Sample 13
// is in the bottom right one: row 2 + 0 = 2, column 2 + 1 = 3.
int ColumnOf(int i) { return ((i >> 2) & 1) * 2 + (i & 1); }

// The reconstruction and pattern as the quantiser's description gives them.
void ReferenceReconstruction(const Block& b, int shift, uint8_t out[16]) {
    // A level stands for the middle of its range of samples. With shift 4, level 0 gives back 8
    // and level 15 gives 15 * 16 + 8 = 248, so the result always fits a byte.
    const int half = 1 << (shift - 1);
    for (int i = 0; i < 16; ++i) {
        const int mode = b.quad[i >> 2];
        // A quadrant's mode decides first: 0 is all low, 1 is all high, and only mode 2 looks at
        // the sample's own flag. A flat block ignores modes and flags and uses the low level
        // throughout.
        const bool high = !b.flat && (mode == 1 || (mode == 2 && ((b.flags >> i) & 1)));
        out[i] = uint8_t(((high ? b.high : b.low) << shift) + half);
    }
}

std::string ReferencePattern(const Block& b) {
    std::string s;
    // Levels one apart take one bit per quadrant and no sample flags, so modes 1, 0, 1, 1 give
    // 1011.
    if (b.high - b.low == 1) {
        for (int i = 0; i < 4; ++i) s += b.quad[i] == 1 ? '1' : '0';
        return s;
    }
    for (int i = 0; i < 4; ++i) {
        // A mixed quadrant costs five bits and a uniform one two, so a pattern has 8 to 20 bits.
        // The lowest flag bit of each quadrant is written first: modes 0, 1, 2, 0 with flags
        // 0x0500 give 10, 11, 01010, 10.
        if (b.quad[i] == 2) {
            s += '0';
            for (int k = 0; k < 4; ++k) s += (b.flags >> (i * 4 + k)) & 1 ? '1' : '0';
        } else {
            s += '1';
            s += b.quad[i] ? '1' : '0';
        }
    }
    return s;
}

// Shows the lowest length bits, most significant first, so leading zeros are kept: 5 with length 4
// becomes 0101.
std::string Bits(uint32_t bits, int length) {
    std::string s;
    for (int i = length - 1; i >= 0; --i) s += (bits >> i) & 1 ? '1' : '0';
    return s;
}

// Tallies what Reference chose, so that the test can prove its blocks were not nearly all of one
// kind. The kinds overlap: a two-level block may also count as mixed or as one apart.
struct Counts {
    int flat = 0, twoLevel = 0, mixed = 0, oneApart = 0;
};

// Has to return void because FAIL returns from the function it is used in. That return does not
// stop the test, so the caller must look at HasFatalFailure after each call.
void Check(const uint8_t samples[16], int shift, int mode, Counts& counts) {
    Plane plane;
    for (int i = 0; i < 16; ++i) plane.At(RowOf(i), ColumnOf(i)) = samples[i];
    const Block want = KBOR_BlockQuantiser::Reference(samples, shift, mode);
    uint8_t wantRec[16];
    ReferenceReconstruction(want, shift, wantRec);
    int wantError = 0;
    for (int i = 0; i < 16; ++i) wantError += std::abs(int(samples[i]) - int(wantRec[i]));
    counts.flat += want.flat;
    counts.twoLevel += !want.flat;
    counts.mixed += !want.flat && (want.quad[0] == 2 || want.quad[1] == 2 || want.quad[2] == 2 || want.quad[3] == 2);
    counts.oneApart += !want.flat && want.high - want.low == 1;

    struct Path {
        const char* name;
        Block (*quantise)(const uint8_t*, size_t, int, int);
        int (*error)(const Block&, int, const uint8_t*, size_t);
    } paths[] = {{"vector", KBOR_BlockQuantiser::Quantise, KBOR_BlockQuantiser::Error},
                 {"plain", KBOR_BlockQuantiser::QuantisePlain, KBOR_BlockQuantiser::ErrorPlain}};
    for (const Path& path : paths) {
        const Block got = path.quantise(plane.Block4(), Plane::kStride, shift, mode);
        Plane out;
        KBOR_BlockQuantiser::Reconstruct(got, shift, out.Block4(), Plane::kStride);
        bool same = got.flat == want.flat && got.low == want.low && got.high == want.high && got.flags == want.flags &&
                    path.error(got, shift, plane.Block4(), Plane::kStride) == wantError;
        for (int q = 0; q < 4; ++q) same = same && got.quad[q] == want.quad[q];
        for (size_t i = 0; i < out.data.size(); ++i) {
            // For samples before the block this unsigned subtraction wraps to a huge number, which
            // is harmless only because inside tests i against kAt first.
            const size_t rel = i - Plane::kAt;
            const bool inside = i >= Plane::kAt && rel / Plane::kStride < 4 && rel % Plane::kStride < 4;
            same = same && (inside || out.data[i] == 0xA5);  // nothing written beside the block
        }
        for (int i = 0; i < 16; ++i) same = same && out.At(RowOf(i), ColumnOf(i)) == wantRec[i];
        std::string pattern;
        // A flat block has no pattern to compare. For the others PatternBits must also agree with
        // the length that Pattern really produced.
        if (!got.flat) {
            uint32_t bits;
            int length;
            KBOR_BlockQuantiser::Pattern(got, bits, length);
            pattern = Bits(bits, length);
            same = same && pattern == ReferencePattern(want) &&
                   KBOR_BlockQuantiser::PatternBits(got) == int(pattern.size());
        }
        if (!same) {
            std::string text;
            for (int i = 0; i < 16; ++i) text += std::to_string(samples[i]) + " ";
            FAIL() << path.name << " shift " << shift << " mode " << mode << " samples " << text << "\n got flat "
                   << got.flat << " low " << got.low << " high " << got.high << " flags " << got.flags << " pattern "
                   << pattern << "\n want flat " << want.flat << " low " << want.low << " high " << want.high
                   << " flags " << want.flags << " pattern " << ReferencePattern(want);
        }
    }
}

}  // namespace

TEST(KborQuantiser, SmallDivisionsAreExactOverTheWholeRange) {
    // 16 * 255 = 4080 is the largest sum of sixteen samples and 16 the largest count, so every
    // mean over part of a block falls within the tested range.
    for (int k = 1; k <= 16; ++k)
        for (int t = 0; t <= 16 * 255; ++t) ASSERT_EQ(KBOR_BlockQuantiser::DivideSmall(t, k), t / k) << t << " / " << k;
}

TEST(KborQuantiser, FastPathsMatchTheReferenceOnRandomAndEdgeBlocks) {
    std::mt19937 rng(20240611);
    std::vector<std::vector<uint8_t>> blocks;
    // Uniform, saturated and two-valued blocks at every split of the samples.
    for (int v : {0, 1, 7, 8, 127, 128, 248, 254, 255}) blocks.push_back(std::vector<uint8_t>(16, uint8_t(v)));
    for (int lowValue : {0, 15, 16, 100, 119, 120, 240})
        for (int gap : {1, 8, 15, 16, 17, 24, 31, 32, 33, 255})
            for (int ones = 1; ones < 16; ++ones) {
                // Skipped because the sum would wrap in a byte: 240 + 16 would turn into 0 and no
                // longer be the higher value.
                if (lowValue + gap > 255) continue;
                std::vector<uint8_t> b(16, uint8_t(lowValue));
                std::vector<int> order(16);
                for (int i = 0; i < 16; ++i) order[size_t(i)] = i;
                std::shuffle(order.begin(), order.end(), rng);
                // Taking the first entries of a shuffled order sets exactly this many different
                // positions, which drawing positions at random would not guarantee.
                for (int i = 0; i < ones; ++i) b[size_t(order[size_t(i)])] = uint8_t(lowValue + gap);
                blocks.push_back(b);
            }
    // Random blocks: full range, narrow ranges around level boundaries, and few distinct values.
    for (int n = 0; n < 60000; ++n) {
        std::vector<uint8_t> b(16);
        // The last kind puts samples on multiples of 8, up to 32 above a multiple of 16. A base of
        // 100 gives 96, 104, 112, 120 or 128, which are edges and midpoints of the ranges for
        // shift 4.
        const int kind = n % 4;
        const int base = int(rng() % 256), spread = 1 + int(rng() % 40);
        for (uint8_t& s : b) {
            if (kind == 0)
                s = uint8_t(rng());
            else if (kind == 1)
                s = uint8_t(std::min(255, base + int(rng() % uint32_t(spread))));
            else if (kind == 2)
                s = uint8_t(rng() & 1 ? base : std::min(255, base + spread));
            else
                s = uint8_t(std::min(255, (base & ~15) + int(rng() % 3) * 8 + int(rng() % 2) * 16));
        }
        blocks.push_back(b);
    }
    Counts counts;
    // Modes 0, 7 and -1 are run besides 1 and 2, so the paths must agree with Reference on those
    // values too.
    for (int shift : {4, 3})
        for (int mode : {1, 2, 0, 7, -1})
            for (const std::vector<uint8_t>& b : blocks) {
                Check(b.data(), shift, mode, counts);
                if (HasFatalFailure()) return;
            }
    // The blocks reached every kind of result.
    EXPECT_GT(counts.flat, 1000);
    EXPECT_GT(counts.twoLevel, 1000);
    EXPECT_GT(counts.mixed, 1000);
    EXPECT_GT(counts.oneApart, 1000);
}

namespace {

// Blocks for the row paths: random, flat, the extremes, two values split at every count (ties at
// the mean), and narrow ranges around level boundaries.
std::vector<std::vector<uint8_t>> RowTestBlocks() {
    std::mt19937 rng(77);
    std::vector<std::vector<uint8_t>> blocks;
    for (int v : {0, 1, 8, 127, 128, 255}) blocks.push_back(std::vector<uint8_t>(16, uint8_t(v)));
    for (int lowValue : {0, 16, 119, 254})
        for (int gap : {1, 8, 16, 17, 255})
            for (int ones = 1; ones < 16; ones += 2) {
                if (lowValue + gap > 255) continue;
                std::vector<uint8_t> b(16, uint8_t(lowValue));
                // Positions may repeat, so the count is an upper limit; at least one sample is
                // always raised.
                for (int i = 0; i < ones; ++i) b[rng() % 16] = uint8_t(lowValue + gap);
                blocks.push_back(b);
            }
    for (int n = 0; n < 3000; ++n) {
        std::vector<uint8_t> b(16);
        const int base = int(rng() % 256), spread = 1 + int(rng() % 24);
        for (uint8_t& s : b) s = n % 2 ? uint8_t(rng()) : uint8_t(std::min(255, base + int(rng() % uint32_t(spread))));
        blocks.push_back(b);
    }
    return blocks;
}

// Lays blocks [first, first + count) side by side (raster order within each) in 4 rows with
// guard samples to the right.
std::vector<uint8_t> Row(const std::vector<std::vector<uint8_t>>& blocks, size_t first, int count, size_t stride) {
    std::vector<uint8_t> row(stride * 4, 0x5A);
    // Sample 6 of block 2 lands in row 1, column 4 * 2 + 2 = 10. The block index wraps round, so a
    // last row that runs past the end of the list is filled up from its start.
    for (int i = 0; i < count; ++i)
        for (int s = 0; s < 16; ++s)
            row[size_t(s / 4) * stride + size_t(4 * i + s % 4)] =
                blocks[(first + size_t(i)) % blocks.size()][size_t(s)];
    return row;
}

// Also compares highRows, which Check leaves out, so a row pass has to fill it just as Quantise
// does.
bool SameBlock(const Block& a, const Block& b) {
    return a.flat == b.flat && a.low == b.low && a.high == b.high && a.flags == b.flags && a.highRows == b.highRows &&
           std::equal(a.quad, a.quad + 4, b.quad);
}

}  // namespace

TEST(KborQuantiser, RowsOfBlocksMatchOneBlockAtATime) {
    using RowPass = void (*)(const uint8_t*, size_t, int, int, int, Block*);
    std::vector<std::pair<const char*, RowPass>> passes = {{"best", KBOR_BlockQuantiser::QuantiseRow},
                                                           {"plain", KBOR_BlockQuantiser::QuantiseRowPlain}};
#if defined(__SSE2__)
    passes.emplace_back("sse2", KBOR_BlockQuantiser::QuantiseRowSse2);
    // The AVX2 pass may only be called where the processor reports support, since its instructions
    // would otherwise stop the program.
    if (__builtin_cpu_supports("avx2")) passes.emplace_back("avx2", KBOR_BlockQuantiser::QuantiseRowAvx2);
#endif
    const std::vector<std::vector<uint8_t>> blocks = RowTestBlocks();
    for (int shift : {4, 3})
        for (int mode : {1, 2})
            for (int count : {1, 2, 3, 4, 5, 8, 11, 12, 88}) {
                const size_t stride = size_t(4 * count + 13);
                for (size_t first = 0; first < blocks.size(); first += size_t(count)) {
                    const std::vector<uint8_t> row = Row(blocks, first, count, stride);
                    for (const auto& [name, pass] : passes) {
                        std::vector<Block> got(static_cast<size_t>(count));
                        pass(row.data(), stride, count, shift, mode, got.data());
                        for (int i = 0; i < count; ++i) {
                            const Block want = KBOR_BlockQuantiser::Quantise(row.data() + 4 * i, stride, shift, mode);
                            ASSERT_TRUE(SameBlock(got[size_t(i)], want)) << name << ": block " << i << " of " << count
                                                                         << " from " << first << " shift " << shift;
                        }
                    }
                }
            }
}

TEST(KborQuantiser, RowsOfChromaLevelsMatchTheMeanOfEachBlock) {
    const std::vector<std::vector<uint8_t>> blocks = RowTestBlocks();
    for (int shift : {4, 3})
        for (int count : {1, 3, 4, 7, 88}) {
            const size_t stride = size_t(4 * count + 5);
            for (size_t first = 0; first < blocks.size(); first += size_t(count)) {
                // V takes the blocks in the other order, so the two planes differ.
                const std::vector<uint8_t> u = Row(blocks, first, count, stride);
                // With first 0 and count 3, U gets blocks 0, 1, 2 while V gets the last block,
                // then 0 and 1.
                const std::vector<uint8_t> v = Row(blocks, blocks.size() - 1 - first, count, stride);
                std::vector<uint8_t> levels[2][2];
                // Indexed by path, then plane. Each row has one spare entry of 0xEE to catch a
                // write past the end; no level can equal it, as the largest is (255 + 4) >> 3 =
                // 32.
                for (auto& plane : levels)
                    for (auto& l : plane) l.assign(size_t(count) + 1, 0xEE);
                kbor::ChromaLevelsRow(u.data(), v.data(), stride, count, shift, levels[0][0].data(),
                                      levels[0][1].data());
                kbor::ChromaLevelsRowPlain(u.data(), v.data(), stride, count, shift, levels[1][0].data(),
                                           levels[1][1].data());
                for (int path = 0; path < 2; ++path)
                    for (int p = 0; p < 2; ++p) {
                        const std::vector<uint8_t>& plane = p == 0 ? u : v;
                        for (int i = 0; i < count; ++i) {
                            int sum = 0;
                            for (int s = 0; s < 16; ++s) sum += plane[size_t(s / 4) * stride + size_t(4 * i + s % 4)];
                            // Rounds the mean to the nearest level: with shift 4, 119 gives 7 and
                            // 120 gives 8. Nothing is clamped, so a block of 255 is expected to
                            // give 263 >> 4 = 16.
                            const int want = (sum / 16 + (1 << (shift - 1))) >> shift;
                            ASSERT_EQ(levels[path][p][size_t(i)], want)
                                << (path ? "plain" : "vector") << " plane " << p << " block " << i << " of " << count;
                        }
                        ASSERT_EQ(levels[path][p][size_t(count)], 0xEE) << "written past the row";
                    }
            }
        }
}
