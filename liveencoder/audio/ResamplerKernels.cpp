#include "liveencoder/audio/ResamplerKernels.h"
#include "liveencoder/base/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define ORV_RESAMPLER_AVX2 1
#endif

// The AVX2 functions below are built for "avx2" only, never "fma": a product and a sum stay two
// roundings, as in the plain loops (which the ISO language mode builds without contraction too).

namespace resampler_kernels {

namespace {

constexpr int kLanes = 4;  // doubles in an AVX2 vector
constexpr int kGroup = 8;  // outputs summed together
// The interpolated mode keeps a row per phase when they fit in this much; otherwise each output
// makes its rows as it needs them.
constexpr size_t kRowCacheBytes = size_t{1} << 20;

constexpr size_t kAlign = 8;  // doubles: rows start on 64-byte lines, so no row load spans two

void AlignRows(Resampler& r) {
    const auto address = reinterpret_cast<uintptr_t>(r.rows.data());
    r.rowFirst = static_cast<int32_t>((64 - address % 64) % 64 / sizeof(double));
}

inline double* Rows(Resampler& r) { return r.rows.data() + r.rowFirst; }

#if defined(ORV_RESAMPLER_AVX2)

// Adds rows a0..a3 (lane o: output o's products at taps w .. w+3) to the lanes of acc, the
// products of tap w first when up, of tap w+3 first otherwise.
__attribute__((target("avx2"))) inline __m256d AddTransposed(__m256d acc, __m256d a0, __m256d a1, __m256d a2,
                                                             __m256d a3, bool up) {
    const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
    const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
    const __m256d w0 = _mm256_permute2f128_pd(t0, t2, 0x20), w1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    const __m256d w2 = _mm256_permute2f128_pd(t0, t2, 0x31), w3 = _mm256_permute2f128_pd(t1, t3, 0x31);
    if (up) {
        acc = _mm256_add_pd(acc, w0);
        acc = _mm256_add_pd(acc, w1);
        acc = _mm256_add_pd(acc, w2);
        return _mm256_add_pd(acc, w3);
    }
    acc = _mm256_add_pd(acc, w3);
    acc = _mm256_add_pd(acc, w2);
    acc = _mm256_add_pd(acc, w1);
    return _mm256_add_pd(acc, w0);
}

// Four outputs, one per lane. Output o's row holds its left wing last tap first (row[taps - 1]
// is tap 0) and then its right wing (row[taps] is tap 0); window[o] holds the samples under
// the row in the same places (the padding taps reach at most three samples below the left wing,
// which the history always has, and three past the right wing, which the block's padding has).
// Each wing is summed from 0.0 tap 0 first, the zero padding of the rows last (adding a zero
// product leaves a sum as it is); y = left + right, times scale when scaled.
__attribute__((target("avx2"))) void SumFour(const double* const row[kLanes], const double* const window[kLanes],
                                             int taps, double scale, bool scaled, double* y) {
    const double *c0 = row[0], *c1 = row[1], *c2 = row[2], *c3 = row[3];
    const double *x0 = window[0], *x1 = window[1], *x2 = window[2], *x3 = window[3];
    __m256d left = _mm256_setzero_pd(), right = _mm256_setzero_pd();
    for (int down = taps - 4, up = taps; down >= 0; down -= 4, up += 4) {
        left = AddTransposed(left, _mm256_mul_pd(_mm256_loadu_pd(c0 + down), _mm256_loadu_pd(x0 + down)),
                             _mm256_mul_pd(_mm256_loadu_pd(c1 + down), _mm256_loadu_pd(x1 + down)),
                             _mm256_mul_pd(_mm256_loadu_pd(c2 + down), _mm256_loadu_pd(x2 + down)),
                             _mm256_mul_pd(_mm256_loadu_pd(c3 + down), _mm256_loadu_pd(x3 + down)), false);
        right = AddTransposed(right, _mm256_mul_pd(_mm256_loadu_pd(c0 + up), _mm256_loadu_pd(x0 + up)),
                              _mm256_mul_pd(_mm256_loadu_pd(c1 + up), _mm256_loadu_pd(x1 + up)),
                              _mm256_mul_pd(_mm256_loadu_pd(c2 + up), _mm256_loadu_pd(x2 + up)),
                              _mm256_mul_pd(_mm256_loadu_pd(c3 + up), _mm256_loadu_pd(x3 + up)), true);
    }
    __m256d v = _mm256_add_pd(left, right);
    if (scaled) v = _mm256_mul_pd(v, _mm256_set1_pd(scale));
    _mm256_storeu_pd(y, v);
}

// One output's products at taps at .. at + 3.
__attribute__((target("avx2"))) inline __m256d Product(const double* c, const double* x, int at) {
    return _mm256_mul_pd(_mm256_loadu_pd(c + at), _mm256_loadu_pd(x + at));
}

// SumFour for eight outputs in two vectors: four chains of additions in flight instead of two.
__attribute__((target("avx2"))) void SumEight(const double* const row[kGroup], const double* const window[kGroup],
                                              int taps, double scale, bool scaled, double* y) {
    const double *c0 = row[0], *c1 = row[1], *c2 = row[2], *c3 = row[3];
    const double *c4 = row[4], *c5 = row[5], *c6 = row[6], *c7 = row[7];
    const double *x0 = window[0], *x1 = window[1], *x2 = window[2], *x3 = window[3];
    const double *x4 = window[4], *x5 = window[5], *x6 = window[6], *x7 = window[7];
    __m256d leftA = _mm256_setzero_pd(), rightA = _mm256_setzero_pd();
    __m256d leftB = _mm256_setzero_pd(), rightB = _mm256_setzero_pd();
    for (int down = taps - 4, up = taps; down >= 0; down -= 4, up += 4) {
        leftA = AddTransposed(leftA, Product(c0, x0, down), Product(c1, x1, down), Product(c2, x2, down),
                              Product(c3, x3, down), false);
        leftB = AddTransposed(leftB, Product(c4, x4, down), Product(c5, x5, down), Product(c6, x6, down),
                              Product(c7, x7, down), false);
        rightA = AddTransposed(rightA, Product(c0, x0, up), Product(c1, x1, up), Product(c2, x2, up),
                               Product(c3, x3, up), true);
        rightB = AddTransposed(rightB, Product(c4, x4, up), Product(c5, x5, up), Product(c6, x6, up),
                               Product(c7, x7, up), true);
    }
    __m256d a = _mm256_add_pd(leftA, rightA), b = _mm256_add_pd(leftB, rightB);
    if (scaled) {
        a = _mm256_mul_pd(a, _mm256_set1_pd(scale));
        b = _mm256_mul_pd(b, _mm256_set1_pd(scale));
    }
    _mm256_storeu_pd(y, a);
    _mm256_storeu_pd(y + 4, b);
}

// Sums `lanes` outputs (1 to 8) into Y; missing lanes repeat the first one and are dropped.
__attribute__((target("avx2"))) void SumGroup(const double* row[kGroup], const double* window[kGroup], int lanes,
                                              int taps, double scale, bool scaled, double* Y) {
    if (lanes == kGroup) {
        SumEight(row, window, taps, scale, scaled, Y);
        return;
    }
    for (int o = lanes; o < kGroup; ++o) {
        row[o] = row[0];
        window[o] = window[0];
    }
    double y[kGroup];
    if (lanes <= kLanes)
        SumFour(row, window, taps, scale, scaled, y);
    else
        SumEight(row, window, taps, scale, scaled, y);
    std::copy(y, y + lanes, Y);
}

// One interpolated wing's coefficients at 16.16 table positions start, start + dh, ..., each
// c0 + frac x (c1 - c0) as the plain wing makes it, into a row: the left wing from row[taps - 1]
// down, the right one from row[taps] up.
__attribute__((target("avx2"))) void InterpolatedWingRow(const Resampler& r, int32_t start, bool left, double* row) {
    // Gathers are slow on processors with the gather-sampling fix: each tap's coefficient and
    // step are one 16-byte load from the paired table.
    const double* pairs = r.steps.data();
    // Copies: the vector stores below may alias anything, r included.
    const int taps = r.rowTaps, T = r.T;
    const int32_t dh = r.dh;
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i mask = _mm_set1_epi32(0xFFFF);
    const __m128i dh4 = _mm_mullo_epi32(lane, _mm_set1_epi32(dh));
    const __m256d unit = _mm256_set1_pd(1.0 / 65536.0);
    int j = 0;
    for (int32_t p0 = start; j + 4 <= T; j += 4, p0 += 4 * dh) {
        const __m128i pos = _mm_add_epi32(_mm_set1_epi32(p0), dh4);
        const __m256d frac = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_and_si128(pos, mask)), unit);
        const __m128d q0 = _mm_loadu_pd(pairs + 2 * (p0 >> 16));
        const __m128d q1 = _mm_loadu_pd(pairs + 2 * ((p0 + dh) >> 16));
        const __m128d q2 = _mm_loadu_pd(pairs + 2 * ((p0 + 2 * dh) >> 16));
        const __m128d q3 = _mm_loadu_pd(pairs + 2 * ((p0 + 3 * dh) >> 16));
        const __m256d even = _mm256_set_m128d(q2, q0), odd = _mm256_set_m128d(q3, q1);
        const __m256d c0 = _mm256_unpacklo_pd(even, odd), step = _mm256_unpackhi_pd(even, odd);
        const __m256d c = _mm256_add_pd(c0, _mm256_mul_pd(frac, step));
        if (left)
            _mm256_storeu_pd(row + taps - 4 - j, _mm256_permute4x64_pd(c, 0x1B));
        else
            _mm256_storeu_pd(row + taps + j, c);
    }
    for (int32_t pos = start + j * dh; j < T; ++j, pos += dh) {
        const double frac = static_cast<double>(pos & 0xFFFF) / 65536.0;
        const double* pair = pairs + 2 * (pos >> 16);
        const double c = pair[0] + frac * pair[1];
        row[left ? taps - 1 - j : taps + j] = c;
    }
}

#endif

}  // namespace

bool Available() {
#if defined(ORV_RESAMPLER_AVX2)
    return CpuHasAvx2();
#else
    return false;
#endif
}

bool PrepareRows(Resampler& r) {
    const int taps = (r.T + kLanes - 1) / kLanes * kLanes;
    const size_t length = 2 * static_cast<size_t>(taps);
    r.rowTaps = taps;
    try {
        if (r.exact) {
            // One row per phase p: left tap j is c[p + L j], right tap j is c[L (j + 1) - p].
            r.rowSlots = r.L;
            r.rows.assign(static_cast<size_t>(r.L) * length + kAlign, 0.0);
            AlignRows(r);
            for (int p = 0; p < r.L; ++p) {
                double* row = Rows(r) + static_cast<size_t>(p) * length;
                for (int j = 0; j < r.T; ++j) {
                    row[taps - 1 - j] = r.Coefficient(p + r.L * j);
                    row[taps + j] = r.Coefficient(r.L * (j + 1) - p);
                }
            }
        } else {
            // Rows made when first needed, one slot per output phase (k / L of an input sample);
            // each slot remembers the table positions its wings were made for. Eight more rows
            // serve the outputs of one group whose phases share a slot.
            const size_t fit = std::max<size_t>(1, kRowCacheBytes / (length * sizeof(double)));
            // With more phases than slots a row would be replaced before its phase came again.
            r.rowSlots = r.L > 0 && static_cast<size_t>(r.L) <= fit ? r.L : 1;
            r.rows.assign((static_cast<size_t>(r.rowSlots) + kGroup) * length + kAlign, 0.0);
            AlignRows(r);
            r.rowKeys.assign(2 * static_cast<size_t>(r.rowSlots), -1);
            // Each coefficient beside the step to the next one.
            r.steps.assign(2 * (static_cast<size_t>(r.Nwing) + 1), 0.0);
            for (int i = 0; i <= r.Nwing; ++i) {
                r.steps[2 * static_cast<size_t>(i)] = r.Coefficient(i);
                r.steps[2 * static_cast<size_t>(i) + 1] = r.Coefficient(i + 1) - r.Coefficient(i);
            }
        }
    } catch (const std::bad_alloc&) {
        r.rows.clear();
        r.rowKeys.clear();
        r.steps.clear();
        return false;
    }
    return true;
}

#if defined(ORV_RESAMPLER_AVX2)

__attribute__((target("avx2"))) void FilterExact(Resampler& r, const double* X, double* Y, int n, int64_t a) {
    const int taps = r.rowTaps;
    const size_t length = 2 * static_cast<size_t>(taps);
    // a / L and a % L one output after another: M < L, so the phase wraps at most once a step.
    int p = static_cast<int>(a % r.L);
    int q = static_cast<int>(a / r.L);
    for (int i = 0; i < n; i += kGroup) {
        const int lanes = std::min(kGroup, n - i);
        const double* row[kGroup];
        const double* window[kGroup];
        for (int o = 0; o < lanes; ++o) {
            row[o] = Rows(r) + static_cast<size_t>(p) * length;
            window[o] = X + q - taps + 1;
            p += r.M;
            if (p >= r.L) {
                p -= r.L;
                ++q;
            }
        }
        SumGroup(row, window, lanes, taps, 1.0, false, Y + i);
    }
}

__attribute__((target("avx2"))) void FilterInterpolated(Resampler& r, const double* X, double* Y, int n, double& t,
                                                        double step) {
    const int taps = r.rowTaps;
    const size_t length = 2 * static_cast<size_t>(taps);
    double* const scratch = Rows(r) + static_cast<size_t>(r.rowSlots) * length;
    const bool scaled = r.factor < 1;
    for (int i = 0; i < n; i += kGroup) {
        const int lanes = std::min(kGroup, n - i);
        const double* row[kGroup];
        const double* window[kGroup];
        int slotOf[kGroup];
        int32_t leftOf[kGroup], rightOf[kGroup];
        for (int o = 0; o < lanes; ++o, t += step) {
            const int x = static_cast<int>(std::floor(t));
            const double f = t - x;
            const int32_t leftStart = static_cast<int32_t>(f * r.dh);
            const int32_t rightStart = static_cast<int32_t>((1.0 - f) * r.dh);
            window[o] = X + x - taps + 1;
            // The phase's slot only decides where the row is kept; the positions decide its values.
            // One slot per phase, or a single one (more phases than fit, or L past 2^31).
            int slot = 0;
            if (r.rowSlots > 1) {
                int64_t phase = static_cast<int64_t>(f * r.L + 0.5);
                if (phase >= r.L) phase -= r.L;
                slot = static_cast<int>(phase);
            }
            slotOf[o] = slot, leftOf[o] = leftStart, rightOf[o] = rightStart;
            int shared = -1;
            for (int e = 0; e < o && shared < 0; ++e)
                if (slotOf[e] == slot) shared = e;
            if (shared >= 0 && leftOf[shared] == leftStart && rightOf[shared] == rightStart) {
                row[o] = row[shared];
                continue;
            }
            double* dst;
            int32_t* key = nullptr;
            if (shared >= 0) {
                // An earlier output of this group uses the slot with other positions.
                dst = scratch + static_cast<size_t>(o) * length;
            } else {
                dst = Rows(r) + static_cast<size_t>(slot) * length;
                key = r.rowKeys.data() + 2 * static_cast<size_t>(slot);
            }
            if (!key || key[0] != leftStart) InterpolatedWingRow(r, leftStart, true, dst);
            if (!key || key[1] != rightStart) InterpolatedWingRow(r, rightStart, false, dst);
            if (key) key[0] = leftStart, key[1] = rightStart;
            row[o] = dst;
        }
        SumGroup(row, window, lanes, taps, r.factor, scaled, Y + i);
    }
}

__attribute__((target("avx2"))) void LoadSamples(const int16_t* input, int stride, int k, double* X) {
    int i = 0;
    if (!input) {
        std::fill(X, X + k, 0.0);
        return;
    }
    if (stride == 1) {
        const __m256d unit = _mm256_set1_pd(1.0 / 65536.0);  // exact: a power of two
        for (; i + 4 <= k; i += 4) {
            const __m128i s = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + i)));
            _mm256_storeu_pd(X + i, _mm256_mul_pd(_mm256_cvtepi32_pd(s), unit));
        }
    }
    for (; i < k; ++i) X[i] = input[static_cast<size_t>(i) * stride] / 65536.0;
}

__attribute__((target("avx2"))) void StoreSamples(const double* Y, int n, int16_t* output, int stride) {
    const __m256d scale = _mm256_set1_pd(65536.0);
    const __m128 high = _mm_set1_ps(32767.0f), low = _mm_set1_ps(-32768.0f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // The double rounded to float, limited, truncated toward zero, as the plain loop does it.
        const __m128 v =
            _mm_max_ps(_mm_min_ps(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_loadu_pd(Y + i), scale)), high), low);
        const __m128i s = _mm_packs_epi32(_mm_cvttps_epi32(v), _mm_setzero_si128());
        if (stride == 1) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(output + i), s);
        } else {
            int16_t q[8];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), s);
            for (int o = 0; o < 4; ++o) output[static_cast<size_t>(i + o) * stride] = q[o];
        }
    }
    for (; i < n; ++i) {
        float v = static_cast<float>(Y[i] * 65536.0);
        v = std::min(std::max(v, -32768.0f), 32767.0f);
        output[static_cast<size_t>(i) * stride] = static_cast<int16_t>(v);
    }
}

#else

void LoadSamples(const int16_t*, int, int, double*) {}
void StoreSamples(const double*, int, int16_t*, int) {}
void FilterExact(Resampler&, const double*, double*, int, int64_t) {}
void FilterInterpolated(Resampler&, const double*, double*, int, double&, double) {}

#endif

}  // namespace resampler_kernels
