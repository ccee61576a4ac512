/*
 * Converts the sample rate with a tabulated sinc filter, carrying its position from call to call.
 * ResamplerCreate picks the mode, builds the table and splits one block into input X and output Y.
 * Each conversion appends samples to X, filters into Y those whose right wing is already covered,
 * then moves the history still needed to the front. Calls must therefore follow the order of the
 * stream, and about Xoff samples stay inside until further input, such as zeros from a null
 * pointer, pushes them through.
 */
#include "liveencoder/audio/Resampler.h"

#include "liveencoder/audio/ResamplerKernels.h"
#include "liveencoder/base/LiveLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    double half = x / 2.0;
    for (int k = 1; k < 1000; ++k) {
        // term is (x/2)^k / k!, whose square is the k-th term of the series; x = 2 gives 1 + 1 +
        // 0.25 + ...
        term *= half / k;
        double t2 = term * term;
        sum += t2;
        if (t2 < 1e-21 * sum) break;
    }
    return sum;
}

// One wing read at 16.16 table positions start, start + dh, ..., interpolating between neighbours.
double InterpolatedWing(const Resampler& r, const double* X, int x, int32_t start, int dir) {
    double sum = 0.0;
    int64_t pos = start;
    for (int j = 0; j < r.T; ++j, pos += r.dh) {
        int idx = static_cast<int>(pos >> 16);
        double frac = static_cast<double>(pos & 0xFFFF) / 65536.0;
        double c0 = r.Coefficient(idx);
        double c = c0 + frac * (r.Coefficient(idx + 1) - c0);
        sum += c * X[x + dir * j];
    }
    return sum;
}

int16_t ToSample(double y) {
    float v = static_cast<float>(y * 65536.0);
    // Limit before the cast, since converting an out-of-range float is undefined; y = 0.5 gives
    // 32768 and becomes 32767.
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    return static_cast<int16_t>(v);
}

}  // namespace

int MakeResamplerFilter(double* c, int32_t Nwing, int32_t Npc, double rollOff, double beta) {
    if (Nwing > 10240) return -1;
    if (rollOff <= 0 || rollOff > 1) return -2;
    const double perCrossing = Npc / rollOff;
    // Cut the wing at a zero of the sinc: Nwing 2945, Npc 128 and roll-off 0.8 give 160 entries
    // per crossing, 18 whole crossings and n = 2880.
    int n = static_cast<int>(std::floor(Nwing / perCrossing) * perCrossing + 0.5);
    if (n <= 0) return -4;
    std::vector<double> w(static_cast<size_t>(n));
    // The limit of the quotient below, which would be 0 / 0 at i = 0.
    w[0] = rollOff;
    const double pi = std::numbers::pi;
    for (int i = 1; i < n; ++i) w[i] = std::sin(i * pi * rollOff / Npc) / (i * pi / Npc);
    const double i0Beta = BesselI0(beta);
    for (int i = 1; i < n; ++i) {
        double x = static_cast<double>(i) / n;
        w[i] *= BesselI0(beta * std::sqrt(1.0 - x * x)) / i0Beta;
    }
    // Entries Npc apart meet successive input samples, so dividing by their two-sided sum gives a
    // constant signal unit gain.
    double s = 0.0;
    for (int i = Npc; i < n; i += Npc) s += w[i];
    s = w[0] + 2.0 * s;
    for (int i = 0; i < n; ++i) c[i] = w[i] / s;
    for (int i = n; i <= Nwing; ++i) c[i] = 0.0;
    c[-1] = c[1];
    return n;
}

std::unique_ptr<Resampler> ResamplerCreate(uint32_t outputRate, uint32_t inputRate) {
    if (outputRate == inputRate || outputRate == 0 || inputRate == 0) return nullptr;
    auto r = std::make_unique<Resampler>();
    r->factor = static_cast<double>(outputRate) / inputRate;
    uint32_t g = std::gcd(outputRate, inputRate);
    r->L = static_cast<int32_t>(outputRate / g);
    r->M = static_cast<int32_t>(inputRate / g);
    r->exact = r->M <= r->L && r->L <= 511;
    r->Npc = r->exact ? r->L : 128;
    r->Nwing = r->Npc * Resampler::kZeroCrossings + 1;

    // One entry before coefficient 0, Nwing + 1 entries, and one more so that the interpolation
    // at the very last position never reads past the table.
    r->filter.assign(static_cast<size_t>(r->Nwing) + 3, 0.0);
    r->nonZero = MakeResamplerFilter(r->filter.data() + 1, r->Nwing, r->Npc, r->rollOff, r->beta);
    if (r->nonZero <= 0) return nullptr;

    // From 1 up, a tap steps one crossing (128 entries). Below 1 the step shrinks, which widens
    // the filter and lowers its cutoff: 48000 to 44100 Hz gives dh 7707034 and T = 25.
    r->dh = r->factor >= 1 ? 128 * 65536 : static_cast<int32_t>(r->factor * 8388608.0 + 0.5);
    if (r->exact)
        r->T = r->Nwing / r->L;
    else
        r->T = static_cast<int32_t>(static_cast<int64_t>(r->Nwing) * 65536 / r->dh);
    // The 10 spare samples let an output lie slightly past the counted input without its right
    // wing leaving the loaded data.
    r->Xoff = r->T + 10;
    r->Xread = r->Xoff;
    r->Xp = r->Xoff;
    r->time = r->Xoff;
    r->phase = static_cast<int64_t>(r->Npc) * r->Xoff;

    if (r->factor + 1.0 / r->factor > Resampler::kBlockSize - 2.0 * r->Xoff) return nullptr;
    // Beyond the history, input and output share the block as 1 : factor. For 16000 to 48000 Hz,
    // Xoff is 33, Xsize 2097 and Ysize 6095.
    r->Xsize = static_cast<int32_t>(2.0 * r->Xoff + (Resampler::kBlockSize - 2.0 * r->Xoff) / (r->factor + 1.0));
    r->Ysize = Resampler::kBlockSize - r->Xsize;
    r->block.assign(Resampler::kBlockSize + Resampler::kBlockPadding, 0.0);

    // Without the memory for its rows the converter runs the plain loops.
    r->simd = resampler_kernels::Available() && resampler_kernels::PrepareRows(*r);
    return r;
}

namespace {

int Convert(Resampler& r, const int16_t* input, int16_t* output, int& inputCount, int& outputCount, int stride,
            bool fast) {
    double* X = r.block.data();
    double* Y = X + r.Xsize;
    const int room = std::min(r.Ysize, outputCount);

    int32_t Nx = r.Xsize - r.Xp;
    // Nx bounds the fill level of X so that the outputs fit in room. At factor 3 with 66 samples
    // held, room 200 gives Nx = 66 and fails, while 201 lets one sample in.
    if (Nx * r.factor >= room) Nx = static_cast<int32_t>(room / r.factor);
    int32_t k = Nx - r.Xread;
    if (k <= 0) {
        LogError("resample: Can not handle this sample rate change. Nx not positive: %d %d %d", k, Nx, r.Xread);
        LogDebug("xsize %u ysize %u xp %u osamp %u, rfactor %u", static_cast<unsigned>(r.Xsize),
                 static_cast<unsigned>(r.Ysize), static_cast<unsigned>(r.Xp), static_cast<unsigned>(outputCount),
                 static_cast<unsigned>(r.factor));
        return -1;
    }
    k = std::min(k, static_cast<int32_t>(std::max(inputCount, 0)));

    if (fast)
        resampler_kernels::LoadSamples(input, stride, k, X + r.Xread);
    else
        for (int32_t i = 0; i < k; ++i) X[r.Xread + i] = input ? input[static_cast<size_t>(i) * stride] / 65536.0 : 0.0;
    r.Xread += k;

    // Only inputs with Xoff samples after them count; until then the call succeeds with no output
    // and the samples stay in X.
    const int32_t h = r.Xread - r.Xp - r.Xoff;
    if (h <= 0) {
        outputCount = 0;
        inputCount = k;
        return 0;
    }

    int n = 0;
    if (r.exact) {
        // h * L / M rounded up: h = 5 at 3/2 gives 8 outputs.
        n = static_cast<int>((static_cast<int64_t>(h) * r.L + r.M - 1) / r.M);
        n = std::min(n, room);
        int64_t a = r.phase;
        int i = 0;
        if (fast) {
            resampler_kernels::FilterExact(r, X, Y, n, a);
            a += static_cast<int64_t>(n) * r.M;
            i = n;
        }
        for (; i < n; ++i, a += r.M) {
            // Table indices are distances in 1/L samples. With L = 3 and a = 100, p = 1 and q =
            // 33: the left wing takes c[1] X[33], c[4] X[32], the right one c[2] X[34], c[5]
            // X[35].
            const int p = static_cast<int>(a % r.L);
            const int q = static_cast<int>(a / r.L);
            double left = 0.0;
            for (int j = 0; j < r.T; ++j) left += r.Coefficient(p + r.L * j) * X[q - j];
            double right = 0.0;
            for (int j = 1; j <= r.T; ++j) right += r.Coefficient(r.L * j - p) * X[q + j];
            Y[i] = left + right;
        }
        a -= static_cast<int64_t>(h) * r.L;
        r.Xp += h;
        // Rounding n up leaves the position ahead by a fraction. At 3/2 with h = 5 it gains 1/3
        // sample a call; the third call makes that a whole sample, which moves into Xp.
        const int64_t d = a / r.L - r.Xoff;
        if (d != 0) {
            a -= r.L * d;
            r.Xp += static_cast<int32_t>(d);
        }
        r.phase = a;
    } else {
        n = static_cast<int>(std::ceil(h * r.factor));
        n = std::min(n, room);
        double t = r.time;
        const double step = 1.0 / r.factor;
        int i = 0;
        if (fast) {
            resampler_kernels::FilterInterpolated(r, X, Y, n, t, step);
            i = n;
        }
        for (; i < n; ++i, t += step) {
            const int x = static_cast<int>(std::floor(t));
            const double f = t - x;
            double v = InterpolatedWing(r, X, x, static_cast<int32_t>(f * r.dh), -1) +
                       InterpolatedWing(r, X, x + 1, static_cast<int32_t>((1.0 - f) * r.dh), 1);
            // Below 1 the closer table steps add up about 1 / factor times as much, so this
            // restores the gain.
            if (r.factor < 1) v *= r.factor;
            Y[i] = v;
        }
        r.Xp += h;
        t -= h;
        const int32_t d = static_cast<int32_t>(t - r.Xoff);
        if (d != 0) {
            r.Xp += d;
            t -= d;
        }
        r.time = t;
    }

    const int32_t shift = r.Xp - r.Xoff;
    const int32_t keep = r.Xread - shift;
    // Source and target may overlap, hence memmove; Xoff samples of history remain before the new
    // Xp.
    if (keep > 0) std::memmove(X, X + shift, static_cast<size_t>(keep) * sizeof(double));
    r.Xread = std::max(keep, 0);
    r.Xp = r.Xoff;

    if (fast)
        resampler_kernels::StoreSamples(Y, n, output, stride);
    else
        for (int i = 0; i < n; ++i) output[static_cast<size_t>(i) * stride] = ToSample(Y[i]);
    outputCount = n;
    inputCount = k;
    return 0;
}

}  // namespace

int Resample(Resampler& r, const int16_t* input, int16_t* output, int& inputCount, int& outputCount, int stride) {
    return Convert(r, input, output, inputCount, outputCount, stride, r.simd);
}

int ResamplePlain(Resampler& r, const int16_t* input, int16_t* output, int& inputCount, int& outputCount,
                  int stride) {
    return Convert(r, input, output, inputCount, outputCount, stride, false);
}
