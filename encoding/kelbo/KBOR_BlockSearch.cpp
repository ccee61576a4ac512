#include "encoding/kelbo/KBOR_BlockSearch.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define KBOR_X86 1
#include <immintrin.h>
#endif

namespace {

// ---- plain C++ -------------------------------------------------------------------------------

int PlainSad(const uint8_t* a, const uint8_t* b, size_t stride, int w, int h)
{
    int sum = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            sum += std::abs(int(a[r * stride + c]) - int(b[r * stride + c]));
    return sum;
}

int PlainSums16(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t out[4])
{
    int total = 0;
    for (int b = 0; b < 4; ++b) {
        out[b] = uint16_t(PlainSad(cur + b * 4, ref + b * 4, stride, 4, 4));
        total += out[b];
    }
    return total;
}

void PlainSums8(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t out[4])
{
    for (int b = 0; b < 4; ++b) {
        const size_t at = size_t(b >> 1) * 4 * stride + size_t(b & 1) * 4;
        out[b] = uint16_t(PlainSad(cur + at, ref + at, stride, 4, 4));
    }
}

int PlainSad4(const uint8_t* cur, const uint8_t* ref, size_t stride) { return PlainSad(cur, ref, stride, 4, 4); }

void PlainSpiral8(const uint8_t* cur, const uint8_t* ref, size_t stride, int n, const uint8_t* valid, uint16_t* const out[4])
{
    const kbor::CodeTables& ct = kbor::Tables();
    for (int i = 0; i < n; ++i) {
        if (valid && !valid[i])
            continue;
        uint16_t v[4];
        PlainSums8(cur, ref + std::ptrdiff_t(ct.spiralY[i]) * std::ptrdiff_t(stride) + ct.spiralX[i], stride, v);
        for (int k = 0; k < 4; ++k)
            out[k][i] = v[k];
    }
}

void PlainSpiral16(const uint8_t* cur, const uint8_t* ref, size_t stride, int n, const uint8_t* valid, uint16_t* const out[16])
{
    for (int q = 0; q < 4; ++q) {
        const size_t at = size_t(q >> 1) * 8 * stride + size_t(q & 1) * 8;
        const int b = (q >> 1) * 8 + (q & 1) * 2;
        uint16_t* const o[4] = {out[b], out[b + 1], out[b + 4], out[b + 5]};
        PlainSpiral8(cur + at, ref + at, stride, n, valid, o);
    }
}

#if defined(KBOR_X86)
// ---- SSE2 ------------------------------------------------------------------------------------
// Rows r and r + 1 interleaved in 32-bit words put the four samples of one 4x4 column of both
// rows into one 64-bit lane, so psadbw sums two rows of two 4x4 blocks at once.

__attribute__((target("sse2"))) inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2"))) inline __m128i Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2"))) int Sse2Sums16(const uint8_t* c, const uint8_t* r, size_t stride, uint16_t out[4])
{
    const __m128i c0 = Load16(c), c1 = Load16(c + stride), c2 = Load16(c + 2 * stride), c3 = Load16(c + 3 * stride);
    const __m128i r0 = Load16(r), r1 = Load16(r + stride), r2 = Load16(r + 2 * stride), r3 = Load16(r + 3 * stride);
    const __m128i lo = _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(c0, c1), _mm_unpacklo_epi32(r0, r1)),
                                     _mm_sad_epu8(_mm_unpacklo_epi32(c2, c3), _mm_unpacklo_epi32(r2, r3)));
    const __m128i hi = _mm_add_epi64(_mm_sad_epu8(_mm_unpackhi_epi32(c0, c1), _mm_unpackhi_epi32(r0, r1)),
                                     _mm_sad_epu8(_mm_unpackhi_epi32(c2, c3), _mm_unpackhi_epi32(r2, r3)));
    out[0] = uint16_t(_mm_cvtsi128_si32(lo));
    out[1] = uint16_t(_mm_extract_epi16(lo, 4));
    out[2] = uint16_t(_mm_cvtsi128_si32(hi));
    out[3] = uint16_t(_mm_extract_epi16(hi, 4));
    return out[0] + out[1] + out[2] + out[3];
}

__attribute__((target("sse2"))) void Sse2Sums8(const uint8_t* cur, const uint8_t* ref, size_t stride,
                                               uint16_t out[4])
{
    for (int g = 0; g < 2; ++g) {
        const uint8_t* c = cur + size_t(g) * 4 * stride;
        const uint8_t* r = ref + size_t(g) * 4 * stride;
        const __m128i s = _mm_add_epi64(
            _mm_sad_epu8(_mm_unpacklo_epi32(Load8(c), Load8(c + stride)),
                         _mm_unpacklo_epi32(Load8(r), Load8(r + stride))),
            _mm_sad_epu8(_mm_unpacklo_epi32(Load8(c + 2 * stride), Load8(c + 3 * stride)),
                         _mm_unpacklo_epi32(Load8(r + 2 * stride), Load8(r + 3 * stride))));
        out[g * 2] = uint16_t(_mm_cvtsi128_si32(s));
        out[g * 2 + 1] = uint16_t(_mm_extract_epi16(s, 4));
    }
}

// The current block's rows stay in registers for all offsets.
__attribute__((target("sse2"))) void Sse2Spiral8(const uint8_t* c, const uint8_t* ref, size_t stride, int n, const uint8_t* valid,
                                                 uint16_t* const out[4])
{
    const kbor::CodeTables& ct = kbor::Tables();
    const __m128i c01 = _mm_unpacklo_epi32(Load8(c), Load8(c + stride));
    const __m128i c23 = _mm_unpacklo_epi32(Load8(c + 2 * stride), Load8(c + 3 * stride));
    const __m128i c45 = _mm_unpacklo_epi32(Load8(c + 4 * stride), Load8(c + 5 * stride));
    const __m128i c67 = _mm_unpacklo_epi32(Load8(c + 6 * stride), Load8(c + 7 * stride));
    uint16_t* const o0 = out[0];
    uint16_t* const o1 = out[1];
    uint16_t* const o2 = out[2];
    uint16_t* const o3 = out[3];
    for (int i = 0; i < n; ++i) {
        if (valid && !valid[i])
            continue;
        const uint8_t* r = ref + std::ptrdiff_t(ct.spiralY[i]) * std::ptrdiff_t(stride) + ct.spiralX[i];
        const __m128i top =
            _mm_add_epi64(_mm_sad_epu8(c01, _mm_unpacklo_epi32(Load8(r), Load8(r + stride))),
                          _mm_sad_epu8(c23, _mm_unpacklo_epi32(Load8(r + 2 * stride), Load8(r + 3 * stride))));
        const __m128i bottom =
            _mm_add_epi64(_mm_sad_epu8(c45, _mm_unpacklo_epi32(Load8(r + 4 * stride), Load8(r + 5 * stride))),
                          _mm_sad_epu8(c67, _mm_unpacklo_epi32(Load8(r + 6 * stride), Load8(r + 7 * stride))));
        o0[i] = uint16_t(_mm_cvtsi128_si32(top));
        o1[i] = uint16_t(_mm_extract_epi16(top, 4));
        o2[i] = uint16_t(_mm_cvtsi128_si32(bottom));
        o3[i] = uint16_t(_mm_extract_epi16(bottom, 4));
    }
}

__attribute__((target("sse2"))) void Sse2Spiral16(const uint8_t* c, const uint8_t* ref, size_t stride, int n, const uint8_t* valid,
                                                  uint16_t* const out[16])
{
    const kbor::CodeTables& ct = kbor::Tables();
    __m128i lo[8], hi[8];  // per pair of rows: columns 0-7 and 8-15 interleaved
    for (int p = 0; p < 8; ++p) {
        const __m128i a = Load16(c + size_t(2 * p) * stride), b = Load16(c + size_t(2 * p + 1) * stride);
        lo[p] = _mm_unpacklo_epi32(a, b);
        hi[p] = _mm_unpackhi_epi32(a, b);
    }
    for (int i = 0; i < n; ++i) {
        if (valid && !valid[i])
            continue;
        const uint8_t* r = ref + std::ptrdiff_t(ct.spiralY[i]) * std::ptrdiff_t(stride) + ct.spiralX[i];
        for (int g = 0; g < 4; ++g) {
            const uint8_t* rr = r + size_t(g) * 4 * stride;
            const __m128i r0 = Load16(rr), r1 = Load16(rr + stride), r2 = Load16(rr + 2 * stride),
                          r3 = Load16(rr + 3 * stride);
            const __m128i a = _mm_add_epi64(_mm_sad_epu8(lo[2 * g], _mm_unpacklo_epi32(r0, r1)),
                                            _mm_sad_epu8(lo[2 * g + 1], _mm_unpacklo_epi32(r2, r3)));
            const __m128i b = _mm_add_epi64(_mm_sad_epu8(hi[2 * g], _mm_unpackhi_epi32(r0, r1)),
                                            _mm_sad_epu8(hi[2 * g + 1], _mm_unpackhi_epi32(r2, r3)));
            out[g * 4][i] = uint16_t(_mm_cvtsi128_si32(a));
            out[g * 4 + 1][i] = uint16_t(_mm_extract_epi16(a, 4));
            out[g * 4 + 2][i] = uint16_t(_mm_cvtsi128_si32(b));
            out[g * 4 + 3][i] = uint16_t(_mm_extract_epi16(b, 4));
        }
    }
}

__attribute__((target("sse2"))) inline __m128i Load4x4(const uint8_t* p, size_t stride)
{
    uint32_t r[4];
    for (int i = 0; i < 4; ++i)
        std::memcpy(&r[i], p + i * stride, 4);
    return _mm_set_epi32(int(r[3]), int(r[2]), int(r[1]), int(r[0]));
}

__attribute__((target("sse2"))) int Sse2Sad4(const uint8_t* cur, const uint8_t* ref, size_t stride)
{
    const __m128i s = _mm_sad_epu8(Load4x4(cur, stride), Load4x4(ref, stride));
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}

// ---- AVX2 ------------------------------------------------------------------------------------
// The same interleave with rows r, r + 2 in one register and r + 1, r + 3 in the other: one
// psadbw covers four rows of two 4x4 blocks.

__attribute__((target("avx2"))) inline __m256i LoadTwo(const uint8_t* low, const uint8_t* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

__attribute__((target("avx2"))) inline __m128i AddLanes(__m256i v)
{
    return _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

__attribute__((target("avx2"))) int Avx2Sums16(const uint8_t* c, const uint8_t* r, size_t stride, uint16_t out[4])
{
    const __m256i c02 = LoadTwo(c, c + 2 * stride), c13 = LoadTwo(c + stride, c + 3 * stride);
    const __m256i r02 = LoadTwo(r, r + 2 * stride), r13 = LoadTwo(r + stride, r + 3 * stride);
    const __m128i lo = AddLanes(_mm256_sad_epu8(_mm256_unpacklo_epi32(c02, c13), _mm256_unpacklo_epi32(r02, r13)));
    const __m128i hi = AddLanes(_mm256_sad_epu8(_mm256_unpackhi_epi32(c02, c13), _mm256_unpackhi_epi32(r02, r13)));
    out[0] = uint16_t(_mm_cvtsi128_si32(lo));
    out[1] = uint16_t(_mm_extract_epi16(lo, 4));
    out[2] = uint16_t(_mm_cvtsi128_si32(hi));
    out[3] = uint16_t(_mm_extract_epi16(hi, 4));
    return out[0] + out[1] + out[2] + out[3];
}

// Two strips of four rows at once: rows r and r + 4 share a register.
__attribute__((target("avx2"))) void Avx2Spiral16(const uint8_t* c, const uint8_t* ref, size_t stride, int n, const uint8_t* valid,
                                                  uint16_t* const out[16])
{
    const kbor::CodeTables& ct = kbor::Tables();
    __m256i lo[4], hi[4];  // [half h: rows 8h + 2p, 8h + 2p + 1 | the same four rows lower]
    for (int h = 0; h < 2; ++h)
        for (int p = 0; p < 2; ++p) {
            const uint8_t* cc = c + size_t(8 * h + 2 * p) * stride;
            const __m256i a = LoadTwo(cc, cc + 4 * stride), b = LoadTwo(cc + stride, cc + 5 * stride);
            lo[2 * h + p] = _mm256_unpacklo_epi32(a, b);
            hi[2 * h + p] = _mm256_unpackhi_epi32(a, b);
        }
    for (int i = 0; i < n; ++i) {
        if (valid && !valid[i])
            continue;
        const uint8_t* r = ref + std::ptrdiff_t(ct.spiralY[i]) * std::ptrdiff_t(stride) + ct.spiralX[i];
        for (int h = 0; h < 2; ++h) {
            const uint8_t* rr = r + size_t(8 * h) * stride;
            const __m256i r0 = LoadTwo(rr, rr + 4 * stride), r1 = LoadTwo(rr + stride, rr + 5 * stride);
            const __m256i r2 = LoadTwo(rr + 2 * stride, rr + 6 * stride), r3 = LoadTwo(rr + 3 * stride, rr + 7 * stride);
            const __m256i a = _mm256_add_epi64(_mm256_sad_epu8(lo[2 * h], _mm256_unpacklo_epi32(r0, r1)),
                                               _mm256_sad_epu8(lo[2 * h + 1], _mm256_unpacklo_epi32(r2, r3)));
            const __m256i b = _mm256_add_epi64(_mm256_sad_epu8(hi[2 * h], _mm256_unpackhi_epi32(r0, r1)),
                                               _mm256_sad_epu8(hi[2 * h + 1], _mm256_unpackhi_epi32(r2, r3)));
            // 16-bit words 0, 4, 8, 12: blocks 0, 1 of the upper strip, then of the lower one.
            const int g = 2 * h;
            out[g * 4][i] = uint16_t(_mm256_extract_epi16(a, 0));
            out[g * 4 + 1][i] = uint16_t(_mm256_extract_epi16(a, 4));
            out[g * 4 + 4][i] = uint16_t(_mm256_extract_epi16(a, 8));
            out[g * 4 + 5][i] = uint16_t(_mm256_extract_epi16(a, 12));
            out[g * 4 + 2][i] = uint16_t(_mm256_extract_epi16(b, 0));
            out[g * 4 + 3][i] = uint16_t(_mm256_extract_epi16(b, 4));
            out[g * 4 + 6][i] = uint16_t(_mm256_extract_epi16(b, 8));
            out[g * 4 + 7][i] = uint16_t(_mm256_extract_epi16(b, 12));
        }
    }
}
#endif

constexpr int kRaster[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

// cost[i] = the sum of the n rows at i, plus the penalty, for i < count (a multiple of 8).
void AddRows(const uint16_t* const* rows, int n, const uint16_t* penalty, uint16_t* cost, int count)
{
#if defined(KBOR_X86)
    for (int i = 0; i < count; i += 8) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(penalty + i));
        for (int r = 0; r < n; ++r)
            v = _mm_add_epi16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(rows[r] + i)));
        _mm_store_si128(reinterpret_cast<__m128i*>(cost + i), v);
    }
#else
    for (int i = 0; i < count; ++i) {
        int v = penalty[i];
        for (int r = 0; r < n; ++r)
            v += rows[r][i];
        cost[i] = uint16_t(v);
    }
#endif
}

// The first j in [from, to) with cost[j] < best, or to. Costs stay below 65535; cost holds at
// least to + 8 entries.
int FirstBelow(const uint16_t* cost, int from, int to, int best)
{
    if (best > 65535)
        best = 65535;
#if defined(KBOR_X86)
    const __m128i b = _mm_set1_epi16(int16_t(uint16_t(best)));
    const __m128i zero = _mm_setzero_si128();
    for (int j = from; j < to; j += 8) {
        // cost < best exactly when best - cost, saturated at 0, is not 0.
        const __m128i d = _mm_subs_epu16(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost + j)));
        unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(d, zero))) ^ 0xFFFFu;
        if (to - j < 8)
            m &= (1u << (2 * (to - j))) - 1;
        if (m)
            return j + __builtin_ctz(m) / 2;
    }
    return to;
#else
    for (int j = from; j < to; ++j)
        if (cost[j] < best)
            return j;
    return to;
#endif
}

}  // namespace

KBOR_BlockSearch::KBOR_BlockSearch() : m_spiralX(kbor::Tables().spiralX), m_spiralY(kbor::Tables().spiralY)
{
    UseKernel(BestKernel());
}

KBOR_BlockSearch::Kernel KBOR_BlockSearch::BestKernel()
{
#if defined(KBOR_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return Kernel::Avx2;
    if (__builtin_cpu_supports("sse2"))
        return Kernel::Sse2;
#endif
    return Kernel::Plain;
}

bool KBOR_BlockSearch::UseKernel(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Plain:
        m_k = {PlainSums16, PlainSums8, PlainSad4, PlainSpiral8, PlainSpiral16};
        break;
#if defined(KBOR_X86)
    case Kernel::Sse2:
        if (!__builtin_cpu_supports("sse2"))
            return false;
        m_k = {Sse2Sums16, Sse2Sums8, Sse2Sad4, Sse2Spiral8, Sse2Spiral16};
        break;
    case Kernel::Avx2:
        if (!__builtin_cpu_supports("avx2"))
            return false;
        // 8x8 and 4x4 blocks are too narrow to gain from the wider registers.
        m_k = {Avx2Sums16, Sse2Sums8, Sse2Sad4, Sse2Spiral8, Avx2Spiral16};
        break;
#endif
    default:
        return false;
    }
    m_kernel = kernel;
    return true;
}

void KBOR_BlockSearch::Begin(const KBOR_SearchFrame& frame, int x0, int y0)
{
    m_frame = frame;
    m_stride = size_t(frame.width);
    m_planeSize = size_t(frame.width) * size_t(frame.height);
    m_x0 = x0;
    m_y0 = y0;
    m_inside = x0 >= 7 && y0 >= 7 && x0 + 23 <= frame.width && y0 + 23 <= frame.height;
    m_quadReady = 0;
    std::memset(m_mask, 0, sizeof m_mask);
    if (m_penaltyFrom != frame.penalty) {
        m_penaltyFrom = frame.penalty;
        for (int i = 0; i < 225; ++i)
            m_penalty[i] = uint16_t(frame.penalty[i]);
        for (int i = 225; i < kRow; ++i)
            m_penalty[i] = 0x7FFF;
    }
}

int KBOR_BlockSearch::Sum16(int plane, int i, int rx, int ry, int limit)
{
    uint16_t(&sums)[16][kRow] = m_sums[plane];
    uint8_t& mask = m_mask[plane][i];
    int total = 0;
    for (int g = 0; g < 4; ++g) {
        if (mask & (0x10 << g)) {
            total += sums[g * 4][i] + sums[g * 4 + 1][i] + sums[g * 4 + 2][i] + sums[g * 4 + 3][i];
        } else {
            mask = uint8_t(mask | (0x10 << g));
            const size_t at = size_t(m_y0 + g * 4) * m_stride + size_t(m_x0);
            const size_t refAt = size_t(ry + g * 4) * m_stride + size_t(rx);
            uint16_t out[4];
            if (plane == 0) {
                total += m_k.sums16(m_frame.current + at, m_frame.reference + refAt, m_stride, out);
            } else {
                uint16_t v[4];
                total += m_k.sums16(m_frame.current + m_planeSize + at, m_frame.reference + m_planeSize + refAt,
                                    m_stride, out) +
                         m_k.sums16(m_frame.current + 2 * m_planeSize + at,
                                    m_frame.reference + 2 * m_planeSize + refAt, m_stride, v);
                for (int b = 0; b < 4; ++b)
                    out[b] = uint16_t(out[b] + v[b]);
            }
            for (int b = 0; b < 4; ++b)
                sums[g * 4 + b][i] = out[b];
        }
        if (total >= limit)
            return total;
    }
    return total;
}

int KBOR_BlockSearch::Sum8(int plane, int i, int q, int rx, int ry)
{
    uint16_t(&sums)[16][kRow] = m_sums[plane];
    const int* idx = kRaster[q];
    if (!HasQuadrant(m_mask[plane][i], q)) {
        m_mask[plane][i] = uint8_t(m_mask[plane][i] | (1 << q));
        const size_t at = size_t(m_y0 + (q >> 1) * 8) * m_stride + size_t(m_x0 + (q & 1) * 8);
        const size_t refAt = size_t(ry) * m_stride + size_t(rx);
        uint16_t out[4];
        if (plane == 0) {
            m_k.sums8(m_frame.current + at, m_frame.reference + refAt, m_stride, out);
        } else {
            uint16_t v[4];
            m_k.sums8(m_frame.current + m_planeSize + at, m_frame.reference + m_planeSize + refAt, m_stride, out);
            m_k.sums8(m_frame.current + 2 * m_planeSize + at, m_frame.reference + 2 * m_planeSize + refAt, m_stride, v);
            for (int k = 0; k < 4; ++k)
                out[k] = uint16_t(out[k] + v[k]);
        }
        for (int k = 0; k < 4; ++k)
            sums[idx[k]][i] = out[k];
    }
    return sums[idx[0]][i] + sums[idx[1]][i] + sums[idx[2]][i] + sums[idx[3]][i];
}

int KBOR_BlockSearch::Sum4(int plane, int i, int q, int k, int x, int y, int rx, int ry)
{
    const int qrx = rx - (k & 1) * 4, qry = ry - (k >> 1) * 4;
    if (qrx >= 0 && qry >= 0 && qrx + 8 <= m_frame.width && qry + 8 <= m_frame.height) {
        Sum8(plane, i, q, qrx, qry);
        return m_sums[plane][kRaster[q][k]][i];
    }
    // The block's quadrant would reach outside the picture at this offset: the block alone.
    const size_t at = size_t(y) * m_stride + size_t(x);
    const size_t refAt = size_t(ry) * m_stride + size_t(rx);
    if (plane == 0)
        return m_k.sad4(m_frame.current + at, m_frame.reference + refAt, m_stride);
    return m_k.sad4(m_frame.current + m_planeSize + at, m_frame.reference + m_planeSize + refAt, m_stride) +
           m_k.sad4(m_frame.current + 2 * m_planeSize + at, m_frame.reference + 2 * m_planeSize + refAt, m_stride);
}

bool KBOR_BlockSearch::Valid(int x, int y, int side, int i) const
{
    const int rx = x + m_spiralX[i], ry = y + m_spiralY[i];
    return rx >= 0 && ry >= 0 && rx + side <= m_frame.width && ry + side <= m_frame.height;
}

// The plain search's order of positions, with its rules applied to luma costs known ahead: a
// position is taken when its cost is below the best so far (and its chroma below the limit),
// and the search stops after a position from 16 on once the best is below the stop limit.
// Positions that cannot improve the best are skipped a vector at a time; chroma is computed
// only for the positions that would improve it.
KBOR_BlockSearch::Result KBOR_BlockSearch::Search(int x, int y, int side, int lumaLimit, int chromaLimit,
                                                  int stopLimit)
{
    const kbor::CodeTables& ct = kbor::Tables();
    const int n = m_frame.positions;
    const int q = side == 16 ? 0 : (y - m_y0 >= 8 ? 2 : 0) + (x - m_x0 >= 8 ? 1 : 0);
    const int k = side == 4 ? ((y - m_y0) & 4 ? 2 : 0) + ((x - m_x0) & 4 ? 1 : 0) : 0;
    const int qx = m_x0 + (q & 1) * 8, qy = m_y0 + (q >> 1) * 8;
    const int* idx = kRaster[q];
    uint8_t valid[225];
    if (side == 16 && m_quadReady != 0xF) {
        if (!m_inside)
            for (int i = 0; i < n; ++i)
                valid[i] = Valid(m_x0, m_y0, 16, i);
        const size_t at = size_t(m_y0) * m_stride + size_t(m_x0);
        uint16_t* out[16];
        for (int b = 0; b < 16; ++b)
            out[b] = m_sums[0][b];
        m_k.spiral16(m_frame.current + at, m_frame.reference + at, m_stride, n, m_inside ? nullptr : valid, out);
        for (int i = 0; i < n; ++i)
            if (m_inside || valid[i])
                m_mask[0][i] = 0xFF;
        // At the picture's edges a quadrant fits at offsets where the whole block does not.
        m_quadReady = m_inside ? 0xF : 0;
    }
    if (!(m_quadReady & (1 << q))) {
        if (!m_inside)
            for (int i = 0; i < n; ++i)
                valid[i] = Valid(qx, qy, 8, i);
        const size_t at = size_t(qy) * m_stride + size_t(qx);
        uint16_t* const out[4] = {m_sums[0][idx[0]], m_sums[0][idx[1]], m_sums[0][idx[2]], m_sums[0][idx[3]]};
        m_k.spiral8(m_frame.current + at, m_frame.reference + at, m_stride, n, m_inside ? nullptr : valid, out);
        for (int i = 0; i < n; ++i)
            if (m_inside || valid[i])
                m_mask[0][i] = uint8_t(m_mask[0][i] | (1 << q));
        m_quadReady = uint8_t(m_quadReady | (1 << q));
    }
    const uint16_t* rows[16];
    int count;
    if (side == 16) {
        for (int b = 0; b < 16; ++b)
            rows[b] = m_sums[0][b];
        count = 16;
    } else if (side == 8) {
        for (int r = 0; r < 4; ++r)
            rows[r] = m_sums[0][idx[r]];
        count = 4;
    } else {
        rows[0] = m_sums[0][idx[k]];
        count = 1;
    }
    AddRows(rows, count, m_penalty, m_cost, (n + 7) & ~7);
    if (!m_inside) {
        // Positions outside the picture are never taken; a 4x4 block may fit where its 8x8
        // quadrant does not, and then has a sum of its own.
        const int bx = side == 4 ? qx : x, by = side == 4 ? qy : y, bs = side == 4 ? 8 : side;
        for (int i = 0; i < n; ++i) {
            if (Valid(bx, by, bs, i))
                continue;
            if (side == 4 && Valid(x, y, 4, i)) {
                const size_t at = size_t(y) * m_stride + size_t(x);
                const size_t refAt = size_t(y + ct.spiralY[i]) * m_stride + size_t(x + ct.spiralX[i]);
                m_cost[i] = uint16_t(m_k.sad4(m_frame.current + at, m_frame.reference + refAt, m_stride) + m_penalty[i]);
            } else {
                m_cost[i] = 0xFFFF;
            }
        }
    }

    Result best{lumaLimit + 1, 0, 0};
    int i = 0;
    for (;;) {
        const int j = FirstBelow(m_cost, i, n, best.cost);
        if (best.cost < stopLimit && std::max(i, 16) < j)
            break;  // stopped at a position before j
        if (j >= n)
            break;
        const int dx = ct.spiralX[j], dy = ct.spiralY[j];
        const int chroma = side == 16  ? Sum16(1, j, x + dx, y + dy, 1 << 30)
                           : side == 8 ? Sum8(1, j, q, qx + dx, qy + dy)
                                       : Sum4(1, j, q, k, x, y, x + dx, y + dy);
        if (chroma < chromaLimit)
            best = {m_cost[j], dx, dy};
        if (j >= 16 && best.cost < stopLimit)
            break;
        i = j + 1;
    }
    return best;
}

KBOR_BlockSearch::Result KBOR_BlockSearch::Reference(const KBOR_SearchFrame& frame, int x, int y, int side,
                                                     int lumaLimit, int chromaLimit, int stopLimit)
{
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
            const int cost = PlainSad(frame.current + at, frame.reference + refAt, stride, side, side) +
                             frame.penalty[i];
            const int chroma = PlainSad(frame.current + ps + at, frame.reference + ps + refAt, stride, side, side) +
                               PlainSad(frame.current + 2 * ps + at, frame.reference + 2 * ps + refAt, stride, side,
                                        side);
            if (cost < best.cost && chroma < chromaLimit)
                best = {cost, dx, dy};
        }
        if (i >= 16 && best.cost < stopLimit)
            break;
    }
    return best;
}
