#pragma once
// The code tables the Kelbo codec's parts share: offset and chroma step codes, the spiral
// search order, and small helpers. For the codec's own files only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kbor {

struct Code {
    uint32_t bits;
    int length;
};

inline Code ParseCode(const char* text) {
    Code c{0, 0};
    for (; *text; ++text) {
        c.bits = (c.bits << 1) | uint32_t(*text == '1');
        ++c.length;
    }
    return c;
}

// Offset codes indexed by value + 7, and the chroma step code indexed by step + 3.
struct CodeTables {
    Code a[15], b[15], c[15], step[7];
    Code stepPair[7][7];  // the U step's code followed by the V step's
    // A whole delta-frame block in each offset scheme (P, F, R, T): its bit 1, then the code of
    // its offset (dx + 7, dy + 7).
    Code whole[4][15][15];
    int spiralX[225], spiralY[225];

    Code Whole(int scheme, int dx, int dy) const;

    CodeTables() {
        static const char* const kA[15] = {"0110101", "0111011", "011000", "011011", "00010",  "01111",   "001",    "1",
                                           "010",     "0000",    "00011",  "011100", "011001", "0111010", "0110100"};
        static const char* const kB[15] = {"111110", "111100", "11100", "1100", "1010",  "1000",   "010",   "001",
                                           "011",    "1001",   "1011",  "1101", "11101", "111101", "111111"};
        static const char* const kC[15] = {"11110", "11100", "1100", "1010", "1000", "0010",  "010",  "000",
                                           "011",   "0011",  "1001", "1011", "1101", "11101", "11111"};
        static const char* const kStep[7] = {"1110", "1100", "101", "0", "100", "1101", "1111"};
        for (int i = 0; i < 15; ++i) {
            a[i] = ParseCode(kA[i]);
            b[i] = ParseCode(kB[i]);
            c[i] = ParseCode(kC[i]);
        }
        for (int i = 0; i < 7; ++i) step[i] = ParseCode(kStep[i]);
        for (int u = 0; u < 7; ++u)
            for (int v = 0; v < 7; ++v)
                stepPair[u][v] = {(step[u].bits << step[v].length) | step[v].bits, step[u].length + step[v].length};
        for (int scheme = 0; scheme < 4; ++scheme)
            for (int dx = -7; dx <= 7; ++dx)
                for (int dy = -7; dy <= 7; ++dy) whole[scheme][dx + 7][dy + 7] = Whole(scheme, dx, dy);

        // Spiral from the centre: up, right, down, left with runs 1, 1, 2, 2, 3, 3, ...
        static const int dirX[4] = {0, 1, 0, -1};
        static const int dirY[4] = {-1, 0, 1, 0};
        int x = 0, y = 0, n = 0, dir = 0, run = 1;
        while (n < 225) {
            for (int twice = 0; twice < 2 && n < 225; ++twice) {
                for (int k = 0; k < run && n < 225; ++k) {
                    spiralX[n] = x;
                    spiralY[n] = y;
                    ++n;
                    x += dirX[dir];
                    y += dirY[dir];
                }
                dir = (dir + 1) & 3;
            }
            ++run;
        }
    }
};

// The codes of one offset in turn behind the bit 1 of a whole block.
inline Code JoinCodes(Code head, Code tail) {
    return {(head.bits << tail.length) | tail.bits, head.length + tail.length};
}

inline Code CodeTables::Whole(int scheme, int dx, int dy) const {
    const Code one{1, 1};
    const bool zero = dx == 0 && dy == 0;
    switch (scheme) {
    case 0:
        return JoinCodes(JoinCodes(one, a[dx + 7]), a[dy + 7]);
    case 1:
        if (zero) return JoinCodes(one, Code{1, 1});
        // Behind a zero dx the word of dy goes without its first bit, which is always 0.
        return JoinCodes(JoinCodes(JoinCodes(one, Code{0, 1}), a[dx + 7]),
                         dx == 0 ? Code{a[dy + 7].bits, a[dy + 7].length - 1} : a[dy + 7]);
    case 2:
        return zero ? JoinCodes(one, Code{0x8, 4}) : JoinCodes(one, Code{uint32_t(((dx & 15) << 4) | (dy & 15)), 8});
    default:
        return zero ? JoinCodes(one, Code{0, 3})
                    : JoinCodes(JoinCodes(one, b[dx + 7]), dx != 0 ? b[dy + 7] : c[dy + 7]);
    }
}

inline const CodeTables& Tables() {
    static const CodeTables tables;
    return tables;
}

inline int Clamp3(int v) { return v < -3 ? -3 : (v > 3 ? 3 : v); }

// ---- 4x4 blocks of a plane -------------------------------------------------------------------

#if defined(__SSE2__)
inline __m128i LoadRow4(const uint8_t* p) {
    int v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// The 16 samples in raster order.
inline __m128i Load4x4(const uint8_t* p, size_t stride) {
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(LoadRow4(p), LoadRow4(p + stride)),
                              _mm_unpacklo_epi32(LoadRow4(p + 2 * stride), LoadRow4(p + 3 * stride)));
}

// Sum of absolute differences of the 16 bytes.
inline int Distance(__m128i a, __m128i b) {
    const __m128i s = _mm_sad_epu8(a, b);
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}

inline int SumBytes(__m128i v) { return Distance(v, _mm_setzero_si128()); }
#endif

// Sum of the 16 samples.
inline int Sum4x4(const uint8_t* p, size_t stride) {
#if defined(__SSE2__)
    return SumBytes(Load4x4(p, stride));
#else
    int sum = 0;
    for (int r = 0; r < 4; ++r) sum += p[r * stride] + p[r * stride + 1] + p[r * stride + 2] + p[r * stride + 3];
    return sum;
#endif
}

// Sum of absolute differences between the 16 samples and value.
inline int DistanceTo(const uint8_t* p, size_t stride, uint8_t value) {
#if defined(__SSE2__)
    return Distance(Load4x4(p, stride), _mm_set1_epi8(char(value)));
#else
    int sum = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) sum += std::abs(int(p[r * stride + c]) - int(value));
    return sum;
#endif
}

// The level of a 4x4 chroma block: its mean rounded to one of 256 >> shift levels.
inline int ChromaLevel(const uint8_t* p, size_t stride, int shift) {
    return (Sum4x4(p, stride) / 16 + (1 << (shift - 1))) >> shift;
}

// The levels of count blocks side by side in the U and in the V plane.
inline void ChromaLevelsRowPlain(const uint8_t* u, const uint8_t* v, size_t stride, int count, int shift,
                                 uint8_t* levelU, uint8_t* levelV) {
    for (int i = 0; i < count; ++i) {
        levelU[i] = uint8_t(ChromaLevel(u + 4 * i, stride, shift));
        levelV[i] = uint8_t(ChromaLevel(v + 4 * i, stride, shift));
    }
}

inline void ChromaLevelsRow(const uint8_t* u, const uint8_t* v, size_t stride, int count, int shift, uint8_t* levelU,
                            uint8_t* levelV) {
    int i = 0;
#if defined(__SSE2__)
    // Four blocks' sums: two rows of two blocks per register, a 64-bit lane per block, packed to
    // a 32-bit lane per block.
    const auto sums = [stride](const uint8_t* p) {
        const auto row = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
        const __m128i r0 = row(p), r1 = row(p + stride), r2 = row(p + 2 * stride), r3 = row(p + 3 * stride);
        const __m128i zero = _mm_setzero_si128();
        const __m128i left = _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(r0, r1), zero),
                                           _mm_sad_epu8(_mm_unpacklo_epi32(r2, r3), zero));
        const __m128i right = _mm_add_epi64(_mm_sad_epu8(_mm_unpackhi_epi32(r0, r1), zero),
                                            _mm_sad_epu8(_mm_unpackhi_epi32(r2, r3), zero));
        return _mm_packs_epi32(left, right);
    };
    const __m128i half = _mm_set1_epi16(short(1 << (shift - 1)));
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    for (; i + 4 <= count; i += 4) {
        // U in the low four 16-bit lanes, V in the high four.
        __m128i l = _mm_packs_epi32(sums(u + 4 * i), sums(v + 4 * i));
        l = _mm_srl_epi16(_mm_add_epi16(_mm_srli_epi16(l, 4), half), shiftCount);
        l = _mm_packus_epi16(l, l);
        const int uLevels = _mm_cvtsi128_si32(l), vLevels = _mm_cvtsi128_si32(_mm_srli_si128(l, 4));
        std::memcpy(levelU + i, &uLevels, 4);
        std::memcpy(levelV + i, &vLevels, 4);
    }
#endif
    ChromaLevelsRowPlain(u + 4 * i, v + 4 * i, stride, count - i, shift, levelU + i, levelV + i);
}

inline void Fill4x4(uint8_t* p, size_t stride, uint8_t value) {
    const uint32_t row = uint32_t(value) * 0x01010101u;
    for (int r = 0; r < 4; ++r) std::memcpy(p + r * stride, &row, 4);
}

}  // namespace kbor
