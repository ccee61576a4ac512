#include "encoding/kelbo/KBOR_BlockSearch.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#define KBOR_X86 1
#include <immintrin.h>
#endif

namespace {

constexpr int kRow = KBOR_BlockSearch::kRow;
constexpr int kNone = 255;

// Spiral position <-> offset row and column.
struct Layout {
    uint8_t raster[225];  // spiral position -> (dy + 7) * 16 + dx + 7
    // Both padded to whole 512-bit rows: and back, kNone for column 15; 0 at the first 17
    // spiral positions, 0xFFFF elsewhere.
    alignas(64) uint16_t spiral[kRow + 16];
    alignas(64) uint16_t later[kRow + 16];
    Layout() {
        const kbor::CodeTables& ct = kbor::Tables();
        for (uint16_t& v : spiral) v = kNone;
        for (uint16_t& v : later) v = 0xFFFF;
        for (int i = 0; i < 225; ++i) {
            raster[i] = uint8_t((ct.spiralY[i] + 7) * 16 + ct.spiralX[i] + 7);
            spiral[raster[i]] = uint16_t(i);
            if (i <= 16) later[raster[i]] = 0;
        }
    }
};

// Inlined: a call would make the kernels that look it up set their vector registers aside.
__attribute__((always_inline)) inline const Layout& Offsets() {
    static const Layout layout;
    return layout;
}

constexpr int kRaster[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

// ---- plain C++ -------------------------------------------------------------------------------

int PlainSad(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, int w, int h) {
    int sum = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) sum += std::abs(int(a[r * strideA + c]) - int(b[r * strideB + c]));
    return sum;
}

int PlainSad(const uint8_t* a, const uint8_t* b, size_t stride, int w, int h) {
    return PlainSad(a, stride, b, stride, w, h);
}

int PlainChroma(const uint8_t* block, const uint8_t* ref, size_t stride, size_t planeSize, int side) {
    return PlainSad(block, 16, ref + planeSize, stride, side, side) +
           PlainSad(block + 256, 16, ref + 2 * planeSize, stride, side, side);
}

// The quadrant and whole-block tables from the 4x4 ones.
template <size_t n>
void CombineSums(uint16_t (&blocks)[16][n], uint16_t (&quads)[4][n], uint16_t (&total)[n]) {
#if defined(KBOR_X86)
    for (int r = 0; r < kRow; r += 8) {
        __m128i all = _mm_setzero_si128();
        for (int q = 0; q < 4; ++q) {
            __m128i v = _mm_setzero_si128();
            for (int b : kRaster[q])
                v = _mm_add_epi16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(blocks[b] + r)));
            _mm_store_si128(reinterpret_cast<__m128i*>(quads[q] + r), v);
            all = _mm_adds_epu16(all, v);
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(total + r), all);
    }
#else
    for (int r = 0; r < kRow; ++r) {
        int all = 0;
        for (int q = 0; q < 4; ++q) {
            int v = 0;
            for (int b : kRaster[q]) v += blocks[b][r];
            quads[q][r] = uint16_t(v);
            all += v;
        }
        total[r] = uint16_t(std::min(all, 0xFFFF));
    }
#endif
}

}  // namespace

namespace kbor_search {

// Sums of the 16 4x4 blocks of block (stride 16) against the window at every offset: the
// block's sample (r, c) meets the window's (r + dy + 7, c + dx + 7).
template <typename Sums, typename Window>
void PlainSums(const uint8_t* block, const Window& window, Sums& out) {
    for (int b = 0; b < 16; ++b) {
        const int bx = (b & 3) * 4, by = (b >> 2) * 4;
        for (int d = 0; d < 15; ++d)
            for (int c = 0; c < 16; ++c)
                out.blocks[b][d * 16 + c] = uint16_t(
                    PlainSad(block + by * 16 + bx, 16, window.at + size_t(by + d) * window.stride + size_t(bx + c),
                             window.stride, 4, 4));
    }
    CombineSums(out.blocks, out.quads, out.total);
}

#if defined(KBOR_X86)
// ---- SSE2 ------------------------------------------------------------------------------------
// Rows r and r + 1 interleaved in 32-bit words put the four samples of one 4x4 column of both
// rows into one 64-bit lane, so psadbw sums two rows of two 4x4 blocks at once.

__attribute__((target("sse2"))) inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2"))) inline __m128i Load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2"))) inline __m128i Load4x4(const uint8_t* p, size_t stride) {
    uint32_t r[4];
    for (int i = 0; i < 4; ++i) std::memcpy(&r[i], p + i * stride, 4);
    return _mm_set_epi32(int(r[3]), int(r[2]), int(r[1]), int(r[0]));
}

__attribute__((target("sse2"))) inline __m128i LoadRows8(const uint8_t* p, size_t stride) {
    return _mm_unpacklo_epi64(Load8(p), Load8(p + stride));
}

__attribute__((target("sse2"))) int Sse2Chroma(const uint8_t* block, const uint8_t* ref, size_t stride,
                                               size_t planeSize, int side) {
    __m128i sum = _mm_setzero_si128();
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* c = block + plane * 256;
        const uint8_t* r = ref + size_t(plane + 1) * planeSize;
        if (side == 16) {
            for (int row = 0; row < 16; ++row, c += 16, r += stride)
                sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(c)), Load16(r)));
        } else if (side == 8) {
            for (int row = 0; row < 8; row += 2, c += 32, r += 2 * stride)
                sum = _mm_add_epi64(sum, _mm_sad_epu8(LoadRows8(c, 16), LoadRows8(r, stride)));
        } else {
            sum = _mm_add_epi64(sum, _mm_sad_epu8(Load4x4(c, 16), Load4x4(r, stride)));
        }
    }
    return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum));
}

// One strip of four block rows at a time; the block's rows stay in registers for every offset.
template <typename Sums, typename Window>
__attribute__((target("sse2"))) void Sse2Sums(const uint8_t* block, const Window& window, Sums& out) {
    for (int g = 0; g < 4; ++g) {
        const uint8_t* c = block + g * 64;
        const __m128i c0 = Load16(c), c1 = Load16(c + 16), c2 = Load16(c + 32), c3 = Load16(c + 48);
        const __m128i lo01 = _mm_unpacklo_epi32(c0, c1), lo23 = _mm_unpacklo_epi32(c2, c3);
        const __m128i hi01 = _mm_unpackhi_epi32(c0, c1), hi23 = _mm_unpackhi_epi32(c2, c3);
        uint16_t* o0 = out.blocks[4 * g];
        uint16_t* o1 = out.blocks[4 * g + 1];
        uint16_t* o2 = out.blocks[4 * g + 2];
        uint16_t* o3 = out.blocks[4 * g + 3];
        for (int d = 0; d < 15; ++d) {
            const size_t stride = window.stride;
            const uint8_t* w = window.at + size_t(4 * g + d) * stride;
            for (int col = 0; col < 16; ++col) {
                const uint8_t* r = w + col;
                const __m128i r0 = Load16(r), r1 = Load16(r + stride), r2 = Load16(r + 2 * stride),
                              r3 = Load16(r + 3 * stride);
                const __m128i a = _mm_add_epi64(_mm_sad_epu8(lo01, _mm_unpacklo_epi32(r0, r1)),
                                                _mm_sad_epu8(lo23, _mm_unpacklo_epi32(r2, r3)));
                const __m128i b = _mm_add_epi64(_mm_sad_epu8(hi01, _mm_unpackhi_epi32(r0, r1)),
                                                _mm_sad_epu8(hi23, _mm_unpackhi_epi32(r2, r3)));
                const int at = d * 16 + col;
                o0[at] = uint16_t(_mm_cvtsi128_si32(a));
                o1[at] = uint16_t(_mm_extract_epi16(a, 4));
                o2[at] = uint16_t(_mm_cvtsi128_si32(b));
                o3[at] = uint16_t(_mm_extract_epi16(b, 4));
            }
        }
    }
    CombineSums(out.blocks, out.quads, out.total);
}

// ---- AVX2 ------------------------------------------------------------------------------------
// Offset row d's four 4x4 sums of strip g, and the strip's share of its quadrants' sums: the
// upper strip of a quadrant starts them, the lower one adds to them.
template <typename Sums>
__attribute__((target("avx2"))) inline void StoreStrip(Sums& out, int g, int d, __m256i s0, __m256i s1, __m256i s2,
                                                       __m256i s3) {
    const int at = d * 16;
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.blocks[4 * g] + at), s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.blocks[4 * g + 1] + at), s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.blocks[4 * g + 2] + at), s2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.blocks[4 * g + 3] + at), s3);
    uint16_t* q0 = out.quads[(g >> 1) * 2] + at;
    uint16_t* q1 = out.quads[(g >> 1) * 2 + 1] + at;
    __m256i left = _mm256_add_epi16(s0, s1), right = _mm256_add_epi16(s2, s3);
    if (g & 1) {
        left = _mm256_add_epi16(left, _mm256_load_si256(reinterpret_cast<const __m256i*>(q0)));
        right = _mm256_add_epi16(right, _mm256_load_si256(reinterpret_cast<const __m256i*>(q1)));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(q0), left);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q1), right);
}

// The whole block's sums from the quadrants' (chroma totals may stop at 65535).
template <typename Sums>
__attribute__((target("avx2"))) inline void StoreTotals(Sums& out) {
    for (int d = 0; d < 15; ++d) {
        __m256i quad[4];
        for (int q = 0; q < 4; ++q)
            quad[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(out.quads[q] + d * 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.total + d * 16),
                           _mm256_adds_epu16(_mm256_adds_epu16(quad[0], quad[1]), _mm256_adds_epu16(quad[2], quad[3])));
    }
}

// mpsadbw sums one 4-sample row of a block against eight consecutive windows of the reference
// row. With the window row starting 7 samples left of the region loaded at byte 0 (low lane) and
// byte 8 (high lane), one instruction gives a 4x4 block's row at dx = -7 ... 8, already in the
// tables' order. planes 2: block and window are U's, V's block 256 bytes and its window a plane
// step further; the sums are U + V.
template <typename Sums, typename Window, int planes>
__attribute__((target("avx2"))) void Avx2Sums(const uint8_t* block, const Window& window, Sums& out) {
    // Each window row as the instructions read it: bytes 0-15 | 8-23, and 8-23 | 16-31.
    __m256i ref[planes][30][2];
    for (int p = 0; p < planes; ++p)
        for (int r = 0; r < 30; ++r) {
            const __m256i row = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(window.at + p * window.planeStep + size_t(r) * window.stride));
            ref[p][r][0] = _mm256_permute4x64_epi64(row, 0x94);
            ref[p][r][1] = _mm256_permute4x64_epi64(row, 0xE9);
        }
    // A strip of four block rows at a time, over every offset row.
    for (int g = 0; g < 4; ++g) {
        __m256i cur[planes][4];
        for (int p = 0; p < planes; ++p)
            for (int k = 0; k < 4; ++k)
                cur[p][k] = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(block + p * 256 + (4 * g + k) * 16)));
        for (int d = 0; d < 15; ++d) {
            __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
            for (int p = 0; p < planes; ++p) {
                const __m256i* r = ref[p][4 * g + d];
                // Kept opaque so that the compiler reads the rows from memory rather than
                // carrying them between offset rows in registers.
                asm("" : "+r"(r));
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) {
                    const __m256i a = r[2 * k], b = r[2 * k + 1], c = cur[p][k];
                    // imm: bit 2 (5 high lane) the window's start 0 or 4, bits 0-1 (3-4) the block's word.
                    s0 = _mm256_add_epi16(s0, _mm256_mpsadbw_epu8(a, c, 0x00));
                    s1 = _mm256_add_epi16(s1, _mm256_mpsadbw_epu8(a, c, 0x2D));
                    s2 = _mm256_add_epi16(s2, _mm256_mpsadbw_epu8(b, c, 0x12));
                    s3 = _mm256_add_epi16(s3, _mm256_mpsadbw_epu8(b, c, 0x3F));
                }
            }
            StoreStrip(out, g, d, s0, s1, s2, s3);
        }
    }
    StoreTotals(out);
}

// ---- AVX-512 ---------------------------------------------------------------------------------
// dbsad compares the block row's 4 samples (repeated in every 32-bit word of a lane) with the
// reference at 8 consecutive offsets per 128-bit lane, four lanes a register: with each lane
// started at the window column of a block's dx = -7 or dx = 1, one instruction gives two 4x4
// blocks' row at dx = -7 ... 8. The lanes of a window row are the same for every block row, so
// they are laid out once per region.
// GCC 12's AVX-512 headers start some results from an undefined register and warn of it (as
// maybe uninitialised at -O1).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// StoreTotals two offset rows a register: the searches read the totals 512 bits at a time right
// after, and a read that spans two narrower writes still on their way to the cache waits for them.
template <typename Sums>
__attribute__((target("avx2,avx512f,avx512bw"))) inline void StoreTotals512(Sums& out) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m512i q0 = _mm512_load_si512(out.quads[0] + 32 * i), q1 = _mm512_load_si512(out.quads[1] + 32 * i),
                      q2 = _mm512_load_si512(out.quads[2] + 32 * i), q3 = _mm512_load_si512(out.quads[3] + 32 * i);
        _mm512_store_si512(out.total + 32 * i, _mm512_adds_epu16(_mm512_adds_epu16(q0, q1), _mm512_adds_epu16(q2, q3)));
    }
}

template <typename Sums, typename Window, int planes>
__attribute__((target("avx2,avx512f,avx512bw"))) void Avx512Sums(const uint8_t* block, const Window& window,
                                                                 Sums& out) {
    __m512i ref[planes][30][2];
    // Lane starts (32-bit words of the window row): blocks 0 and 1, then 2 and 3.
    const __m512i laneA = _mm512_setr_epi32(0, 1, 2, 0, 2, 3, 4, 0, 1, 2, 3, 0, 3, 4, 5, 0);
    const __m512i laneB = _mm512_setr_epi32(2, 3, 4, 0, 4, 5, 6, 0, 3, 4, 5, 0, 5, 6, 7, 0);
    const __m512i rowA = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i rowB = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    for (int p = 0; p < planes; ++p)
        for (int r = 0; r < 30; ++r) {
            const __m512i row = _mm512_broadcast_i64x4(_mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(window.at + p * window.planeStep + size_t(r) * window.stride)));
            ref[p][r][0] = _mm512_permutexvar_epi32(laneA, row);
            ref[p][r][1] = _mm512_permutexvar_epi32(laneB, row);
        }
    // A strip of four block rows at a time, its rows held in registers for every offset row.
    for (int g = 0; g < 4; ++g) {
        __m512i cur[planes][4][2];
        for (int p = 0; p < planes; ++p)
            for (int k = 0; k < 4; ++k) {
                const __m512i row = _mm512_broadcast_i32x4(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(block + p * 256 + (4 * g + k) * 16)));
                cur[p][k][0] = _mm512_permutexvar_epi32(rowA, row);
                cur[p][k][1] = _mm512_permutexvar_epi32(rowB, row);
            }
        for (int d = 0; d < 15; ++d) {
            // Words [0, 1, 1, 2] of each lane: offsets 0-3 in its low half, 4-7 in its high.
            // Four sums, so that no one waits on the last.
            __m512i s01 = _mm512_setzero_si512(), s23 = s01, t01 = s01, t23 = s01;
#pragma GCC unroll 2
            for (int p = 0; p < planes; ++p) {
                const __m512i* r = ref[p][4 * g + d];
                // Kept opaque so that the compiler reads the rows from memory rather than
                // carrying them between offset rows in registers the block rows need.
                asm("" : "+r"(r));
                s01 = _mm512_add_epi16(s01, _mm512_add_epi16(_mm512_dbsad_epu8(cur[p][0][0], r[0], 0x94),
                                                             _mm512_dbsad_epu8(cur[p][1][0], r[2], 0x94)));
                s23 = _mm512_add_epi16(s23, _mm512_add_epi16(_mm512_dbsad_epu8(cur[p][0][1], r[1], 0x94),
                                                             _mm512_dbsad_epu8(cur[p][1][1], r[3], 0x94)));
                t01 = _mm512_add_epi16(t01, _mm512_add_epi16(_mm512_dbsad_epu8(cur[p][2][0], r[4], 0x94),
                                                             _mm512_dbsad_epu8(cur[p][3][0], r[6], 0x94)));
                t23 = _mm512_add_epi16(t23, _mm512_add_epi16(_mm512_dbsad_epu8(cur[p][2][1], r[5], 0x94),
                                                             _mm512_dbsad_epu8(cur[p][3][1], r[7], 0x94)));
            }
            s01 = _mm512_add_epi16(s01, t01);
            s23 = _mm512_add_epi16(s23, t23);
            StoreStrip(out, g, d, _mm512_castsi512_si256(s01), _mm512_extracti64x4_epi64(s01, 1),
                       _mm512_castsi512_si256(s23), _mm512_extracti64x4_epi64(s23, 1));
        }
    }
    StoreTotals512(out);
}
#pragma GCC diagnostic pop
#endif

}  // namespace kbor_search

namespace {

// U + V tables of the kernels without a two-plane pass: U, then V added (saturating, so that
// only the chroma totals can stop at 65535).
template <typename Sums, typename Window, void (*sums)(const uint8_t*, const Window&, Sums&)>
void TwoPlanes(const uint8_t* block, const Window& window, Sums& out) {
    sums(block, window, out);
    Sums v;
    sums(block + 256, Window{window.at + window.planeStep, window.stride, window.planeStep}, v);
    uint16_t* to = &out.blocks[0][0];
    const uint16_t* from = &v.blocks[0][0];
    for (size_t i = 0; i < sizeof(Sums) / sizeof(uint16_t); ++i) to[i] = uint16_t(std::min(0xFFFF, to[i] + from[i]));
}

// cost = row + penalty where the offset keeps the block inside the picture (dx in
// [dxLo, dxHi], dy in [dyLo, dyHi]) and, with chromaLimit from 1 to 65535, its chroma is below
// the limit; 0xFFFF elsewhere. Returns the lowest cost.
int Costs(const uint16_t* row, const uint16_t* chroma, int chromaLimit, const uint16_t* penalty, int dxLo, int dxHi,
          int dyLo, int dyHi, uint16_t* cost) {
    const bool masked = chromaLimit >= 1 && chromaLimit <= 0xFFFF;
#if defined(KBOR_X86)
    const __m128i lanesLo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                  lanesHi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i lo = _mm_set1_epi16(int16_t(dxLo + 7)), hi = _mm_set1_epi16(int16_t(dxHi + 7));
    const __m128i maskLo = _mm_or_si128(_mm_cmpgt_epi16(lo, lanesLo), _mm_cmpgt_epi16(lanesLo, hi));
    const __m128i maskHi = _mm_or_si128(_mm_cmpgt_epi16(lo, lanesHi), _mm_cmpgt_epi16(lanesHi, hi));
    const __m128i none = _mm_set1_epi16(-1), zero = _mm_setzero_si128();
    // chroma >= limit exactly when limit - chroma, saturated at 0, is 0.
    const __m128i limit = _mm_set1_epi16(int16_t(uint16_t(masked ? chromaLimit : 0)));
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    __m128i m = _mm_set1_epi16(0x7FFF);  // biased 0xFFFF: signed minimum of unsigned values
    for (int d = 0; d < 15; ++d) {
        __m128i* out = reinterpret_cast<__m128i*>(cost + d * 16);
        if (d < dyLo + 7 || d > dyHi + 7) {
            _mm_store_si128(out, none);
            _mm_store_si128(out + 1, none);
            continue;
        }
        const __m128i* r = reinterpret_cast<const __m128i*>(row + d * 16);
        const __m128i* p = reinterpret_cast<const __m128i*>(penalty + d * 16);
        __m128i a = _mm_or_si128(_mm_adds_epu16(_mm_load_si128(r), _mm_load_si128(p)), maskLo);
        __m128i b = _mm_or_si128(_mm_adds_epu16(_mm_load_si128(r + 1), _mm_load_si128(p + 1)), maskHi);
        if (masked) {
            const __m128i* c = reinterpret_cast<const __m128i*>(chroma + d * 16);
            a = _mm_or_si128(a, _mm_cmpeq_epi16(_mm_subs_epu16(limit, _mm_load_si128(c)), zero));
            b = _mm_or_si128(b, _mm_cmpeq_epi16(_mm_subs_epu16(limit, _mm_load_si128(c + 1)), zero));
        }
        _mm_store_si128(out, a);
        _mm_store_si128(out + 1, b);
        m = _mm_min_epi16(m, _mm_min_epi16(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias)));
    }
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0xB1));
    m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, 0xB1));
    return (_mm_cvtsi128_si32(m) & 0xFFFF) ^ 0x8000;
#else
    int m = 0xFFFF;
    for (int d = 0; d < 15; ++d)
        for (int c = 0; c < 16; ++c) {
            const int r = d * 16 + c;
            const bool inside = d >= dyLo + 7 && d <= dyHi + 7 && c >= dxLo + 7 && c <= dxHi + 7;
            const bool passes = !masked || chroma[r] < chromaLimit;
            cost[r] = inside && passes ? uint16_t(std::min(0xFFFF, row[r] + penalty[r])) : uint16_t(0xFFFF);
            m = std::min(m, int(cost[r]));
        }
    return m;
#endif
}

#if defined(KBOR_X86)
// Costs with two offset rows a register, and the first spiral position at the lowest cost
// (kNone when nothing passes). Returned together, in registers.
struct Lowest {
    int cost;
    int first;
};

// The least 32-bit key of k, as a cost (high half) and its first spiral position (low half).
__attribute__((target("avx2"), always_inline)) inline Lowest Avx2LeastKey(__m256i k) {
    __m128i k4 = _mm_min_epu32(_mm256_castsi256_si128(k), _mm256_extracti128_si256(k, 1));
    k4 = _mm_min_epu32(k4, _mm_shuffle_epi32(k4, 0x4E));
    k4 = _mm_min_epu32(k4, _mm_shuffle_epi32(k4, 0xB1));
    const uint32_t least = uint32_t(_mm_cvtsi128_si32(k4));
    const int lowest = int(least >> 16);
    return {lowest, lowest == 0xFFFF ? kNone : std::min(int(least & 0xFFFF), kNone)};
}

// Each cost of a row beside its spiral position in a 32-bit key, the cost above, folded into
// keys: the least key is the lowest cost at its first spiral position. Lane order does not
// matter to a least.
__attribute__((target("avx2"), always_inline)) inline __m256i Avx2FoldKeys(__m256i keys, __m256i spiral, __m256i v) {
    return _mm256_min_epu32(keys,
                            _mm256_min_epu32(_mm256_unpacklo_epi16(spiral, v), _mm256_unpackhi_epi16(spiral, v)));
}

// Costs with a register per offset row. Chroma masking and whether every offset row is
// searched (the regions away from the picture's top and bottom) are fixed per instance, so
// that the rows' loop is unrolled without a test per row.
template <bool masked, bool everyRow>
__attribute__((target("avx2"), always_inline)) inline Lowest Avx2CostRows(const uint16_t* row, const uint16_t* chroma,
                                                                          __m256i limit, const uint16_t* penalty,
                                                                          __m256i outside, int from, int to,
                                                                          uint16_t* cost) {
    const Layout& layout = Offsets();
    const __m256i none = _mm256_set1_epi16(-1);
    __m256i keys = none;
    if (!everyRow)
        for (int d = 0; d < 15; ++d)
            if (d < from || d > to) _mm256_store_si256(reinterpret_cast<__m256i*>(cost + d * 16), none);
#pragma GCC unroll 15
    for (int d = everyRow ? 0 : from; d <= (everyRow ? 14 : to); ++d) {
        __m256i v =
            _mm256_or_si256(_mm256_adds_epu16(_mm256_load_si256(reinterpret_cast<const __m256i*>(row + d * 16)),
                                              _mm256_load_si256(reinterpret_cast<const __m256i*>(penalty + d * 16))),
                            outside);
        if (masked) {
            // chroma >= limit exactly when max(chroma, limit) is chroma.
            const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(chroma + d * 16));
            v = _mm256_or_si256(v, _mm256_cmpeq_epi16(_mm256_max_epu16(c, limit), c));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(cost + d * 16), v);
        keys = Avx2FoldKeys(keys, _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.spiral + d * 16)), v);
    }
    return Avx2LeastKey(keys);
}

__attribute__((target("avx2"))) Lowest Avx2Costs(const uint16_t* row, const uint16_t* chroma, int chromaLimit,
                                                 const uint16_t* penalty, int dxLo, int dxHi, int dyLo, int dyHi,
                                                 uint16_t* cost) {
    const bool masked = chromaLimit >= 1 && chromaLimit <= 0xFFFF;
    const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(dxLo + 7)), lanes),
                                            _mm256_cmpgt_epi16(lanes, _mm256_set1_epi16(int16_t(dxHi + 7))));
    const __m256i limit = _mm256_set1_epi16(int16_t(uint16_t(masked ? chromaLimit : 0)));
    const int from = dyLo + 7, to = dyHi + 7;
    const bool everyRow = from == 0 && to == 14;
    if (masked)
        return everyRow ? Avx2CostRows<true, true>(row, chroma, limit, penalty, outside, from, to, cost)
                        : Avx2CostRows<true, false>(row, chroma, limit, penalty, outside, from, to, cost);
    return everyRow ? Avx2CostRows<false, true>(row, chroma, limit, penalty, outside, from, to, cost)
                    : Avx2CostRows<false, false>(row, chroma, limit, penalty, outside, from, to, cost);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The lowest of the 32 values.
__attribute__((target("avx2,avx512f,avx512bw"))) inline int Avx512Least(__m512i v) {
    const __m256i v1 = _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i v2 = _mm_min_epu16(_mm256_castsi256_si128(v1), _mm256_extracti128_si256(v1, 1));
    return _mm_cvtsi128_si32(_mm_minpos_epu16(v2)) & 0xFFFF;
}

// The lowest spiral position among those of a 512-bit row flagged in at (spiral: that row's
// positions), folded into first. The caller looks the layout up once: its first-use guard would
// make the compiler set the registers aside around every call.
__attribute__((target("avx2,avx512f,avx512bw"))) inline __m512i Avx512FoldFirst(__m512i first, const uint16_t* spiral,
                                                                                __mmask32 at) {
    return _mm512_mask_min_epu16(first, at, first, _mm512_load_si512(reinterpret_cast<const void*>(spiral)));
}

// Costs with two offset rows a register. Chroma masking, and whether the block may move by every offset (fixed lane masks, the
// regions away from the picture's border), are fixed per instance.
template <bool masked, bool everyOffset>
__attribute__((target("avx2,avx512f,avx512bw"), always_inline)) inline Lowest Avx512CostRows(
    const uint16_t* row, const uint16_t* chroma, int chromaLimit, const uint16_t* penalty, int dxLo, int dxHi, int dyLo,
    int dyHi, uint16_t* cost) {
    const uint32_t columns = ((2u << (dxHi + 7)) - 1) & ~((1u << (dxLo + 7)) - 1);
    const uint32_t bothColumns = columns | (columns << 16);
    const __m512i limit = _mm512_set1_epi16(int16_t(uint16_t(masked ? chromaLimit : 0)));
    const __m512i none = _mm512_set1_epi16(-1);
    const int from = dyLo + 7, to = dyHi + 7;
    __m512i v[8];
    // Bit d: offset row d is searched. The tables are padded: the last register's second row
    // is beyond every position.
    const uint32_t rowBits = ((2u << to) - 1) & ~((1u << from) - 1);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        __mmask32 ok;
        if (everyOffset) {
            ok = __mmask32(i < 7 ? 0x7FFF7FFFu : 0x00007FFFu);
        } else {
            const uint32_t rows =
                ((0u - ((rowBits >> (2 * i)) & 1u)) & 0xFFFFu) | ((0u - ((rowBits >> (2 * i + 1)) & 1u)) & 0xFFFF0000u);
            ok = __mmask32(bothColumns & rows);
        }
        const __m512i x = _mm512_adds_epu16(_mm512_loadu_si512(row + 32 * i), _mm512_load_si512(penalty + 32 * i));
        if (masked) ok &= _mm512_cmplt_epu16_mask(_mm512_loadu_si512(chroma + 32 * i), limit);
        v[i] = _mm512_mask_mov_epi16(none, ok, x);
        _mm512_store_si512(cost + 32 * i, v[i]);
    }
    // Each cost beside its spiral position in a 32-bit key, the cost above: the least key is
    // the lowest cost at its first spiral position, found by one pass rather than a pass for the
    // lowest and another for where it is first. Lane order does not matter to a least.
    const Layout& layout = Offsets();
    __m512i key[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m512i spiral = _mm512_load_si512(layout.spiral + 32 * i);
        key[i] = _mm512_min_epu32(_mm512_unpacklo_epi16(spiral, v[i]), _mm512_unpackhi_epi16(spiral, v[i]));
    }
    const __m512i k4 =
        _mm512_min_epu32(_mm512_min_epu32(_mm512_min_epu32(key[0], key[1]), _mm512_min_epu32(key[2], key[3])),
                         _mm512_min_epu32(_mm512_min_epu32(key[4], key[5]), _mm512_min_epu32(key[6], key[7])));
    const __m256i k8 = _mm256_min_epu32(_mm512_castsi512_si256(k4), _mm512_extracti64x4_epi64(k4, 1));
    __m128i k16 = _mm_min_epu32(_mm256_castsi256_si128(k8), _mm256_extracti128_si256(k8, 1));
    k16 = _mm_min_epu32(k16, _mm_shuffle_epi32(k16, 0x4E));
    k16 = _mm_min_epu32(k16, _mm_shuffle_epi32(k16, 0xB1));
    const uint32_t least = uint32_t(_mm_cvtsi128_si32(k16));
    const int lowest = int(least >> 16);
    return {lowest, lowest == 0xFFFF ? kNone : std::min(int(least & 0xFFFF), kNone)};
}

__attribute__((target("avx2,avx512f,avx512bw"))) Lowest Avx512Costs(const uint16_t* row, const uint16_t* chroma,
                                                                    int chromaLimit, const uint16_t* penalty, int dxLo,
                                                                    int dxHi, int dyLo, int dyHi, uint16_t* cost) {
    const bool masked = chromaLimit >= 1 && chromaLimit <= 0xFFFF;
    const bool everyOffset = dxLo == -7 && dxHi == 7 && dyLo == -7 && dyHi == 7;
    if (masked)
        return everyOffset
                   ? Avx512CostRows<true, true>(row, chroma, chromaLimit, penalty, dxLo, dxHi, dyLo, dyHi, cost)
                   : Avx512CostRows<true, false>(row, chroma, chromaLimit, penalty, dxLo, dxHi, dyLo, dyHi, cost);
    return everyOffset ? Avx512CostRows<false, true>(row, chroma, chromaLimit, penalty, dxLo, dxHi, dyLo, dyHi, cost)
                       : Avx512CostRows<false, false>(row, chroma, chromaLimit, penalty, dxLo, dxHi, dyLo, dyHi, cost);
}

// Avx2LowestOf over padded tables.
__attribute__((target("avx2,avx512f,avx512bw"))) int Avx512LowestOf(const uint16_t* cost, const uint16_t* mask,
                                                                    int& first) {
    __m512i v[8];
    __m512i m = _mm512_set1_epi16(-1);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        v[i] = _mm512_or_si512(_mm512_load_si512(cost + 32 * i), _mm512_load_si512(mask + 32 * i));
        m = _mm512_min_epu16(m, v[i]);
    }
    const int lowest = Avx512Least(m);
    const Layout& layout = Offsets();
    const __m512i value = _mm512_set1_epi16(int16_t(uint16_t(lowest)));
    __m512i f = _mm512_set1_epi16(-1);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) f = Avx512FoldFirst(f, layout.spiral + 32 * i, _mm512_cmpeq_epi16_mask(v[i], value));
    first = std::min(Avx512Least(f), kNone);
    return lowest;
}

// Avx2FirstBelowLimit over a padded table.
__attribute__((target("avx2,avx512f,avx512bw"))) int Avx512FirstBelowLimit(const uint16_t* cost, int limit) {
    const Layout& layout = Offsets();
    const __m512i top = _mm512_set1_epi16(int16_t(uint16_t(limit)));
    __m512i f = _mm512_set1_epi16(-1);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        f = Avx512FoldFirst(f, layout.spiral + 32 * i, _mm512_cmplt_epu16_mask(_mm512_load_si512(cost + 32 * i), top));
    return std::min(Avx512Least(f), kNone);
}
#pragma GCC diagnostic pop

// The lowest of (cost | mask) over every offset row, and the first spiral position holding it.
__attribute__((target("avx2"))) int Avx2LowestOf(const uint16_t* cost, const uint16_t* mask, int& first) {
    const Layout& layout = Offsets();
    __m256i keys = _mm256_set1_epi16(-1);
#pragma GCC unroll 15
    for (int d = 0; d < 15; ++d)
        keys = Avx2FoldKeys(keys, _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.spiral + d * 16)),
                            _mm256_or_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(cost + d * 16)),
                                            _mm256_load_si256(reinterpret_cast<const __m256i*>(mask + d * 16))));
    const Lowest l = Avx2LeastKey(keys);
    first = l.first;
    return l.cost;
}

// The first spiral position whose cost is below limit (1 to 65535), or kNone.
__attribute__((target("avx2"))) int Avx2FirstBelowLimit(const uint16_t* cost, int limit) {
    const Layout& layout = Offsets();
    const __m256i top = _mm256_set1_epi16(int16_t(uint16_t(limit - 1))), none = _mm256_set1_epi16(-1);
    __m256i f = none;
#pragma GCC unroll 15
    for (int d = 0; d < 15; ++d) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(cost + d * 16));
        const __m256i below = _mm256_cmpeq_epi16(_mm256_min_epu16(v, top), v);
        f = _mm256_min_epu16(f, _mm256_or_si256(
                                    _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.spiral + d * 16)),
                                    _mm256_xor_si256(below, none)));
    }
    const __m128i f2 = _mm_min_epu16(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1));
    return std::min(_mm_cvtsi128_si32(_mm_minpos_epu16(f2)) & 0xFFFF, kNone);
}
#endif

// The lowest spiral position whose cost is value.
int FirstAt(const uint16_t* cost, int value) {
    const Layout& layout = Offsets();
    int first = kNone;
#if defined(KBOR_X86)
    const __m128i v = _mm_set1_epi16(int16_t(uint16_t(value)));
    for (int r = 0; r < kRow; r += 8) {
        unsigned m = unsigned(_mm_movemask_epi8(
                         _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(cost + r)), v))) &
                     0x5555u;
        while (m) {
            const int at = r + __builtin_ctz(m) / 2;
            first = std::min(first, int(layout.spiral[at]));
            m &= m - 1;
        }
    }
#else
    for (int r = 0; r < kRow; ++r)
        if (cost[r] == value) first = std::min(first, int(layout.spiral[r]));
#endif
    return first;
}

// The first j in [from, to) with cost[j] < best, or to. cost holds at least to + 8 entries.
int FirstBelow(const uint16_t* cost, int from, int to, int best) {
    if (best > 65535) best = 65535;
#if defined(KBOR_X86)
    const __m128i b = _mm_set1_epi16(int16_t(uint16_t(best)));
    const __m128i zero = _mm_setzero_si128();
    for (int j = from; j < to; j += 8) {
        // cost < best exactly when best - cost, saturated at 0, is not 0.
        const __m128i d = _mm_subs_epu16(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost + j)));
        unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(d, zero))) ^ 0xFFFFu;
        if (to - j < 8) m &= (1u << (2 * (to - j))) - 1;
        if (m) return j + __builtin_ctz(m) / 2;
    }
    return to;
#else
    for (int j = from; j < to; ++j)
        if (cost[j] < best) return j;
    return to;
#endif
}

}  // namespace

KBOR_BlockSearch::KBOR_BlockSearch() : m_spiralX(kbor::Tables().spiralX), m_spiralY(kbor::Tables().spiralY) {
    Offsets();
    UseKernel(BestKernel());
}

KBOR_BlockSearch::Kernel KBOR_BlockSearch::BestKernel() {
#if defined(KBOR_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2"))
        return Kernel::Avx512;
    if (__builtin_cpu_supports("avx2")) return Kernel::Avx2;
    if (__builtin_cpu_supports("sse2")) return Kernel::Sse2;
#endif
    return Kernel::Plain;
}

bool KBOR_BlockSearch::UseKernel(Kernel kernel) {
    using kbor_search::PlainSums;
    switch (kernel) {
    case Kernel::Plain:
        m_k = {PlainChroma, PlainSums<Sums, Window>, TwoPlanes<Sums, Window, PlainSums<Sums, Window>>};
        break;
#if defined(KBOR_X86)
    case Kernel::Sse2:
        if (!__builtin_cpu_supports("sse2")) return false;
        m_k = {kbor_search::Sse2Chroma, kbor_search::Sse2Sums<Sums, Window>,
               TwoPlanes<Sums, Window, kbor_search::Sse2Sums<Sums, Window>>};
        break;
    case Kernel::Avx2:
        if (!__builtin_cpu_supports("avx2")) return false;
        m_k = {kbor_search::Sse2Chroma, kbor_search::Avx2Sums<Sums, Window, 1>, kbor_search::Avx2Sums<Sums, Window, 2>};
        break;
    case Kernel::Avx512:
        if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
            !__builtin_cpu_supports("avx2"))
            return false;
        m_k = {kbor_search::Sse2Chroma, kbor_search::Avx512Sums<Sums, Window, 1>,
               kbor_search::Avx512Sums<Sums, Window, 2>};
        break;
#endif
    default:
        return false;
    }
    m_kernel = kernel;
    m_lumaReady = m_chromaReady = false;
    return true;
}

void KBOR_BlockSearch::Begin(const KBOR_SearchFrame& frame, int x0, int y0) {
    m_frame = frame;
    m_stride = size_t(frame.width);
    m_planeSize = size_t(frame.width) * size_t(frame.height);
    m_x0 = x0;
    m_y0 = y0;
    m_lumaReady = m_chromaReady = false;
    if (m_penaltyFrom != frame.penalty || m_positionsFrom != frame.positions) {
        m_penaltyFrom = frame.penalty;
        m_positionsFrom = frame.positions;
        const Layout& layout = Offsets();
        std::fill(m_penalty, m_penalty + kRow, uint16_t(0xFFFF));
        for (int i = 0; i < std::min(frame.positions, 225); ++i)
            m_penalty[layout.raster[i]] = uint16_t(frame.penalty[i]);
    }
}

namespace {

// rows x width samples at (x, y) of a plane into a buffer of stride width; samples beyond the
// plane become 0.
template <int width, int rows>
inline void CopyArea(const uint8_t* plane, int w, int h, int x, int y, uint8_t* to) {
    constexpr int stride = width;
    if (x >= 0 && y >= 0 && x + width <= w && y + rows <= h) {
        const uint8_t* from = plane + size_t(y) * size_t(w) + size_t(x);
#pragma GCC unroll 32
        for (int r = 0; r < rows; ++r) std::memcpy(to + r * stride, from + size_t(r) * size_t(w), size_t(width));
        return;
    }
    const int from = std::max(0, -x), until = std::min(width, w - x);
    const bool whole = from == 0 && until == width;  // above or below the picture only: fixed-size moves
    for (int r = 0; r < rows; ++r) {
        uint8_t* row = to + r * stride;
        const bool inside = y + r >= 0 && y + r < h;
        if (whole && inside) {
            std::memcpy(row, plane + size_t(y + r) * size_t(w) + size_t(x), size_t(width));
            continue;
        }
        std::memset(row, 0, size_t(width));
        if (!inside || from >= until) continue;
        const uint8_t* src = plane + size_t(y + r) * size_t(w) + size_t(x + from);
        const int n = until - from;
        if (n >= 16 && n <= 32) {
            // Two fixed 16-byte moves that overlap in the middle rather than a call.
            std::memcpy(row + from, src, 16);
            std::memcpy(row + until - 16, src + n - 16, 16);
        } else {
            std::memcpy(row + from, src, size_t(n));
        }
    }
}

}  // namespace

void KBOR_BlockSearch::ComputeLuma() {
    const int w = m_frame.width, h = m_frame.height;
    // The picture being coded comes cold from memory, 16 bytes a row per region: once per
    // cache line across, the rows of the regions after these are asked for ahead.
    if ((m_x0 & 63) == 0 && m_x0 + 64 < w)
        for (int plane = 0; plane < 3; ++plane)
            for (int r = 0; r < 16 && m_y0 + r < h; ++r)
                __builtin_prefetch(m_frame.current + size_t(plane) * m_planeSize + size_t(m_y0 + r) * m_stride +
                                   size_t(m_x0 + 64));
    CopyArea<16, 16>(m_frame.current, w, h, m_x0, m_y0, m_block[0]);
    m_chromaBlockReady = false;
    // The reference is read where it lies when the window is inside the picture. Elsewhere it
    // is copied: samples beyond the picture belong to no searched block, and an offset that
    // would read them is never a position.
    const int left = m_x0 - 7, top = m_y0 - 7;
    if (left >= 0 && top >= 0 && left + kWindowStride <= w && top + kWindowRows <= h) {
        m_windowAt = {m_frame.reference + size_t(top) * m_stride + size_t(left), m_stride, m_planeSize};
    } else {
        for (int plane = 0; plane < 3; ++plane)
            CopyArea<kWindowStride, kWindowRows>(m_frame.reference + size_t(plane) * m_planeSize, w, h, left, top,
                                                 m_window[plane]);
        m_windowAt = {m_window[0], kWindowStride, sizeof m_window[0]};
    }
    m_k.sums(m_block[0], m_windowAt, m_luma);
    m_lumaReady = true;
}

// The region's U and V samples: only the searches that check chroma read them.
void KBOR_BlockSearch::ChromaBlock() {
    for (int plane = 1; plane < 3; ++plane)
        CopyArea<16, 16>(m_frame.current + size_t(plane) * m_planeSize, m_frame.width, m_frame.height, m_x0, m_y0,
                         m_block[plane]);
    m_chromaBlockReady = true;
}

void KBOR_BlockSearch::ComputeChroma() {
    if (!m_chromaBlockReady) ChromaBlock();
    const Window& w = m_windowAt;
    m_k.twoPlanes(m_block[1], Window{w.at + w.planeStep, w.stride, w.planeStep}, m_chroma);
    m_chromaReady = true;
}

int KBOR_BlockSearch::LowestCost(const uint16_t* row, const uint16_t* chroma, int chromaLimit, int dxLo, int dxHi,
                                 int dyLo, int dyHi, int& first) {
    first = -1;
#if defined(KBOR_X86)
    if (m_kernel == Kernel::Avx512) {
        const Lowest l = Avx512Costs(row, chroma, chromaLimit, m_penalty, dxLo, dxHi, dyLo, dyHi, m_cost);
        first = l.first;
        return l.cost;
    }
    if (m_kernel == Kernel::Avx2) {
        const Lowest l = Avx2Costs(row, chroma, chromaLimit, m_penalty, dxLo, dxHi, dyLo, dyHi, m_cost);
        first = l.first;
        return l.cost;
    }
#endif
    return Costs(row, chroma, chromaLimit, m_penalty, dxLo, dxHi, dyLo, dyHi, m_cost);
}

int KBOR_BlockSearch::FirstAtLowest(int lowest, int first) const {
    return first >= 0 ? first : FirstAt(m_cost, lowest);
}

int KBOR_BlockSearch::ChromaOf(int i, int x, int y, int side) {
    if (!m_chromaBlockReady) ChromaBlock();
    const size_t refAt = size_t(y + m_spiralY[i]) * m_stride + size_t(x + m_spiralX[i]);
    return m_k.chroma(m_block[1] + (y - m_y0) * 16 + (x - m_x0), m_frame.reference + refAt, m_stride, m_planeSize,
                      side);
}

// The plain search's order of positions, with its rules applied to luma costs known ahead: a
// position is taken when its cost is below the best so far (and its chroma below the limit),
// and the search stops after a position from 16 on once the best is below the stop limit.
// Positions that cannot improve the best are skipped a vector at a time.
KBOR_BlockSearch::Result KBOR_BlockSearch::SpiralOrder(int x, int y, int side, bool chromaChecked, int lumaLimit,
                                                       int chromaLimit, int stopLimit) {
    const Layout& layout = Offsets();
    const int n = std::min(m_frame.positions, 225);
    for (int i = 0; i < n; ++i) m_spiralCost[i] = m_cost[layout.raster[i]];
    std::fill(m_spiralCost + n, m_spiralCost + kRow, uint16_t(0xFFFF));
    Result best{lumaLimit + 1, 0, 0};
    int i = 0;
    for (;;) {
        const int j = FirstBelow(m_spiralCost, i, n, best.cost);
        if (best.cost < stopLimit && std::max(i, 16) < j) break;  // stopped at a position before j
        if (j >= n) break;
        if (chromaChecked || ChromaOf(j, x, y, side) < chromaLimit) best = Taken(m_spiralCost[j], j);
        if (j >= 16 && best.cost < stopLimit) break;
        i = j + 1;
    }
    return best;
}

KBOR_BlockSearch::Result KBOR_BlockSearch::Search(int x, int y, int side, int lumaLimit, int chromaLimit,
                                                  int stopLimit) {
    const Result none{lumaLimit + 1, 0, 0};
    // The offsets that keep the block inside the picture form a rectangle.
    const int dxLo = std::max(-7, -x), dxHi = std::min(7, m_frame.width - side - x);
    const int dyLo = std::max(-7, -y), dyHi = std::min(7, m_frame.height - side - y);
    if (dxLo > dxHi || dyLo > dyHi || chromaLimit <= 0) return none;  // no chroma sum is below a limit of 0
    if (!m_lumaReady) ComputeLuma();
    const int q = side == 16 ? 0 : (y - m_y0 >= 8 ? 2 : 0) + (x - m_x0 >= 8 ? 1 : 0);
    const int k = side == 4 ? ((y - m_y0) & 4 ? 2 : 0) + ((x - m_x0) & 4 ? 1 : 0) : 0;
    const Sums& luma = m_luma;
    const Sums& chroma = m_chroma;
    const uint16_t* row = side == 16 ? luma.total : side == 8 ? luma.quads[q] : luma.blocks[kRaster[q][k]];
    const uint16_t* chromaRow = side == 16 ? chroma.total : side == 8 ? chroma.quads[q] : chroma.blocks[kRaster[q][k]];
    // With a limit beyond what the tables hold (the totals stop at 65535), chroma is summed as
    // the plain search goes.
    const bool checked = chromaLimit <= 0xFFFF;
    if (checked && !m_chromaReady) {
        // Most searches end at the cheapest position by luma alone: when its chroma passes and
        // the early stop cannot act, it is the result, and the region's chroma tables wait.
        int first;
        const int lowest = LowestCost(row, nullptr, 0, dxLo, dxHi, dyLo, dyHi, first);
        if (lowest == 0xFFFF || lowest > lumaLimit) return none;  // no cost that passes chroma is lower
        if (lowest >= stopLimit && lumaLimit + 1 >= stopLimit) {
            const int i = FirstAtLowest(lowest, first);
            if (ChromaOf(i, x, y, side) < chromaLimit) return Taken(lowest, i);
        }
        ComputeChroma();
    }
    int firstAtLowest;
    const int lowest = LowestCost(row, chromaRow, chromaLimit, dxLo, dxHi, dyLo, dyHi, firstAtLowest);
    // The early stop can only act when a cost that passes, or the starting best, is below its
    // limit; otherwise the plain search ends with the cheapest position whose chroma passes.
    if (!checked || lowest < stopLimit || lumaLimit + 1 < stopLimit) {
#if defined(KBOR_X86)
        // With the costs that pass chroma known, the early stop is where the best first drops
        // below the stop limit: at position 16 when the best of the first 17 (or the starting
        // best) already is, else at the first later position below it, which is then the best.
        if (m_kernel >= Kernel::Avx2 && checked && stopLimit <= 0xFFFF && lumaLimit < 0xFFFF) {
            const Layout& layout = Offsets();
            const bool widest = m_kernel == Kernel::Avx512;
            int first = kNone;
            const int early =
                widest ? Avx512LowestOf(m_cost, layout.later, first) : Avx2LowestOf(m_cost, layout.later, first);
            if (std::min(early, lumaLimit + 1) < stopLimit) {
                if (early == 0xFFFF || early > lumaLimit) return none;
                return Taken(early, first);
            }
            const int stop = widest ? Avx512FirstBelowLimit(m_cost, stopLimit) : Avx2FirstBelowLimit(m_cost, stopLimit);
            if (stop != kNone) return Taken(m_cost[layout.raster[stop]], stop);
        }
#endif
        return SpiralOrder(x, y, side, checked, lumaLimit, chromaLimit, stopLimit);
    }
    if (lowest == 0xFFFF || lowest > lumaLimit) return none;
    return Taken(lowest, FirstAtLowest(lowest, firstAtLowest));
}

KBOR_BlockSearch::Result KBOR_BlockSearch::Reference(const KBOR_SearchFrame& frame, int x, int y, int side,
                                                     int lumaLimit, int chromaLimit, int stopLimit) {
    const kbor::CodeTables& ct = kbor::Tables();
    const size_t stride = size_t(frame.width);
    const size_t ps = stride * size_t(frame.height);
    const size_t at = size_t(y) * stride + size_t(x);
    Result best{lumaLimit + 1, 0, 0};
    for (int i = 0; i < frame.positions; ++i) {
        const int dx = ct.spiralX[i], dy = ct.spiralY[i];
        const int rx = x + dx, ry = y + dy;
        if (rx >= 0 && ry >= 0 && rx + side <= frame.width && ry + side <= frame.height) {
            const size_t refAt = size_t(ry) * stride + size_t(rx);
            const int cost =
                PlainSad(frame.current + at, frame.reference + refAt, stride, side, side) + frame.penalty[i];
            const int chroma =
                PlainSad(frame.current + ps + at, frame.reference + ps + refAt, stride, side, side) +
                PlainSad(frame.current + 2 * ps + at, frame.reference + 2 * ps + refAt, stride, side, side);
            if (cost < best.cost && chroma < chromaLimit) best = {cost, int16_t(dx), int16_t(dy)};
        }
        if (i >= 16 && best.cost < stopLimit) break;
    }
    return best;
}
