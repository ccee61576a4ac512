#include "liveencoder/audio/Resampler.h"
#include "liveencoder/audio/ResamplerKernels.h"
#include "liveencoder/tests/AudioMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace audiomeasure;

namespace {

// Runs the converter over the whole input in calls of chunk samples with room for out samples.
std::vector<int16_t> Convert(Resampler& r, const std::vector<int16_t>& in, int chunk, int room = 16384) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(static_cast<size_t>(room));
    size_t pos = 0;
    while (pos < in.size()) {
        int inCount = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), in.size() - pos));
        int outCount = room;
        EXPECT_EQ(0, Resample(r, in.data() + pos, buf.data(), inCount, outCount, 1));
        EXPECT_GT(inCount, 0);
        if (inCount <= 0) break;
        pos += static_cast<size_t>(inCount);
        out.insert(out.end(), buf.begin(), buf.begin() + outCount);
    }
    return out;
}

}  // namespace

TEST(Resampler, WorkedNumbers) {
    struct Case {
        uint32_t out, in;
        int32_t L, M;
        bool exact;
        int32_t Npc, Nwing, dh, T, Xoff, Xsize, Ysize;
        int64_t phase;
        int32_t nonZero;  // 0: not checked
    };
    const Case cases[] = {
        {8000, 44100, 80, 441, false, 128, 2945, 1521743, 126, 136, 6975, 1217, 128 * 136, 0},
        {16000, 8000, 2, 1, true, 2, 47, 8388608, 23, 33, 2774, 5418, 66, 45},
        {48000, 44100, 160, 147, true, 160, 3681, 8388608, 23, 33, 3956, 4236, 160 * 33, 0},
        {44100, 48000, 147, 160, false, 128, 2945, 7707034, 25, 35, 4302, 3890, 128 * 35, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        auto r = ResamplerCreate(c.out, c.in);
        ASSERT_TRUE(r);
        EXPECT_EQ(c.L, r->L);
        EXPECT_EQ(c.M, r->M);
        EXPECT_EQ(c.exact, r->exact);
        EXPECT_EQ(c.Npc, r->Npc);
        EXPECT_EQ(c.Nwing, r->Nwing);
        if (!c.exact) {
            EXPECT_EQ(c.dh, r->dh);
        }
        EXPECT_EQ(c.T, r->T);
        EXPECT_EQ(c.Xoff, r->Xoff);
        EXPECT_EQ(c.Xoff, r->Xread);
        EXPECT_EQ(c.Xoff, r->Xp);
        EXPECT_EQ(c.Xsize, r->Xsize);
        EXPECT_EQ(c.Ysize, r->Ysize);
        if (c.exact) {
            EXPECT_EQ(c.phase, r->phase);
        }
        if (c.nonZero) {
            EXPECT_EQ(c.nonZero, r->nonZero);
        }
        EXPECT_DOUBLE_EQ(r->Coefficient(1), r->Coefficient(-1));
    }
}

TEST(Resampler, RefusedPairs) {
    EXPECT_FALSE(ResamplerCreate(44100, 44100));  // nothing to convert
    EXPECT_FALSE(ResamplerCreate(446000, 1000));  // exact mode, 446 phases: wing too long
    EXPECT_FALSE(ResamplerCreate(511000, 1000));
    EXPECT_TRUE(ResamplerCreate(445000, 1000));  // the longest wing still built
    EXPECT_FALSE(ResamplerCreate(8000, 0));
    // Downsampling far enough that the history does not fit the block.
    EXPECT_FALSE(ResamplerCreate(100, 48000));

    double c[64];
    EXPECT_EQ(-1, MakeResamplerFilter(c + 1, 10241, 128, 0.8, 16.0));
    EXPECT_EQ(-2, MakeResamplerFilter(c + 1, 47, 2, 0.0, 16.0));
    EXPECT_EQ(-2, MakeResamplerFilter(c + 1, 47, 2, 1.5, 16.0));
    EXPECT_EQ(-4, MakeResamplerFilter(c + 1, 1, 2, 0.8, 16.0));
}

// A 1 kHz tone through each converter: level, distortion and noise, images (upsampling) and
// aliases of an out-of-band tone (downsampling), and the number of samples out.
TEST(Resampler, ToneThroughEachPair) {
    struct Case {
        uint32_t in, out;
        std::vector<double> unwanted;  // output frequencies where nothing may appear
        double stopTone;               // input tone beyond the output band, 0: none
    };
    const Case cases[] = {
        {44100, 8000, {}, 6000}, {8000, 16000, {7000}, 0},  {44100, 48000, {}, 0},
        {48000, 44100, {}, 0},   {22050, 16000, {}, 10000}, {8000, 48000, {7000, 9000, 15000, 17000, 23000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        const double amplitude = 16000.0;
        const size_t n = c.in;  // one second
        auto r = ResamplerCreate(c.out, c.in);
        ASSERT_TRUE(r);
        const int xoff = r->Xoff;
        std::vector<int16_t> out = Convert(*r, Tone(1000, c.in, n, amplitude), 1024);

        const double expected = (static_cast<double>(n) - xoff) * r->factor;
        // Each call may run up to one input sample ahead of what it consumed.
        EXPECT_NEAR(expected, static_cast<double>(out.size()), 1.0 + r->factor);

        // Measure away from the start (filter history) and the end.
        size_t skip = c.out / 10;
        std::vector<double> steady = ToDouble(out, skip, out.size() - 2 * skip);
        double level = GoertzelAmplitude(steady, 1000, c.out);
        EXPECT_NEAR(0.0, Db(level / amplitude), 0.1);
        EXPECT_LT(ThdPlusNoiseDb(steady, 1000, c.out), -70.0);
        for (double f : c.unwanted) EXPECT_LT(Db(GoertzelAmplitude(steady, f, c.out) / amplitude), -70.0) << f;

        if (c.stopTone > 0) {
            auto r2 = ResamplerCreate(c.out, c.in);
            std::vector<int16_t> out2 = Convert(*r2, Tone(c.stopTone, c.in, n, amplitude), 1024);
            std::vector<double> s2 = ToDouble(out2, skip, out2.size() - 2 * skip);
            double alias = std::fabs(static_cast<double>(c.out) - c.stopTone);
            EXPECT_LT(Db(GoertzelAmplitude(s2, alias, c.out) / amplitude), -70.0);
            double peak = 0;
            for (double v : s2) peak = std::max(peak, std::fabs(v));
            EXPECT_LT(Db((peak + 1) / amplitude), -60.0);
        }
    }
}

// The output is one sequence whatever the call sizes; only how far the last call runs ahead of the
// input differs, by less than one input sample.
TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
    for (auto [in, out] : {std::pair{44100u, 8000u}, std::pair{8000u, 48000u}, std::pair{48000u, 44100u}}) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        std::vector<int16_t> tone = Tone(1234, in, 9000, 12000);
        auto whole = ResamplerCreate(out, in);
        const double slack = 1.0 + whole->factor;
        std::vector<int16_t> reference = Convert(*whole, tone, 9000);
        auto samePrefix = [&](const std::vector<int16_t>& got) {
            EXPECT_NEAR(static_cast<double>(reference.size()), static_cast<double>(got.size()), slack);
            size_t common = std::min(got.size(), reference.size());
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(common), reference.begin()));
        };
        for (int chunk : {1, 7, 160, 1151}) {
            SCOPED_TRACE(chunk);
            auto r = ResamplerCreate(out, in);
            samePrefix(Convert(*r, tone, chunk));
        }
        // Little room per call: the converter takes only what the room allows.
        auto small = ResamplerCreate(out, in);
        samePrefix(Convert(*small, tone, 9000, out > in ? 1000 : 100));
    }
}

TEST(Resampler, FirstSamplesOnlyFillTheHistory) {
    auto r = ResamplerCreate(16000, 8000);
    std::vector<int16_t> tone = Tone(1000, 8000, 200, 10000);
    std::vector<int16_t> out(1000);
    int inCount = r->Xoff;
    int outCount = 1000;
    ASSERT_EQ(0, Resample(*r, tone.data(), out.data(), inCount, outCount, 1));
    EXPECT_EQ(r->Xoff, inCount);
    EXPECT_EQ(0, outCount);
    inCount = 100;
    outCount = 1000;
    ASSERT_EQ(0, Resample(*r, tone.data() + r->Xoff, out.data(), inCount, outCount, 1));
    EXPECT_EQ(100, inCount);
    EXPECT_EQ(200, outCount);  // the 100 samples past the history, doubled
}

TEST(Resampler, StrideAndNullInput) {
    // Two channels interleaved: each converter reads and writes its own channel only.
    auto left = ResamplerCreate(16000, 8000);
    auto right = ResamplerCreate(16000, 8000);
    std::vector<int16_t> stereo(2 * 400);
    for (size_t i = 0; i < 400; ++i) {
        stereo[2 * i] = static_cast<int16_t>(8000 * std::sin(i * 0.3));
        stereo[2 * i + 1] = 0;
    }
    std::vector<int16_t> out(2 * 1000, 77);
    int inL = 400, outL = 1000, inR = 400, outR = 1000;
    ASSERT_EQ(0, Resample(*left, stereo.data(), out.data(), inL, outL, 2));
    ASSERT_EQ(0, Resample(*right, nullptr, out.data() + 1, inR, outR, 2));
    EXPECT_EQ(outL, outR);
    bool leftMoves = false;
    for (int i = 0; i < outR; ++i) {
        EXPECT_EQ(0, out[2 * i + 1]);
        if (out[2 * i] != 0) leftMoves = true;
    }
    EXPECT_TRUE(leftMoves);
    EXPECT_EQ(77, out[2 * outL]);  // nothing written past the produced samples
}

TEST(Resampler, FullScaleIsClipped) {
    // A full-scale square wave overshoots after filtering: the output saturates, it never wraps.
    std::vector<int16_t> square(4000);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? -32768 : 32767;
    for (auto [in, out] : {std::pair{8000u, 16000u}, std::pair{44100u, 8000u}}) {
        auto r = ResamplerCreate(out, in);
        std::vector<int16_t> y = Convert(*r, square, 500);
        ASSERT_FALSE(y.empty());
        auto [mn, mx] = std::minmax_element(y.begin() + 100, y.end());
        EXPECT_EQ(32767, *mx);
        EXPECT_EQ(-32768, *mn);
        // A wrapped sample would sit at the opposite extreme right beside a saturated one.
        for (size_t i = 1; i < y.size(); ++i) EXPECT_LT(std::abs(y[i] - y[i - 1]), 65535) << i;
    }
}

TEST(Resampler, NoRoomIsAnError) {
    auto r = ResamplerCreate(48000, 8000);
    std::vector<int16_t> in(100, 0), out(10);
    int inCount = 100, outCount = 10;  // 10 outputs need fewer inputs than the history holds
    EXPECT_EQ(-1, Resample(*r, in.data(), out.data(), inCount, outCount, 1));
}

// The SIMD products against the plain loops, to the bit: every output's double (the Y buffer),
// the state and the 16-bit samples, over exact and interpolated pairs, strong reductions, calls
// of odd sizes with little room, random noise, full-scale square waves and silence.
TEST(Resampler, FastPathGivesThePlainPathsBits) {
    const std::pair<uint32_t, uint32_t> pairs[] = {{44100, 8000},  {8000, 48000},  {44100, 48000}, {48000, 44100},
                                                   {8000, 16000},  {16000, 8000},  {48000, 8000},  {22050, 44100},
                                                   {96000, 8000},  {11025, 32000}, {8000, 44100},  {32000, 22050}};
    std::mt19937 rng(5);
    for (auto [in, out] : pairs) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        auto fast = ResamplerCreate(out, in), plain = ResamplerCreate(out, in);
        ASSERT_TRUE(fast && plain);
        std::vector<int16_t> signal(static_cast<size_t>(in) / 2);
        for (size_t i = 0; i < signal.size(); ++i) {
            const size_t part = i * 4 / signal.size();
            signal[i] = part == 0   ? static_cast<int16_t>(rng())
                        : part == 1 ? static_cast<int16_t>((i / 7) % 2 ? 32767 : -32768)
                        : part == 2 ? int16_t{0}
                                    : static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
        }
        std::vector<int16_t> a(4096), b(4096);
        for (size_t pos = 0; pos < signal.size();) {
            const int chunk = 1 + static_cast<int>(rng() % 1500), room = 1 + static_cast<int>(rng() % 3000);
            int inA = std::min(chunk, static_cast<int>(signal.size() - pos)), inB = inA;
            int outA = room, outB = room;
            const int ra = Resample(*fast, signal.data() + pos, a.data(), inA, outA, 1);
            const int rb = ResamplePlain(*plain, signal.data() + pos, b.data(), inB, outB, 1);
            ASSERT_EQ(ra, rb);
            ASSERT_EQ(inA, inB);
            ASSERT_EQ(outA, outB);
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + outA, b.begin())) << "at input " << pos;
            ASSERT_EQ(0, std::memcmp(fast->block.data(), plain->block.data(), fast->block.size() * sizeof(double)))
                << "at input " << pos;
            ASSERT_EQ(fast->time, plain->time);
            ASSERT_EQ(fast->phase, plain->phase);
            if (ra < 0) break;
            pos += static_cast<size_t>(inA);
        }
    }
}

namespace {

// Runs a fast and a plain converter of one pair side by side through the same calls and
// requires the same return, counts, samples, every double of the block and the same state
// after each call.
struct Lockstep {
    std::unique_ptr<Resampler> fast, plain;
    size_t produced = 0;
    int consumed = 0;  // by the last call

    Lockstep(uint32_t out, uint32_t in) : fast(ResamplerCreate(out, in)), plain(ResamplerCreate(out, in)) {}

    // One call on each; input null reads zeros. False once they differ.
    bool Call(const int16_t* input, int inCount, int room, int stride, std::vector<int16_t>& a,
              std::vector<int16_t>& b) {
        a.assign(static_cast<size_t>(room) * stride + 1, 7);
        b.assign(a.size(), 7);
        int inA = inCount, inB = inCount, outA = room, outB = room;
        const int ra = Resample(*fast, input, a.data(), inA, outA, stride);
        const int rb = ResamplePlain(*plain, input, b.data(), inB, outB, stride);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(inA, inB);
        EXPECT_EQ(outA, outB);
        EXPECT_EQ(a, b);
        EXPECT_EQ(0, std::memcmp(fast->block.data(), plain->block.data(), fast->block.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(&fast->time, &plain->time, sizeof(double)));
        EXPECT_EQ(fast->phase, plain->phase);
        EXPECT_EQ(fast->Xp, plain->Xp);
        EXPECT_EQ(fast->Xread, plain->Xread);
        consumed = ra == 0 ? inA : 0;
        if (ra == 0) produced += static_cast<size_t>(outA);
        return !testing::Test::HasFailure();
    }
};

}  // namespace

// The fast path against the plain loops on every kind of pair the converter accepts: each
// ordered pair of the usual rates (exact and interpolated mode), the longest exact wing, a
// strong reduction, interpolated upsampling, ratios with one phase (96000 -> 8000) or too many to
// keep a row each, where the outputs of one group share a row slot with other table positions,
// and rates past 2^31. Calls of 0, 1,
// odd and random lengths with random room (some too small: -1, the state kept) carry the state
// from call to call; the input is random, full-scale, alternating -32768 / 32767, single
// full-scale impulses, silence and null.
TEST(Resampler, FastPathMatchesPlainOnEveryPair) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // {in, out}
    const uint32_t rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    for (uint32_t in : rates)
        for (uint32_t out : rates)
            if (in != out) pairs.push_back({in, out});
    for (auto p : std::initializer_list<std::pair<uint32_t, uint32_t>>{
             {4000, 445000},  // 445 phases, the longest wing built
             {48000, 1000},   // 1104 taps a wing
             {44100, 2000},
             {11025, 48000},  // upsampling by 640/147: interpolated
             {8000, 44101},   // 44101 phases: too many to keep a row each
             {44100, 8009},   // 8009 phases of 126-tap wings, too
             {1, 2},
             {2, 1},
             {2147483647u, 2147483646u},
             {3000000000u, 2999999999u}}) {  // L past a signed 32-bit value
        pairs.push_back(p);
    }

    std::mt19937 rng(11);
    std::vector<int16_t> a, b;
    for (auto [in, out] : pairs) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        Lockstep pair(out, in);
        ASSERT_TRUE(pair.fast && pair.plain);
        EXPECT_EQ(resampler_kernels::Available(), pair.fast->simd);
        const int stride = rng() % 3 == 0 ? 2 : 1;
        // About 6000 input samples, or a few hundred outputs for a strong reduction.
        const size_t length = std::max<size_t>(6000, static_cast<size_t>(600 / std::min(1.0, pair.fast->factor)));
        std::vector<int16_t> signal(length * stride);
        for (size_t i = 0; i < length; ++i) {
            const size_t part = i * 6 / length;
            const int16_t v = part == 0   ? static_cast<int16_t>(rng())
                              : part == 1 ? (i % 2 ? int16_t{32767} : int16_t{-32768})
                              : part == 2 ? (i % 97 == 0 ? int16_t{-32768} : int16_t{0})
                              : part == 3 ? int16_t{0}
                              : part == 4 ? ((i / 3) % 2 ? int16_t{-32768} : int16_t{32767})
                                          : static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
            signal[i * stride] = v;
            if (stride == 2) signal[i * stride + 1] = static_cast<int16_t>(rng());  // the other channel
        }
        const double factor = pair.fast->factor;
        const int fit = static_cast<int>(std::min(8192.0, 2.0 + 3000.0 * factor));
        size_t pos = 0;
        for (int call = 0; pos < length; ++call) {
            ASSERT_LT(call, 100000) << "no progress at input " << pos;
            const int kind = call % 5;
            int chunk = kind == 0   ? 0
                        : kind == 1 ? 1
                        : kind == 2 ? 1 + 2 * static_cast<int>(rng() % 40)
                                    : 1 + static_cast<int>(rng() % 3000);
            chunk = std::min(chunk, static_cast<int>(length - pos));
            // Mostly room enough for the whole chunk, sometimes far too little.
            const int room = rng() % 8 == 0 ? 1 + static_cast<int>(rng() % 20) : fit;
            const bool null = call % 13 == 12;
            ASSERT_TRUE(pair.Call(null ? nullptr : signal.data() + pos * stride, chunk, room, stride, a, b))
                << "call " << call << " at input " << pos;
            pos += static_cast<size_t>(pair.consumed);
        }
        EXPECT_GT(pair.produced, 0u);
    }
}
