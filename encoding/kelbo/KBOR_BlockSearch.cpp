#include "encoding/kelbo/KBOR_BlockSearch.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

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

int PlainSums16(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t out[16])
{
    int total = 0;
    for (int b = 0; b < 16; ++b) {
        const size_t at = size_t(b >> 2) * 4 * stride + size_t(b & 3) * 4;
        out[b] = uint16_t(PlainSad(cur + at, ref + at, stride, 4, 4));
        total += out[b];
    }
    return total;
}

void PlainSums8(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t* out)
{
    for (int b = 0; b < 4; ++b) {
        const size_t at = size_t(b >> 1) * 4 * stride + size_t(b & 1) * 4;
        out[(b >> 1) * 4 + (b & 1)] = uint16_t(PlainSad(cur + at, ref + at, stride, 4, 4));
    }
}

int PlainSad4(const uint8_t* cur, const uint8_t* ref, size_t stride) { return PlainSad(cur, ref, stride, 4, 4); }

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

__attribute__((target("sse2"))) int Sse2Sums16(const uint8_t* cur, const uint8_t* ref, size_t stride,
                                               uint16_t out[16])
{
    __m128i packed[4];
    __m128i total = _mm_setzero_si128();
    for (int g = 0; g < 4; ++g) {
        const uint8_t* c = cur + size_t(g) * 4 * stride;
        const uint8_t* r = ref + size_t(g) * 4 * stride;
        const __m128i c0 = Load16(c), c1 = Load16(c + stride), c2 = Load16(c + 2 * stride),
                      c3 = Load16(c + 3 * stride);
        const __m128i r0 = Load16(r), r1 = Load16(r + stride), r2 = Load16(r + 2 * stride),
                      r3 = Load16(r + 3 * stride);
        const __m128i lo = _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(c0, c1), _mm_unpacklo_epi32(r0, r1)),
                                         _mm_sad_epu8(_mm_unpacklo_epi32(c2, c3), _mm_unpacklo_epi32(r2, r3)));
        const __m128i hi = _mm_add_epi64(_mm_sad_epu8(_mm_unpackhi_epi32(c0, c1), _mm_unpackhi_epi32(r0, r1)),
                                         _mm_sad_epu8(_mm_unpackhi_epi32(c2, c3), _mm_unpackhi_epi32(r2, r3)));
        total = _mm_add_epi64(total, _mm_add_epi64(lo, hi));
        packed[g] = _mm_packs_epi32(lo, hi);  // 16-bit: b0 0 b1 0 b2 0 b3 0
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(packed[0], packed[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packs_epi32(packed[2], packed[3]));
    return _mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total));
}

__attribute__((target("sse2"))) void Sse2Sums8(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t* out)
{
    for (int g = 0; g < 2; ++g) {
        const uint8_t* c = cur + size_t(g) * 4 * stride;
        const uint8_t* r = ref + size_t(g) * 4 * stride;
        const __m128i s = _mm_add_epi64(
            _mm_sad_epu8(_mm_unpacklo_epi32(Load8(c), Load8(c + stride)),
                         _mm_unpacklo_epi32(Load8(r), Load8(r + stride))),
            _mm_sad_epu8(_mm_unpacklo_epi32(Load8(c + 2 * stride), Load8(c + 3 * stride)),
                         _mm_unpacklo_epi32(Load8(r + 2 * stride), Load8(r + 3 * stride))));
        out[g * 4] = uint16_t(_mm_cvtsi128_si32(s));
        out[g * 4 + 1] = uint16_t(_mm_extract_epi16(s, 4));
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

__attribute__((target("avx2"))) int Avx2Sums16(const uint8_t* cur, const uint8_t* ref, size_t stride,
                                               uint16_t out[16])
{
    __m128i packed[4];
    __m128i total = _mm_setzero_si128();
    for (int g = 0; g < 4; ++g) {
        const uint8_t* c = cur + size_t(g) * 4 * stride;
        const uint8_t* r = ref + size_t(g) * 4 * stride;
        const __m256i c02 = LoadTwo(c, c + 2 * stride), c13 = LoadTwo(c + stride, c + 3 * stride);
        const __m256i r02 = LoadTwo(r, r + 2 * stride), r13 = LoadTwo(r + stride, r + 3 * stride);
        const __m128i lo =
            AddLanes(_mm256_sad_epu8(_mm256_unpacklo_epi32(c02, c13), _mm256_unpacklo_epi32(r02, r13)));
        const __m128i hi =
            AddLanes(_mm256_sad_epu8(_mm256_unpackhi_epi32(c02, c13), _mm256_unpackhi_epi32(r02, r13)));
        total = _mm_add_epi64(total, _mm_add_epi64(lo, hi));
        packed[g] = _mm_packs_epi32(lo, hi);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(packed[0], packed[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packs_epi32(packed[2], packed[3]));
    return _mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total));
}
#endif

constexpr int kRaster[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

}  // namespace

KBOR_BlockSearch::KBOR_BlockSearch()
{
    kbor::Tables();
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
        m_k = {PlainSums16, PlainSums8, PlainSad4};
        break;
#if defined(KBOR_X86)
    case Kernel::Sse2:
        if (!__builtin_cpu_supports("sse2"))
            return false;
        m_k = {Sse2Sums16, Sse2Sums8, Sse2Sad4};
        break;
    case Kernel::Avx2:
        if (!__builtin_cpu_supports("avx2"))
            return false;
        // 8x8 and 4x4 blocks are too narrow to gain from the wider registers.
        m_k = {Avx2Sums16, Sse2Sums8, Sse2Sad4};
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
    std::memset(m_mask, 0, sizeof m_mask);
}

int KBOR_BlockSearch::Sum16(int plane, int i, int rx, int ry)
{
    uint16_t* out = m_sums[plane][i];
    const size_t at = size_t(m_y0) * m_stride + size_t(m_x0);
    const size_t refAt = size_t(ry) * m_stride + size_t(rx);
    m_mask[plane][i] = 0xF;
    if (plane == 0)
        return m_k.sums16(m_frame.current + at, m_frame.reference + refAt, m_stride, out);
    uint16_t v[16];
    const int u = m_k.sums16(m_frame.current + m_planeSize + at, m_frame.reference + m_planeSize + refAt, m_stride, out);
    const int vv = m_k.sums16(m_frame.current + 2 * m_planeSize + at, m_frame.reference + 2 * m_planeSize + refAt,
                              m_stride, v);
    for (int b = 0; b < 16; ++b)
        out[b] = uint16_t(out[b] + v[b]);
    return u + vv;
}

int KBOR_BlockSearch::Sum8(int plane, int i, int q, int rx, int ry)
{
    uint16_t* out = m_sums[plane][i];
    const int* idx = kRaster[q];
    if (!(m_mask[plane][i] & (1 << q))) {
        m_mask[plane][i] = uint8_t(m_mask[plane][i] | (1 << q));
        const size_t at = size_t(m_y0 + (q >> 1) * 8) * m_stride + size_t(m_x0 + (q & 1) * 8);
        const size_t refAt = size_t(ry) * m_stride + size_t(rx);
        if (plane == 0) {
            m_k.sums8(m_frame.current + at, m_frame.reference + refAt, m_stride, out + idx[0]);
        } else {
            uint16_t v[6];
            m_k.sums8(m_frame.current + m_planeSize + at, m_frame.reference + m_planeSize + refAt, m_stride,
                      out + idx[0]);
            m_k.sums8(m_frame.current + 2 * m_planeSize + at, m_frame.reference + 2 * m_planeSize + refAt, m_stride, v);
            out[idx[0]] = uint16_t(out[idx[0]] + v[0]);
            out[idx[1]] = uint16_t(out[idx[1]] + v[1]);
            out[idx[2]] = uint16_t(out[idx[2]] + v[4]);
            out[idx[3]] = uint16_t(out[idx[3]] + v[5]);
        }
    }
    return out[idx[0]] + out[idx[1]] + out[idx[2]] + out[idx[3]];
}

int KBOR_BlockSearch::Sum4(int plane, int i, int q, int k, int x, int y, int rx, int ry)
{
    const int qrx = rx - (k & 1) * 4, qry = ry - (k >> 1) * 4;
    if (qrx >= 0 && qry >= 0 && qrx + 8 <= m_frame.width && qry + 8 <= m_frame.height) {
        Sum8(plane, i, q, qrx, qry);
        return m_sums[plane][i][kRaster[q][k]];
    }
    // The block's quadrant would reach outside the picture at this offset: the block alone.
    const size_t at = size_t(y) * m_stride + size_t(x);
    const size_t refAt = size_t(ry) * m_stride + size_t(rx);
    if (plane == 0)
        return m_k.sad4(m_frame.current + at, m_frame.reference + refAt, m_stride);
    return m_k.sad4(m_frame.current + m_planeSize + at, m_frame.reference + m_planeSize + refAt, m_stride) +
           m_k.sad4(m_frame.current + 2 * m_planeSize + at, m_frame.reference + 2 * m_planeSize + refAt, m_stride);
}

KBOR_BlockSearch::Result KBOR_BlockSearch::Search(int x, int y, int side, int lumaLimit, int chromaLimit,
                                                  int stopLimit)
{
    const kbor::CodeTables& ct = kbor::Tables();
    const int w = m_frame.width, h = m_frame.height;
    const int q = (y - m_y0 >= 8 ? 2 : 0) + (x - m_x0 >= 8 ? 1 : 0);
    const int k = ((y - m_y0) & 4 ? 2 : 0) + ((x - m_x0) & 4 ? 1 : 0);
    Result best{lumaLimit + 1, 0, 0};
    for (int i = 0; i < m_frame.positions; ++i) {
        const int dx = ct.spiralX[i], dy = ct.spiralY[i];
        const int rx = x + dx, ry = y + dy;
        if (rx >= 0 && ry >= 0 && rx + side <= w && ry + side <= h) {
            const int penalty = m_frame.penalty[i];
            const int limit = best.cost - penalty;  // a candidate needs a luma sum below this
            if (limit <= 0)
                break;  // the penalty only grows: no later position can be taken
            const int sad = side == 16 ? Sum16(0, i, rx, ry)
                            : side == 8 ? Sum8(0, i, q, rx, ry)
                                        : Sum4(0, i, q, k, x, y, rx, ry);
            if (sad < limit) {
                const int chroma = side == 16 ? Sum16(1, i, rx, ry)
                                   : side == 8 ? Sum8(1, i, q, rx, ry)
                                               : Sum4(1, i, q, k, x, y, rx, ry);
                if (chroma < chromaLimit)
                    best = {sad + penalty, dx, dy};
            }
        }
        if (i >= 16 && best.cost < stopLimit)
            break;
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
