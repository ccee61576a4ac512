/*
 * Widens the two quarter-size chroma planes of a 4:2:0 picture to full size by repeating samples,
 * with no filtering. Planar420To444 copies luma as it is, then sends U and V one after the other
 * through RepeatChroma, which is bound to the vector or the plain loop at compile time. Nothing is
 * allocated or kept between calls, so the caller supplies the whole output.
 */
#include "encoding/nodes/ChromaRepetition.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void RepeatChromaPlain(const uint8_t* src, int width, int height, uint8_t* dst) {
    const int half = width / 2;
    for (int row = 0; row < height / 2; ++row, src += half, dst += 2 * static_cast<size_t>(width)) {
        uint8_t* odd = dst + width;
        for (int x = 0; x < half; ++x) dst[2 * x] = dst[2 * x + 1] = odd[2 * x] = odd[2 * x + 1] = src[x];
    }
}

#if defined(__SSE2__)
void RepeatChromaSse2(const uint8_t* src, int width, int height, uint8_t* dst) {
    const int half = width / 2;
    for (int row = 0; row < height / 2; ++row, src += half, dst += 2 * static_cast<size_t>(width)) {
        uint8_t* odd = dst + width;
        int x = 0;
        // Both rows written in the same pass: the even row is never read back.
        for (; x + 16 <= half; x += 16) {
            // Unpacking a vector with itself doubles its bytes: a, b, c becomes a, a, b, b, c, c,
            // the first eight samples in lo and the last eight in hi.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
            const __m128i lo = _mm_unpacklo_epi8(v, v), hi = _mm_unpackhi_epi8(v, v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), hi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + 2 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + 2 * x + 16), hi);
        }
        // Takes what is left of a row: at width 36, half is 18, so one vector covers 16 samples
        // and this loop 2.
        for (; x < half; ++x) dst[2 * x] = dst[2 * x + 1] = odd[2 * x] = odd[2 * x + 1] = src[x];
    }
}
#endif

void RepeatChroma(const uint8_t* src, int width, int height, uint8_t* dst) {
#if defined(__SSE2__)
    RepeatChromaSse2(src, width, height, dst);
#else
    RepeatChromaPlain(src, width, height, dst);
#endif
}

void Planar420To444(const uint8_t* in, int width, int height, uint8_t* out) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    // For 4 x 2, luma is 8 and chroma 2: U is read at 8 and V at 10, but they are written at 8 and
    // 16.
    const size_t chroma = static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    std::memcpy(out, in, luma);
    RepeatChroma(in + luma, width, height, out + luma);
    RepeatChroma(in + luma + chroma, width, height, out + 2 * luma);
}
