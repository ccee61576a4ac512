/*
 * Checks image scaling and the YUV plane helpers against slower code written out in the tests. A
 * double-precision model of the bell filter bounds the scaler's error, and an integer model with
 * the scaler's own rounding fixes the exact bytes that each available kernel must produce. A
 * scaler is created from a destination and a source description and applied later without naming
 * the buffers again, so they have to stay in place between the two calls. Further tests look at
 * the precomputed tables, refused sizes, plane copies with different strides and the in-place
 * blending of rows.
 */
#include "liveencoder/video/Scaler.h"
#include "liveencoder/video/YuvPlanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Picture(int columns, int rows, int span, unsigned seed) {
    // The fixed seed gives the same picture on each run. Bytes between columns and span keep the
    // value 0xEE, so reading into the padding would disturb the result.
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(static_cast<size_t>(span) * rows, 0xEE);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            p[static_cast<size_t>(y) * span + x] = static_cast<uint8_t>(
                std::clamp(128 + 90 * std::sin(x * 0.21 + y * 0.13) + (rng() % 41) - 20.0, 0.0, 255.0));
    return p;
}

// The same filter in double precision: exact weights, no rounding between the passes.
std::vector<double> Reference(const std::vector<uint8_t>& src, int sc, int sr, int span, int dc, int dr) {
    // Lists the source indices and weights for each output index. Shrinking 320 to 176 gives scale
    // 0.55 and a half width of 1.5 / 0.55 = 2.73; output 1 is centred at 1.82 and takes sources 0
    // to 4. The extra factor scale keeps the sum of the weights near 1 although more sources
    // contribute.
    auto weights = [](int dst, int srcCount) {
        std::vector<std::vector<std::pair<int, double>>> out(dst);
        double scale = static_cast<double>(dst) / srcCount;
        for (int i = 0; i < dst; ++i) {
            double c = i / scale;
            double w = scale < 1 ? 1.5 / scale : 1.5;
            for (int j = static_cast<int>(std::ceil(c - w)); j <= static_cast<int>(std::floor(c + w)); ++j) {
                double f = scale < 1 ? BellFilter((c - j) * scale) * scale : BellFilter(c - j);
                // The two edges mirror differently: -1 maps to 1, leaving out pixel 0, while
                // srcCount maps to srcCount - 1, repeating the last pixel.
                int k = j < 0 ? -j : (j >= srcCount ? 2 * srcCount - j - 1 : j);
                out[i].push_back({k, f});
            }
        }
        return out;
    };
    auto rw = weights(dr, sr), cw = weights(dc, sc);
    std::vector<double> out(static_cast<size_t>(dc) * dr);
    std::vector<double> temp(sc);
    // The vertical pass comes first, over the full source width; the horizontal pass then reads
    // temp, not the picture.
    for (int r = 0; r < dr; ++r) {
        for (int x = 0; x < sc; ++x) {
            double v = 0;
            for (auto [k, f] : rw[r]) v += src[static_cast<size_t>(k) * span + x] * f;
            temp[x] = v;
        }
        for (int i = 0; i < dc; ++i) {
            double v = 0;
            for (auto [k, f] : cw[i]) v += temp[k] * f;
            out[static_cast<size_t>(r) * dc + i] = std::clamp(v, 0.0, 255.0);
        }
    }
    return out;
}

TEST(Scaler, MatchesDoublePrecisionBell) {
    struct Case {
        int sc, sr, span, dc, dr;
    };
    // Luma and chroma of 320 x 240 into 176 x 144, an enlargement, and a strong reduction.
    for (Case c : {Case{320, 240, 320, 176, 144}, Case{160, 120, 160, 88, 72}, Case{176, 144, 192, 352, 288},
                   Case{640, 480, 640, 64, 48}}) {
        std::vector<uint8_t> src = Picture(c.sc, c.sr, c.span, 7);
        // ImageDescription takes rows before columns, the reverse of the order in Case.
        ImageDescription s{c.sr, c.sc, src.data(), c.span, 1};
        std::vector<uint8_t> dst(static_cast<size_t>(c.dc) * c.dr, 0);
        ImageDescription d{c.dr, c.dc, dst.data(), c.dc, 1};
        auto scaler = ScalerCreate(d, s, 1.5);
        ASSERT_TRUE(scaler);
        ScalerApply(*scaler);
        std::vector<double> ref = Reference(src, c.sc, c.sr, c.span, c.dc, c.dr);
        double worst = 0, sum = 0;
        for (size_t i = 0; i < dst.size(); ++i) {
            double e = std::fabs(dst[i] - ref[i]);
            worst = std::max(worst, e);
            sum += e;
        }
        // The scaler uses truncated weights and rounds between the passes, so it can miss the
        // exact sum by more than half a level. One pixel may be off by 1.5, the average has to
        // stay below 0.6.
        EXPECT_LE(worst, 1.5) << c.sc << "x" << c.sr << " -> " << c.dc << "x" << c.dr;
        EXPECT_LT(sum / dst.size(), 0.6);
    }
}

TEST(Scaler, FlatAreasKeepTheirValue) {
    // The weights of an output pixel need not add up to exactly 1, and the error grows with the
    // pixel value. Equal inputs have to come out unchanged all the same.
    for (uint8_t value : {0, 1, 254, 255}) {
        std::vector<uint8_t> src(320 * 240, value);
        std::vector<uint8_t> dst(176 * 144, 7);
        auto scaler = ScalerCreate({144, 176, dst.data(), 176, 1}, {240, 320, src.data(), 320, 1});
        ASSERT_TRUE(scaler);
        ScalerApply(*scaler);
        for (uint8_t v : dst) ASSERT_EQ(v, value);
    }
}

// The scaling as the bell scaler is described, written apart from it: 16.16 weights truncated
// toward zero, reflected edges, each pass rounded to 8 bits, a flat run kept as it is.
std::vector<uint8_t> IntegerReference(const std::vector<uint8_t>& src, int sc, int sr, int span, int dc, int dr,
                                      double support) {
    auto weights = [support](int dst, int srcCount) {
        std::vector<std::vector<std::pair<int, int>>> out(dst);
        const double scale = static_cast<double>(dst) / srcCount;
        for (int i = 0; i < dst; ++i) {
            const double c = i / scale;
            const double w = scale < 1 ? support / scale : support;
            for (int j = static_cast<int>(std::ceil(c - w)); j <= static_cast<int>(std::floor(c + w)); ++j) {
                const double f = scale < 1 ? BellFilter((c - j) * scale) * scale : BellFilter(c - j);
                int k = j < 0 ? -j : j;
                if (k >= srcCount) k = 2 * srcCount - k - 1;
                // The clamp serves sources so small that one reflection is not enough. Enlarging 1
                // to 16, output 8 is centred at 0.5 and reaches index 2, which reflects to 2 - 2 -
                // 1 = -1 and is clamped to 0.
                k = std::clamp(k, 0, srcCount - 1);
                // 65536 stands for 1, so a weight of 0.4125 gives 27033.6 and is stored as 27033.
                // Rounding it to 27034 instead could alter the output and break the exact
                // comparison.
                out[i].push_back({k, static_cast<int>(std::trunc(f * 65536.0))});
            }
        }
        return out;
    };
    // Equal pixels are returned as they are, whatever the weights add up to; taps whose weight was
    // truncated to 0 count in that test too. Otherwise adding half rounds to nearest: 163840 (2.5)
    // plus 32768, shifted right by 16, gives 3.
    auto sum = [](const std::vector<std::pair<int, int>>& taps, auto pixel) {
        long long v = 0;
        bool flat = true;
        for (auto [k, w] : taps) {
            v += static_cast<long long>(pixel(k)) * w;
            flat = flat && pixel(k) == pixel(taps[0].first);
        }
        return flat ? pixel(taps[0].first) : static_cast<int>(std::clamp<long long>((v + 32768) >> 16, 0, 255));
    };
    const auto rw = weights(dr, sr), cw = weights(dc, sc);
    // temp holds bytes: the vertical result is rounded and clamped before the horizontal pass, so
    // swapping the passes could change the output.
    std::vector<uint8_t> out(static_cast<size_t>(dc) * dr), temp(sc);
    for (int r = 0; r < dr; ++r) {
        for (int x = 0; x < sc; ++x)
            temp[x] = static_cast<uint8_t>(sum(rw[r], [&](int k) { return src[static_cast<size_t>(k) * span + x]; }));
        for (int i = 0; i < dc; ++i)
            out[static_cast<size_t>(r) * dc + i] = static_cast<uint8_t>(sum(cw[i], [&](int k) { return temp[k]; }));
    }
    return out;
}

// Every kernel (plain, SSE2, AVX2) against the reference above, to the bit: geometries that
// shrink and enlarge by odd ratios (weights with bit 15 set), keep the size, read more than 8
// and more than 16 contributors, have 1 or 2 rows or columns, widths that are no multiple of 8,
// 16 or 32 (the passes' last groups), column groups that only partly fit the AVX2 windows, wider
// filters, or a span wider than a row; pictures of noise, 0 and 255 everywhere, alternating
// 0 and 255, stripes, and runs that end inside a SIMD group.
TEST(Scaler, EveryKernelGivesTheReferenceBits) {
    struct Case {
        int sc, sr, span, dc, dr;
        double support = 1.5;
    };
    const Case cases[] = {{320, 240, 320, 176, 144},
                          {160, 120, 160, 88, 72},
                          {176, 144, 192, 352, 288},
                          {640, 480, 640, 176, 144},
                          {640, 480, 672, 64, 48},
                          {1280, 720, 1280, 176, 144},
                          {352, 288, 352, 352, 288},
                          {15, 9, 15, 7, 5},
                          {17, 13, 31, 40, 27},
                          {8, 8, 8, 1, 1},
                          {1, 1, 1, 16, 16},
                          {33, 3, 40, 17, 2},
                          {720, 576, 736, 352, 288},
                          {100, 100, 100, 99, 101},
                          {64, 64, 64, 256, 4},
                          {1280, 720, 1280, 8, 4},
                          {1, 1, 1, 1, 1},
                          {2, 2, 2, 1, 1},
                          {2, 1, 2, 2, 3},
                          {1, 7, 1, 3, 5},
                          {7, 1, 9, 3, 1},
                          {2, 2, 2, 5, 7},
                          {33, 31, 33, 11, 31},
                          {99, 45, 99, 33, 15},
                          {95, 37, 101, 19, 37},
                          {31, 33, 35, 93, 99},
                          {47, 29, 47, 47, 29},
                          {250, 170, 250, 50, 34},
                          {77, 55, 80, 231, 165},
                          {400, 40, 400, 160, 16},
                          {333, 20, 333, 133, 9},
                          {65, 63, 65, 23, 17},
                          {63, 65, 63, 189, 9},
                          {31, 47, 31, 9, 15},
                          {40, 30, 40, 120, 90, 4.0},
                          {200, 60, 200, 88, 30, 2.5},
                          {45, 35, 48, 15, 7, 3.0},
                          {109, 21, 109, 40, 8}};
    struct Kernel {
        const char* name;
        ScalerKernel kernel;
    };
    const Kernel kernels[] = {
        {"plain", ScalerKernel::Plain}, {"sse2", ScalerKernel::Sse2}, {"avx2", ScalerKernel::Avx2}};
    // A kernel the machine lacks is noted and passed over, so a passing run does not by itself
    // show that it was tried.
    for (const Kernel& k : kernels)
        if (!ScalerHasKernel(k.kernel)) std::printf("[ note ] no %s kernel here: not tried\n", k.name);
    // One generator feeds the whole table in order, so adding or removing a case changes the noise
    // in the cases after it.
    std::mt19937 rng(1234);
    for (const Case& c : cases) {
        for (int kind = 0; kind < 7; ++kind) {
            std::vector<uint8_t> src(static_cast<size_t>(c.span) * c.sr);
            for (int y = 0; y < c.sr; ++y)
                for (int x = 0; x < c.span; ++x) {
                    uint8_t v = 0;
                    switch (kind) {
                    case 0:
                        v = static_cast<uint8_t>(rng());
                        break;
                    case 1:
                        v = 255;
                        break;
                    case 2:
                        v = 0;
                        break;
                    case 3:
                        v = (x + y) % 2 ? 255 : 0;
                        break;
                    case 4:
                        v = (x / 3 + y / 5) % 2 ? 255 : 0;
                        break;
                    case 5:
                        // A flat left half next to one that varies by a single level: the shortcut
                        // for equal taps has to switch off exactly at the border.
                        v = static_cast<uint8_t>(x < c.sc / 2 ? 17 : 200 + (rng() % 2));
                        break;
                    default:
                        // Mostly 128 with about one random pixel in seven, so equal runs end at
                        // irregular places.
                        v = static_cast<uint8_t>((rng() % 7 == 0) ? rng() : 128);
                        break;
                    }
                    src[static_cast<size_t>(y) * c.span + x] = v;
                }
            const std::vector<uint8_t> expected = IntegerReference(src, c.sc, c.sr, c.span, c.dc, c.dr, c.support);
            for (const Kernel& k : kernels) {
                if (!ScalerHasKernel(k.kernel)) continue;
                // The fill values 1, 2 and 3 expose pixels that were not written. Refilling before
                // ScalerApplyPlain also keeps the preceding result from passing for its own.
                std::vector<uint8_t> got(expected.size(), 1);
                auto scaler =
                    ScalerCreate({c.dr, c.dc, got.data(), c.dc, 1}, {c.sr, c.sc, src.data(), c.span, 1}, c.support);
                ASSERT_TRUE(scaler);
                ASSERT_TRUE(ScalerApplyWith(*scaler, k.kernel));
                ASSERT_EQ(got, expected) << k.name << ": " << c.sc << "x" << c.sr << " span " << c.span << " -> "
                                         << c.dc << "x" << c.dr << " support " << c.support << ", picture " << kind;
                if (k.kernel == ScalerKernel::Plain) {
                    std::fill(got.begin(), got.end(), 2);
                    ScalerApplyPlain(*scaler);
                    ASSERT_EQ(got, expected);
                }
            }
            // And whatever ScalerApply picks.
            std::vector<uint8_t> picked(expected.size(), 3);
            auto scaler =
                ScalerCreate({c.dr, c.dc, picked.data(), c.dc, 1}, {c.sr, c.sc, src.data(), c.span, 1}, c.support);
            ASSERT_TRUE(scaler);
            ScalerApply(*scaler);
            ASSERT_EQ(picked, expected);
        }
    }
}

TEST(Scaler, EveryKernelIsKnownAndThePlainOneAlwaysThere) {
    EXPECT_TRUE(ScalerHasKernel(ScalerKernel::Plain));
#if defined(__SSE2__)
    EXPECT_TRUE(ScalerHasKernel(ScalerKernel::Sse2));
#endif
    EXPECT_FALSE(ScalerHasKernel(static_cast<ScalerKernel>(99)));
    uint8_t px = 0, out = 9;
    auto s = ScalerCreate({1, 1, &out, 1, 1}, {1, 1, &px, 1, 1});
    ASSERT_TRUE(s);
    // Asking for an unknown kernel returns false and has to leave the output at 9; nothing else is
    // tried in its place.
    EXPECT_FALSE(ScalerApplyWith(*s, static_cast<ScalerKernel>(99)));
    EXPECT_EQ(out, 9);
}

TEST(Scaler, CommonReductionsTakeTheFastPathInEveryColumn) {
    // One byte serves as the buffer for these descriptions because no scaler is applied here:
    // creation builds the tables and the test reads them. Applying one of these scalers would run
    // past px.
    uint8_t px = 0;
    for (int sc : {320, 640, 160}) {
        auto s = ScalerCreate({144, 176, &px, 176, 1}, {240, sc, &px, sc, 1});
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->fastOk);
        for (const Scaler::FastColumn& f : s->fastColumns) EXPECT_NE(f.first, Scaler::kPlain) << sc;
    }
    // The live encoder's own reductions (luma and chroma) fit the AVX2 pass's windows everywhere.
    for (int sc : {320, 160}) {
        const int dc = sc == 320 ? 176 : 88;
        auto s = ScalerCreate({144, dc, &px, dc, 1}, {240, sc, &px, sc, 1});
        ASSERT_TRUE(s);
        EXPECT_GT(s->groupPairs, 0);
        for (const Scaler::ColumnGroup& g : s->columnGroups) EXPECT_NE(g.window[0], Scaler::kPlain) << sc;
    }
    // A reduction near the windows' limit: some groups fit, others go column by column.
    auto mixed = ScalerCreate({8, 40, &px, 40, 1}, {21, 109, &px, 109, 1});
    ASSERT_TRUE(mixed);
    int fitting = 0;
    for (const Scaler::ColumnGroup& g : mixed->columnGroups) fitting += g.window[0] != Scaler::kPlain;
    EXPECT_GT(fitting, 0);
    EXPECT_LT(fitting, static_cast<int>(mixed->columnGroups.size()));
}

TEST(Scaler, EmptyImagesAreRefused) {
    uint8_t px = 0;
    // No rows in the destination, or no columns in the source, is enough for creation to return an
    // empty pointer.
    EXPECT_FALSE(ScalerCreate({0, 16, &px, 16, 1}, {16, 16, &px, 16, 1}));
    EXPECT_FALSE(ScalerCreate({16, 16, &px, 16, 1}, {16, 0, &px, 0, 1}));
}

TEST(YuvPlanes, CopyByRowsAndByBlock) {
    const int w = 6, h = 4;
    // A 6 × 4 picture in rows of 10 bytes, with 3 × 2 chroma in rows of 5, so each row ends in 4
    // or 2 bytes of padding.
    std::vector<uint8_t> y(10 * h), u(5 * h / 2), v(5 * h / 2);
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i), v[i] = static_cast<uint8_t>(200 + i);
    std::vector<uint8_t> dy(w * h, 0xFF), du(w / 2 * h / 2, 0xFF), dv(w / 2 * h / 2, 0xFF);
    // The destination strides equal the picture width, so rows have to be copied one by one: row 1
    // goes from y[10] to dy[6]. dy has exactly 24 bytes and no room for padding.
    CopyYuvPlanes(y.data(), u.data(), v.data(), 10, 5, dy.data(), du.data(), dv.data(), w, w / 2, w, h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) EXPECT_EQ(dy[r * w + x], y[r * 10 + x]);
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            EXPECT_EQ(du[r * 3 + x], u[r * 5 + x]);
            EXPECT_EQ(dv[r * 3 + x], v[r * 5 + x]);
        }
    // Equal strides: one block, the padding too.
    std::vector<uint8_t> by(10 * h, 0), bu(5 * h / 2, 0), bv(5 * h / 2, 0);
    CopyYuvPlanes(y.data(), u.data(), v.data(), 10, 5, by.data(), bu.data(), bv.data(), 10, 5, w, h);
    EXPECT_EQ(by, y);
    EXPECT_EQ(bu, u);
    // The call has to return normally with a null source plane; the destination contents are not
    // checked afterwards.
    CopyYuvPlanes(y.data(), nullptr, v.data(), 10, 5, dy.data(), du.data(), dv.data(), w, w / 2, w, h);
}

TEST(YuvPlanes, BlendDeinterlaceRows) {
    struct Case {
        int rows, width, lastBlended;
    };
    // 9 rows: none; 10 rows: rows 1 to 7 (row 8 would read row 10); 18 rows: 1 to 15; 26: 1 to 23;
    // 21 rows: two blocks, rows 1 to 16.
    for (Case c :
         {Case{9, 16, 0}, Case{10, 16, 7}, Case{18, 16, 15}, Case{26, 8, 23}, Case{21, 175, 16}, Case{10, 175, 7}}) {
        std::vector<uint8_t> p(static_cast<size_t>(c.rows) * c.width);
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < c.width; ++x)
                p[static_cast<size_t>(r) * c.width + x] = static_cast<uint8_t>((r % 2) * 200 + x % 50);
        std::vector<uint8_t> before = p;
        std::vector<uint8_t> guard(p);
        guard.resize(p.size() + 64, 0x5A);  // bytes past the plane stay
        // The first argument is the end of the plane, and the number of rows follows from it, the
        // start and the width.
        BlendDeinterlace(guard.data() + p.size(), guard.data(), c.width);
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < c.width; ++x) {
                // Expected values come from the untouched copy. The blend works in place, so each
                // row has to be computed while the two rows below it still hold their old values.
                auto at = [&](int rr) { return static_cast<int>(before[static_cast<size_t>(rr) * c.width + x]); };
                int expect = (r >= 1 && r <= c.lastBlended) ? (at(r) + 2 * at(r + 1) + at(r + 2)) >> 2 : at(r);
                ASSERT_EQ(guard[static_cast<size_t>(r) * c.width + x], expect)
                    << c.rows << " rows, row " << r << " col " << x;
            }
        for (size_t i = p.size(); i < guard.size(); ++i) ASSERT_EQ(guard[i], 0x5A);
    }
}

}  // namespace
