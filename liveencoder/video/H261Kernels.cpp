#include "liveencoder/video/H261Kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace h261 {
namespace {

// Per raster position: the magnitude a coefficient must pass to be coded (0 for the DC and the
// first 19 in transmission order, so that any nonzero level passes).
struct CodedThresholds {
    alignas(16) int16_t luma[64] = {};
    alignas(16) int16_t chroma[64] = {};
    uint8_t order[64] = {};  // transmission index of each raster position
    constexpr CodedThresholds() {
        for (int k = 0; k < 64; ++k) {
            luma[kZigzag[k]] = k > kKeptLevels ? 1 : 0;
            chroma[kZigzag[k]] = k > kKeptLevels ? 2 : 0;
            order[kZigzag[k]] = static_cast<uint8_t>(k);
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

#if defined(__SSE2__)
uint64_t CodedCoefficientsFast(const int16_t* c, bool chroma) {
    const int16_t* t = chroma ? kCodedThresholds.chroma : kCodedThresholds.luma;
    // Coded where c > t or c < -t: both compares hold for every int16, -32768 included.
    uint64_t raster = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i + 8));
        const __m128i t0 = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16 * i));
        const __m128i t1 = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16 * i + 8));
        const __m128i zero = _mm_setzero_si128();
        const __m128i m0 = _mm_or_si128(_mm_cmpgt_epi16(c0, t0), _mm_cmplt_epi16(c0, _mm_sub_epi16(zero, t0)));
        const __m128i m1 = _mm_or_si128(_mm_cmpgt_epi16(c1, t1), _mm_cmplt_epi16(c1, _mm_sub_epi16(zero, t1)));
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(m0, m1)));
        raster |= static_cast<uint64_t>(bits) << (16 * i);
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
uint64_t CodedCoefficientsFast(const int16_t* c, bool chroma) { return CodedCoefficientsPlain(c, chroma); }
int LargestAcFast(const int16_t (*blocks)[64], int count) { return LargestAcPlain(blocks, count); }
#endif

}  // namespace h261
