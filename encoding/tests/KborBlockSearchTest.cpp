#include "encoding/kelbo/KBOR_BlockSearch.h"
#include "encoding/kelbo/KBOR_Codec.h"

#include "testsupport/Sanitizers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The fast search (shared 4x4 sums, every kernel the processor has) against the plain search,
// decision by decision, in the order the codec runs them inside each region.
namespace {

#if defined(ORV_TEST_TSAN) || defined(ORV_TEST_ASAN)
#define KBOR_SLOW_TREE 1
#endif
// The sanitizer trees check a sample: the best kernel only, every 16th spiral position, fewer
// limits and position counts.
#if defined(KBOR_SLOW_TREE)
constexpr int kSpiralStep = 16;
constexpr size_t kLimitSets = 3;
const std::vector<int> kPositionCounts = {225, 9};
#else
constexpr int kSpiralStep = 1;
constexpr size_t kLimitSets = 6;
const std::vector<int> kPositionCounts = {225, 17, 16, 9, 1, 0};
#endif

struct Rng {
    uint32_t s;
    uint32_t Next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

struct Pair {
    int w, h;
    std::vector<uint8_t> cur, ref;
    Pair(int width, int height) : w(width), h(height), cur(size_t(width) * height * 3), ref(cur.size()) {}
    size_t At(int plane, int x, int y) const { return size_t(plane) * w * h + size_t(y) * w + x; }
};

struct Limits {
    int luma[3], chroma[3], stop[3];
};

// The codec's defaults, everything allowed, nothing allowed, and limits near typical costs.
const Limits kLimits[] = {
    {{2400, 956, 356}, {3600, 1434, 534}, {240, 95, 35}},
    {{1 << 20, 1 << 20, 1 << 20}, {1 << 20, 1 << 20, 1 << 20}, {0, 0, 0}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {{1, 1, 1}, {1 << 20, 1 << 20, 1 << 20}, {1 << 20, 1 << 20, 1 << 20}},
    {{900, 300, 90}, {700, 260, 70}, {600, 200, 60}},
    {{4000, 1000, 250}, {2000, 500, 125}, {40, 10, 3}},
};

std::vector<int> Penalties(int divisor) {
    std::vector<int> p(225);
    for (int i = 0; i < 225; ++i) p[size_t(i)] = 4 * ((i - 1) / divisor);
    return p;
}

std::vector<KBOR_BlockSearch::Kernel> Kernels() {
#if defined(KBOR_SLOW_TREE)
    return {KBOR_BlockSearch::BestKernel()};
#endif
    std::vector<KBOR_BlockSearch::Kernel> all;
    for (auto k : {KBOR_BlockSearch::Kernel::Plain, KBOR_BlockSearch::Kernel::Sse2, KBOR_BlockSearch::Kernel::Avx2,
                   KBOR_BlockSearch::Kernel::Avx512}) {
        KBOR_BlockSearch probe;
        if (probe.UseKernel(k)) all.push_back(k);
    }
    return all;
}

const char* KernelName(KBOR_BlockSearch::Kernel k) {
    switch (k) {
    case KBOR_BlockSearch::Kernel::Plain:
        return "plain";
    case KBOR_BlockSearch::Kernel::Sse2:
        return "sse2";
    case KBOR_BlockSearch::Kernel::Avx2:
        return "avx2";
    default:
        return "avx512";
    }
}

// Compares one search; counts decisions so that a table that tests nothing shows.
struct Checker {
    KBOR_SearchFrame frame;
    KBOR_BlockSearch* fast;
    int compared = 0;
    int taken = 0;
    void Check(int x, int y, int side, int luma, int chroma, int stop) {
        const KBOR_BlockSearch::Result f = fast->Search(x, y, side, luma, chroma, stop);
        const KBOR_BlockSearch::Result r = KBOR_BlockSearch::Reference(frame, x, y, side, luma, chroma, stop);
        ++compared;
        if (r.cost <= luma) ++taken;
        EXPECT_TRUE(f.cost == r.cost && f.dx == r.dx && f.dy == r.dy)
            << "side " << side << " at " << x << "," << y << " limits " << luma << "/" << chroma << "/" << stop
            << " positions " << frame.positions << ": fast " << f.cost << " (" << f.dx << "," << f.dy << ") plain "
            << r.cost << " (" << r.dx << "," << r.dy << ")";
    }
    // A region as the codec searches it: the 16x16 block (when whole), its 8x8 quadrants, their 4x4 blocks.
    void Region(int x0, int y0, bool whole, const Limits& l) {
        fast->Begin(frame, x0, y0);
        if (whole) Check(x0, y0, 16, l.luma[0], l.chroma[0], l.stop[0]);
        for (int q = 0; q < (whole ? 4 : 1); ++q) {
            const int qx = x0 + (q & 1) * 8, qy = y0 + (q >> 1) * 8;
            Check(qx, qy, 8, l.luma[1], l.chroma[1], l.stop[1]);
            for (int k = 0; k < 4; ++k)
                Check(qx + (k & 1) * 4, qy + (k >> 1) * 4, 4, l.luma[2] + k * 7, l.chroma[2] + k * 11, l.stop[2]);
        }
    }
    // Every region of a picture whose sides are multiples of 8, edge blocks included.
    void Picture(const Limits& l) {
        const int w16 = frame.width & ~15, h16 = frame.height & ~15;
        for (int y = 0; y < h16; y += 16) {
            for (int x = 0; x < w16; x += 16) Region(x, y, true, l);
            if (w16 != frame.width) Region(w16, y, false, l);
        }
        if (h16 != frame.height)
            for (int x = 0; x < frame.width; x += 8) Region(x, h16, false, l);
    }
};

// Current = reference moved by a different offset per 8x8 square, plus noise; some squares
// flat, some copied exactly, so that ties, exact matches and misses all occur. With chroma
// apart, the chroma planes move by an offset of their own: the cheapest luma position then
// often fails chroma, and the search must look further.
Pair MovedPicture(int w, int h, uint32_t seed, int noise, bool chromaApart = false) {
    Pair p(w, h);
    Rng rng{seed};
    for (auto& v : p.ref) v = uint8_t(rng.Next());
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p.ref[p.At(plane, x, y)] = uint8_t((p.ref[p.At(plane, x, y)] & 63) + x * 2 + y * (plane + 1));
    for (int by = 0; by < h; by += 8) {
        for (int bx = 0; bx < w; bx += 8) {
            const int kind = int(rng.Next() % 4);
            const int dx = int(rng.Next() % 15) - 7, dy = int(rng.Next() % 15) - 7;
            const int cdx = chromaApart ? int(rng.Next() % 15) - 7 : dx,
                      cdy = chromaApart ? int(rng.Next() % 15) - 7 : dy;
            for (int plane = 0; plane < 3; ++plane)
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) {
                        const int ox = plane ? cdx : dx, oy = plane ? cdy : dy;
                        const int sx = std::min(std::max(x + ox, 0), w - 1), sy = std::min(std::max(y + oy, 0), h - 1);
                        int v = kind == 0 ? 100 : p.ref[p.At(plane, sx, sy)];
                        if (kind >= 2) v += int(rng.Next() % uint32_t(2 * noise + 1)) - noise;
                        p.cur[p.At(plane, x, y)] = uint8_t(std::min(std::max(v, 0), 255));
                    }
        }
    }
    return p;
}

}  // namespace

TEST(KborBlockSearch, FastSearchDecidesAsThePlainSearchOnEveryRegion) {
    struct Case {
        std::string name;
        Pair pair;
    };
    std::vector<Case> cases;
    cases.push_back({"moved, little noise", MovedPicture(72, 56, 1, 3)});
    cases.push_back({"moved, much noise", MovedPicture(72, 56, 2, 40)});
    cases.push_back({"moved, exact", MovedPicture(64, 48, 3, 0)});
    cases.push_back({"luma and chroma moved apart", MovedPicture(72, 56, 4, 2, true)});
    {
        Pair flat(64, 40);  // every offset ties: the penalty and the order decide
        std::memset(flat.cur.data(), 90, flat.cur.size());
        std::memset(flat.ref.data(), 90, flat.ref.size());
        cases.push_back({"flat", flat});
    }
    {
        Pair stripes(56, 56);  // matches at every second column only
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < 56; ++y)
                for (int x = 0; x < 56; ++x) {
                    stripes.ref[stripes.At(plane, x, y)] = uint8_t(x & 1 ? 250 : 5);
                    stripes.cur[stripes.At(plane, x, y)] = uint8_t((x + y) & 1 ? 250 : 5);
                }
        cases.push_back({"stripes", stripes});
    }
    {
        Pair extreme(48, 48);  // the largest sums a block can have
        std::memset(extreme.cur.data(), 255, extreme.cur.size());
        std::memset(extreme.ref.data(), 0, extreme.ref.size());
        cases.push_back({"0 against 255", extreme});
    }
    int compared = 0, taken = 0;
    for (const int divisor : {8, 16}) {
        const std::vector<int> penalty = Penalties(divisor);
        for (const auto kernel : Kernels()) {
            SCOPED_TRACE(KernelName(kernel));
            KBOR_BlockSearch fast;
            ASSERT_TRUE(fast.UseKernel(kernel));
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                for (const int positions : kPositionCounts) {
                    Checker check{{c.pair.cur.data(), c.pair.ref.data(), c.pair.w, c.pair.h, positions, penalty.data()},
                                  &fast};
                    for (size_t l = 0; l < kLimitSets; ++l) check.Picture(kLimits[l]);
                    compared += check.compared;
                    taken += check.taken;
                }
            }
        }
    }
    EXPECT_GT(taken, compared / 10);
    EXPECT_LT(taken, compared - compared / 10);
}

// The early stop at every stop limit up to the costs of the small blocks, so that the limit
// falls on a cost, just above it and just below it, in the first 17 positions and after them;
// chroma apart, so that the cheapest positions often fail chroma. Every kernel against the
// plain search.
TEST(KborBlockSearch, EarlyStopAtEveryStopLimitNearTheCostsOnEveryKernel) {
    const Pair pictures[] = {MovedPicture(32, 32, 1, 3), MovedPicture(32, 32, 4, 2, true)};
    int compared = 0, taken = 0;
    for (const int divisor : {8, 16}) {
        const std::vector<int> penalty = Penalties(divisor);
        for (const auto kernel : Kernels()) {
            SCOPED_TRACE(KernelName(kernel));
            KBOR_BlockSearch fast;
            ASSERT_TRUE(fast.UseKernel(kernel));
            for (const Pair& p : pictures) {
                Checker check{{p.cur.data(), p.ref.data(), p.w, p.h, 225, penalty.data()}, &fast};
                for (int stop = 0; stop <= 150; stop += kSpiralStep) {
                    check.Picture({{60000, 60000, 60000}, {3600, 1434, 534}, {stop, stop, stop}});
                    check.Picture({{2400, 956, 356}, {65535, 65535, 65535}, {stop, stop, stop}});
                }
                compared += check.compared;
                taken += check.taken;
            }
        }
    }
    EXPECT_GT(taken, compared / 10);
}

// A block copied from every spiral offset in turn: the plain search finds that offset, and the
// fast search decides the same in every block of the region.
TEST(KborBlockSearch, EverySpiralPosition) {
    const int* sx = KBOR_Codec::SpiralX();
    const int* sy = KBOR_Codec::SpiralY();
    const int X = 24, Y = 24;
    for (const int divisor : {8, 16}) {
        const std::vector<int> penalty = Penalties(divisor);
        for (const auto kernel : Kernels()) {
            SCOPED_TRACE(KernelName(kernel));
            KBOR_BlockSearch fast;
            ASSERT_TRUE(fast.UseKernel(kernel));
            for (int i = 0; i < 225; i += kSpiralStep) {
                SCOPED_TRACE(i);
                Pair p(64, 64);
                Rng rng{uint32_t(i * 7 + 1)};
                for (auto& v : p.ref) v = uint8_t(rng.Next());
                for (auto& v : p.cur) v = uint8_t(rng.Next());
                for (int plane = 0; plane < 3; ++plane)
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x)
                            p.cur[p.At(plane, X + x, Y + y)] = p.ref[p.At(plane, X + x + sx[i], Y + y + sy[i])];
                Checker check{{p.cur.data(), p.ref.data(), 64, 64, 225, penalty.data()}, &fast};
                const Limits l = kLimits[0];
                const KBOR_BlockSearch::Result r =
                    KBOR_BlockSearch::Reference(check.frame, X, Y, 16, l.luma[0], l.chroma[0], l.stop[0]);
                EXPECT_EQ(r.dx, sx[i]);
                EXPECT_EQ(r.dy, sy[i]);
                EXPECT_EQ(r.cost, penalty[size_t(i)]);
                check.Region(X, Y, true, l);
                check.Region(X - 16, Y, true, kLimits[4]);
            }
        }
    }
}

// Exact matches at several offsets of the same penalty, so that the search must pick the first
// of them in spiral order, which is not the first in raster order; with chroma apart, the
// first of them fails chroma and the next one must be found. Every kernel against the plain
// search, with both penalty steps.
TEST(KborBlockSearch, TiesGoToTheFirstSpiralPositionOnEveryKernel) {
    struct Case {
        const char* name;
        int periodX, periodY;  // the reference repeats with these periods
        int shiftX, shiftY;    // the current block is the reference moved by this
        bool chromaApart;      // chroma repeats with period 1 in y only where luma matches
    };
    const Case cases[] = {
        {"checkerboard, moved by (1, 1)", 2, 2, 1, 1, false},
        {"period 3 across, 2 down, moved by (2, 1)", 3, 2, 2, 1, false},
        {"period 2 across, moved by (1, 3)", 2, 7, 1, 3, false},
        {"checkerboard, chroma passes only below", 2, 2, 1, 1, true},
    };
    const int X = 24, Y = 24, W = 64, H = 64;
    const int* sx = KBOR_Codec::SpiralX();
    const int* sy = KBOR_Codec::SpiralY();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(W, H);
        Rng rng{7};
        std::vector<uint8_t> tile(size_t(c.periodX * c.periodY));
        for (auto& v : tile) v = uint8_t(rng.Next());
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const int t = (y % c.periodY) * c.periodX + x % c.periodX;
                    p.ref[p.At(plane, x, y)] = uint8_t(tile[size_t(t)] + 50 * plane);
                    const int cx = (x + c.shiftX) % c.periodX, cy = (y + c.shiftY) % c.periodY;
                    p.cur[p.At(plane, x, y)] = uint8_t(tile[size_t(cy * c.periodX + cx)] + 50 * plane);
                }
        if (c.chromaApart)  // chroma of the reference rows above the block's spoils offsets with dy < 0
            for (int plane = 1; plane < 3; ++plane)
                for (int y = Y - 7; y < Y; ++y)
                    for (int x = 0; x < W; ++x) p.ref[p.At(plane, x, y)] = uint8_t(p.ref[p.At(plane, x, y)] ^ 0x80);
        for (const int divisor : {8, 16}) {
            SCOPED_TRACE(divisor);
            const std::vector<int> penalty = Penalties(divisor);
            const KBOR_SearchFrame frame{p.cur.data(), p.ref.data(), W, H, 225, penalty.data()};
            const Limits l = kLimits[0];
            const KBOR_BlockSearch::Result r = KBOR_BlockSearch::Reference(frame, X, Y, 16, l.luma[0], l.chroma[0], 0);
            // The case ties: another exact match of the same penalty comes first in raster order.
            int at = -1, rasterFirst = -1;
            for (int i = 0; i < 225; ++i)
                if (sx[i] == r.dx && sy[i] == r.dy) at = i;
            ASSERT_GE(at, 0);
            EXPECT_EQ(r.cost, penalty[size_t(at)]);
            for (int i = 0; i < 225; ++i) {
                const bool exact = (sx[i] - c.shiftX + 7 * c.periodX) % c.periodX == 0 &&
                                   (sy[i] - c.shiftY + 7 * c.periodY) % c.periodY == 0;
                if (!exact || penalty[size_t(i)] != r.cost || (c.chromaApart && sy[i] < 0)) continue;
                if (rasterFirst < 0 || sy[i] * 16 + sx[i] < sy[rasterFirst] * 16 + sx[rasterFirst]) rasterFirst = i;
            }
            ASSERT_GE(rasterFirst, 0);
            if (!c.chromaApart) {
                EXPECT_NE(rasterFirst, at) << "no tie in this case";
            }
            for (const auto kernel : Kernels()) {
                SCOPED_TRACE(KernelName(kernel));
                KBOR_BlockSearch fast;
                ASSERT_TRUE(fast.UseKernel(kernel));
                Checker check{frame, &fast};
                check.Region(X, Y, true, l);
                check.Region(X, Y, true, kLimits[4]);
                check.Region(X - 16, Y - 16, true, kLimits[5]);
            }
        }
    }
}
