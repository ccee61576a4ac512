#include "liveencoder/video/H261Kernels.h"
#include "liveencoder/base/CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORV_H261_AVX2 1
#endif

#include <algorithm>
#include <cstdlib>

namespace h261 {
namespace {

// Per raster position: the magnitude t a coefficient must pass to be coded (0 for the DC and the
// first 19 in transmission order, so that any nonzero level passes), as the two words of one
// signed compare: |c| > t exactly when c + t, taken as unsigned 16 bits, is above 2t (any
// wrap-around only lands on values that are coded), and the unsigned compare is the signed one
// with both sides moved by 0x8000.
struct CodedThresholds {
    struct Words {
        alignas(16) int16_t bias[64] = {};   // t - 0x8000
        alignas(16) int16_t bound[64] = {};  // 2t - 0x8000
    };
    Words luma, chroma;
    uint8_t order[64] = {};  // transmission index of each raster position
    constexpr CodedThresholds() {
        for (int k = 0; k < 64; ++k) {
            const int r = kZigzag[k];
            const int t = k > kKeptLevels ? 1 : 0;
            luma.bias[r] = static_cast<int16_t>(t - 0x8000);
            luma.bound[r] = static_cast<int16_t>(2 * t - 0x8000);
            chroma.bias[r] = static_cast<int16_t>(2 * t - 0x8000);
            chroma.bound[r] = static_cast<int16_t>(4 * t - 0x8000);
            order[r] = static_cast<uint8_t>(k);
        }
    }
};
constexpr CodedThresholds kCodedThresholds;

}  // namespace

uint64_t CodedCoefficientsPlain(const int16_t* c, bool chroma) {
    const int threshold = chroma ? 2 : 1;
    uint64_t mask = 0;
    for (int k = 1; k < 64; ++k) {
        int level = std::clamp<int>(c[kZigzag[k]], -127, 127);
        if (k > kKeptLevels && std::abs(level) <= threshold) level = 0;
        if (level != 0) mask |= uint64_t{1} << k;
    }
    return mask;
}

int LargestAcPlain(const int16_t (*blocks)[64], int count) {
    int m = 0;
    for (int b = 0; b < count; ++b)
        for (int i = 1; i < 64; ++i) m = std::max(m, std::abs(static_cast<int>(blocks[b][i])));
    return m;
}

unsigned ChangedQuartersPlain(const uint8_t* a, const uint8_t* b) {
    unsigned changed = 0;
    for (int q = 0; q < 4; ++q) {
        const int sa = a[4 * q] + a[4 * q + 1] + a[4 * q + 2] + a[4 * q + 3];
        const int sb = b[4 * q] + b[4 * q + 1] + b[4 * q + 2] + b[4 * q + 3];
        if (std::abs(sa - sb) >= 24) changed |= 1u << q;
    }
    return changed;
}

#if defined(__SSE2__)
unsigned ChangedQuartersFast(const uint8_t* a, const uint8_t* b) {
    // sa - sb is the sum of the four pixel differences: pairs of them, then pairs of pairs.
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero));
    const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero));
    // Pair sums lie within ±510, so the pack to 16 bits keeps them.
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(dlo, ones), _mm_madd_epi16(dhi, ones));
    const __m128i quarters = _mm_madd_epi16(pairs, ones);
    const __m128i changed =
        _mm_or_si128(_mm_cmpgt_epi32(quarters, _mm_set1_epi32(23)), _mm_cmplt_epi32(quarters, _mm_set1_epi32(-23)));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(changed)));
}

uint64_t CodedCoefficientsFast(const int16_t* c, bool chroma) {
    const CodedThresholds::Words& t = chroma ? kCodedThresholds.chroma : kCodedThresholds.luma;
    uint64_t raster = 0;
    for (int i = 0; i < 4; ++i) {
        const int at = 16 * i;
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at + 8));
        const __m128i m0 =
            _mm_cmpgt_epi16(_mm_add_epi16(c0, _mm_load_si128(reinterpret_cast<const __m128i*>(t.bias + at))),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(t.bound + at)));
        const __m128i m1 =
            _mm_cmpgt_epi16(_mm_add_epi16(c1, _mm_load_si128(reinterpret_cast<const __m128i*>(t.bias + at + 8))),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(t.bound + at + 8)));
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(m0, m1)));
        raster |= static_cast<uint64_t>(bits) << at;
    }
    raster &= ~uint64_t{1};
    uint64_t mask = 0;
    for (; raster; raster &= raster - 1) mask |= uint64_t{1} << kCodedThresholds.order[__builtin_ctzll(raster)];
    return mask;
}

int LargestAcFast(const int16_t (*blocks)[64], int count) {
    // Lane 0 of each block's first row is its DC: left out by a zero there.
    const __m128i noDc = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    __m128i hi = _mm_setzero_si128(), lo = _mm_setzero_si128();
    for (int b = 0; b < count; ++b) {
        const __m128i first = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b])), noDc);
        hi = _mm_max_epi16(hi, first);
        lo = _mm_min_epi16(lo, first);
        for (int r = 1; r < 8; ++r) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b] + 8 * r));
            hi = _mm_max_epi16(hi, v);
            lo = _mm_min_epi16(lo, v);
        }
    }
    alignas(16) int16_t h[8], l[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
    int m = 0;
    for (int i = 0; i < 8; ++i) m = std::max({m, static_cast<int>(h[i]), -static_cast<int>(l[i])});
    return m;
}
#else
unsigned ChangedQuartersFast(const uint8_t* a, const uint8_t* b) { return ChangedQuartersPlain(a, b); }
uint64_t CodedCoefficientsFast(const int16_t* c, bool chroma) { return CodedCoefficientsPlain(c, chroma); }
int LargestAcFast(const int16_t (*blocks)[64], int count) { return LargestAcPlain(blocks, count); }
#endif

#if defined(ORV_H261_AVX2)
namespace {

#define ORV_AVX2 __attribute__((target("avx2")))
// Whole unrolling keeps the block in registers.
#if defined(__clang__)
#define ORV_UNROLL _Pragma("clang loop unroll(full)")
#else
#define ORV_UNROLL _Pragma("GCC unroll 8")
#endif

// The one-dimensional transform over d[0 .. 7], eight lanes at once, expression for expression
// the plain one (no FMA is enabled here, so nothing can be fused).
ORV_AVX2 inline void Dct1dAvx(__m256* d) {
    const __m256 tmp0 = _mm256_add_ps(d[0], d[7]), tmp7 = _mm256_sub_ps(d[0], d[7]);
    const __m256 tmp1 = _mm256_add_ps(d[1], d[6]), tmp6 = _mm256_sub_ps(d[1], d[6]);
    const __m256 tmp2 = _mm256_add_ps(d[2], d[5]), tmp5 = _mm256_sub_ps(d[2], d[5]);
    const __m256 tmp3 = _mm256_add_ps(d[3], d[4]), tmp4 = _mm256_sub_ps(d[3], d[4]);

    __m256 tmp10 = _mm256_add_ps(tmp0, tmp3), tmp13 = _mm256_sub_ps(tmp0, tmp3);
    __m256 tmp11 = _mm256_add_ps(tmp1, tmp2), tmp12 = _mm256_sub_ps(tmp1, tmp2);
    d[0] = _mm256_add_ps(tmp10, tmp11);
    d[4] = _mm256_sub_ps(tmp10, tmp11);
    const __m256 z1 = _mm256_mul_ps(_mm256_add_ps(tmp12, tmp13), _mm256_set1_ps(0.70710677f));
    d[2] = _mm256_add_ps(tmp13, z1);
    d[6] = _mm256_sub_ps(tmp13, z1);

    tmp10 = _mm256_add_ps(tmp4, tmp5);
    tmp11 = _mm256_add_ps(tmp5, tmp6);
    tmp12 = _mm256_add_ps(tmp6, tmp7);
    const __m256 z5 = _mm256_mul_ps(_mm256_sub_ps(tmp10, tmp12), _mm256_set1_ps(0.38268343f));
    const __m256 z2 = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.5411961f), tmp10), z5);
    const __m256 z4 = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(1.306563f), tmp12), z5);
    const __m256 z3 = _mm256_mul_ps(tmp11, _mm256_set1_ps(0.70710677f));
    const __m256 z11 = _mm256_add_ps(tmp7, z3), z13 = _mm256_sub_ps(tmp7, z3);
    d[5] = _mm256_add_ps(z13, z2);
    d[3] = _mm256_sub_ps(z13, z2);
    d[1] = _mm256_add_ps(z11, z4);
    d[7] = _mm256_sub_ps(z11, z4);
}

// m[i] lane j becomes m[j] lane i.
ORV_AVX2 inline void TransposeAvx(__m256* m) {
    __m256 t[8], u[8];
    ORV_UNROLL
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(m[i], m[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(m[i], m[i + 1]);
    }
    ORV_UNROLL
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    ORV_UNROLL
    for (int i = 0; i < 4; ++i) {
        m[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        m[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

}  // namespace

bool HaveAvx2() { return CpuHasAvx2(); }

ORV_AVX2 void ForwardDctAvx2(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
    __m256 m[8];
    ORV_UNROLL
    for (int y = 0; y < 8; ++y)
        m[y] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + static_cast<ptrdiff_t>(y) * stride))));
    // As the SSE transform: rows side by side, then the columns.
    TransposeAvx(m);
    Dct1dAvx(m);
    TransposeAvx(m);
    Dct1dAvx(m);
    ORV_UNROLL
    for (int y = 0; y < 8; y += 2) {
        // Truncation toward zero, then the int16 range; the pack interleaves the halves of the
        // two rows, the permute puts them back in order.
        const __m256i a = _mm256_cvttps_epi32(_mm256_mul_ps(m[y], _mm256_loadu_ps(scale + 8 * y)));
        const __m256i b = _mm256_cvttps_epi32(_mm256_mul_ps(m[y + 1], _mm256_loadu_ps(scale + 8 * y + 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * y),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
}

#undef ORV_AVX2
#undef ORV_UNROLL
#else
bool HaveAvx2() { return false; }
void ForwardDctAvx2(const uint8_t*, int, const float*, int16_t*) {}
#endif
#undef ORV_H261_AVX2

}  // namespace h261
