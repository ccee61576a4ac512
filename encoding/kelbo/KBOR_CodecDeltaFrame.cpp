#include "encoding/kelbo/KBOR_Codec.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using kbor::Clamp3;
using kbor::Code;
using kbor::CodeTables;
using kbor::Tables;

namespace {

// Sum of absolute differences of one row of n samples.
inline int RowSad(const uint8_t* a, const uint8_t* b, int n)
{
    int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum;
}

#if defined(__SSE2__)
inline __m128i Load4x4(const uint8_t* p, size_t stride)
{
    uint32_t r[4];
    for (int i = 0; i < 4; ++i)
        std::memcpy(&r[i], p + i * stride, 4);
    return _mm_set_epi32(int(r[3]), int(r[2]), int(r[1]), int(r[0]));
}

inline __m128i Load2x8(const uint8_t* p, size_t stride)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
}

inline int Total(__m128i s) { return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4); }
#endif

// Sum of absolute differences of a side x side block. The sum may stop early once it reaches
// limit; then the result is at least limit.
template <int side>
inline __attribute__((always_inline)) int BlockSad(const uint8_t* a, const uint8_t* b, size_t stride, int limit)
{
#if defined(__SSE2__)
    if constexpr (side == 16) {
        __m128i acc = _mm_setzero_si128();
        for (int r = 0; r < 16; r += 4) {
            for (int k = r; k < r + 4; ++k)
                acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k * stride)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k * stride))));
            const int sum = Total(acc);
            if (sum >= limit)
                return sum;
        }
        return Total(acc);
    }
    if constexpr (side == 8) {
        __m128i acc = _mm_setzero_si128();
        for (int r = 0; r < 8; r += 2)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(Load2x8(a + r * stride, stride), Load2x8(b + r * stride, stride)));
        return Total(acc);
    }
    if constexpr (side == 4)
        return Total(_mm_sad_epu8(Load4x4(a, stride), Load4x4(b, stride)));
#endif
    int sum = 0;
    for (int r = 0; r < side && sum < limit; ++r)
        sum += RowSad(a + r * stride, b + r * stride, side);
    return sum;
}

}  // namespace

// ---- delta frames ----------------------------------------------------------------------------

KBOR_Codec::SearchResult KBOR_Codec::Search(int x, int y, int side, int lumaLimit, int chromaLimit,
                                            int stopLimit) const
{
    switch (side) {
    case 16:
        return SearchSide<16>(x, y, lumaLimit, chromaLimit, stopLimit);
    case 8:
        return SearchSide<8>(x, y, lumaLimit, chromaLimit, stopLimit);
    default:
        return SearchSide<4>(x, y, lumaLimit, chromaLimit, stopLimit);
    }
}

template <int side>
KBOR_Codec::SearchResult KBOR_Codec::SearchSide(int x, int y, int lumaLimit, int chromaLimit, int stopLimit) const
{
    const CodeTables& ct = Tables();
    const size_t ps = size_t(PlaneSize());
    const size_t stride = size_t(m_width);
    const uint8_t* ref = m_reference->planes;
    const size_t at = size_t(y) * stride + x;
    SearchResult best{lumaLimit + 1, 0, 0};
    for (int i = 0; i < m_searchPositions; ++i) {
        const int dx = ct.spiralX[i], dy = ct.spiralY[i];
        const int rx = x + dx, ry = y + dy;
        if (rx >= 0 && ry >= 0 && rx + side <= m_width && ry + side <= m_height) {
            const int penalty = m_penalty[i];
            const int limit = best.cost - penalty;  // a candidate needs a luma sum below this
            if (limit <= 0)
                break;  // the penalty only grows: no later position can be taken
            const size_t refAt = size_t(ry) * stride + rx;
            const int sad = BlockSad<side>(m_src + at, ref + refAt, stride, limit);
            if (sad < limit) {
                const int chroma = BlockSad<side>(m_src + ps + at, ref + ps + refAt, stride, 1 << 30) +
                                   BlockSad<side>(m_src + 2 * ps + at, ref + 2 * ps + refAt, stride, 1 << 30);
                if (chroma < chromaLimit)
                    best = {sad + penalty, dx, dy};
            }
        }
        if (i >= 16 && best.cost < stopLimit)
            break;
    }
    return best;
}

void KBOR_Codec::CopyFromReference(int x, int y, int side, int dx, int dy)
{
    const size_t ps = size_t(PlaneSize());
    for (int c = 0; c < 3; ++c) {
        const uint8_t* from = m_reference->planes + c * ps + size_t(y + dy) * m_width + (x + dx);
        uint8_t* to = m_deltaRecon->planes + c * ps + size_t(y) * m_width + x;
        for (int r = 0; r < side; ++r)
            std::memcpy(to + size_t(r) * m_width, from + size_t(r) * m_width, size_t(side));
    }
}

int KBOR_Codec::IntraPredictor(const uint8_t* plane, int x, int y) const
{
    if (x > 0)
        return ChromaLevel(plane, x - 4, y);
    if (y > 0)
        return ChromaLevel(plane, x, y - 4);
    return 128 >> m_variant.lumaShift;
}

int KBOR_Codec::IntraCode(int x, int y, Block4& b)
{
    const CodeTables& ct = Tables();
    const int shift = m_variant.lumaShift;
    const size_t ps = size_t(PlaneSize());
    int bits = 0;
    int* steps[2] = {&b.uStep, &b.vStep};
    for (int c = 1; c <= 2; ++c) {
        uint8_t* recPlane = m_deltaRecon->planes + c * ps;
        const int p = IntraPredictor(recPlane, x, y);
        const int step = Clamp3(ChromaLevel(m_src + c * ps, x, y) - p);
        *steps[c - 1] = step;
        bits += ct.step[step + 3].length;
        const uint8_t value = uint8_t(((p + step) << shift) & 255);
        for (int r = 0; r < 4; ++r)
            std::memset(recPlane + size_t(y + r) * m_width + x, value, 4);
    }
    uint8_t samples[16], out[16];
    Gather(m_src, x, y, samples);
    b.q = Quantise(samples);
    Reconstruct(b.q, out);
    Scatter(m_deltaRecon->planes, x, y, out);
    const int levelBits = 8 - shift;
    bits += b.q.flat ? 1 + levelBits : 1 + 2 * levelBits + PatternBits(b.q);
    return bits;
}

int KBOR_Codec::IntraLumaError(int x, int y) const
{
    uint8_t samples[16], out[16];
    Gather(m_src, x, y, samples);
    Reconstruct(Quantise(samples), out);
    int sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += std::abs(int(samples[i]) - int(out[i]));
    return sum;
}

void KBOR_Codec::IntraEstimate(int x, int y, int& lumaError, int& chromaError) const
{
    const int shift = m_variant.lumaShift;
    const size_t ps = size_t(PlaneSize());
    lumaError = IntraLumaError(x, y);
    chromaError = 0;
    for (int c = 1; c <= 2; ++c) {
        const uint8_t* srcPlane = m_src + c * ps;
        const int p = IntraPredictor(m_deltaRecon->planes + c * ps, x, y);
        const int step = Clamp3(ChromaLevel(srcPlane, x, y) - p);
        const int value = ((p + step) << shift) & 255;
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                chromaError += std::abs(int(srcPlane[size_t(y + r) * m_width + x + k]) - value);
    }
}

void KBOR_Codec::AnalyseBlock4(int x, int y, int lumaLimit, int chromaLimit, Block4& b)
{
    const CodeTables& ct = Tables();
    const SearchResult s = Search(x, y, 4, lumaLimit, chromaLimit, m_c[2]);
    b = Block4();
    if (s.cost > lumaLimit) {
        b.intra = true;
        IntraCode(x, y, b);
        return;
    }
    const int intraBits = IntraCode(x, y, b);
    if (ct.a[s.dx + 7].length + ct.a[s.dy + 7].length + 1 >= intraBits + 1) {
        b.intra = true;
        return;
    }
    b.intra = false;
    b.dx = s.dx;
    b.dy = s.dy;
    CopyFromReference(x, y, 4, s.dx, s.dy);
}

void KBOR_Codec::AnalyseBlock8(int x, int y, int lumaLimit, int chromaLimit, Block8& b)
{
    const SearchResult s = Search(x, y, 8, lumaLimit, chromaLimit, m_c[1]);
    if (s.cost <= lumaLimit) {
        b.split = false;
        b.dx = s.dx;
        b.dy = s.dy;
        CopyFromReference(x, y, 8, s.dx, s.dy);
        return;
    }
    b.split = true;
    for (int k = 0; k < 4; ++k) {
        const int cx = x + (k & 1) * 4, cy = y + (k >> 1) * 4;
        int luma, chroma;
        if (m_variant.adaptiveChroma) {
            int lumaError, chromaError;
            IntraEstimate(cx, cy, lumaError, chromaError);
            if (k == 0) {
                lumaError = (lumaError * 260) >> 8;
                chromaError = (chromaError * 280) >> 8;
            }
            luma = std::max(m_a[2], lumaError);
            chroma = std::max(m_b[2], chromaError);
        } else {
            luma = std::max(m_a[2], IntraLumaError(cx, cy));
            chroma = m_b[2];
        }
        AnalyseBlock4(cx, cy, luma, chroma, b.child[k]);
    }
    const Block4* c = b.child;
    bool same = true;
    for (int k = 0; k < 4; ++k)
        same = same && !c[k].intra && c[k].dx == c[0].dx && c[k].dy == c[0].dy;
    if (same) {
        b.split = false;
        b.dx = c[0].dx;
        b.dy = c[0].dy;
    }
}

void KBOR_Codec::AnalyseMacroblock(int x, int y, Block16& b)
{
    const SearchResult s = Search(x, y, 16, m_a[0], m_b[0], m_c[0]);
    if (s.cost <= m_a[0]) {
        b.split = false;
        b.dx = s.dx;
        b.dy = s.dy;
        CopyFromReference(x, y, 16, s.dx, s.dy);
        return;
    }
    b.split = true;
    for (int k = 0; k < 4; ++k)
        AnalyseBlock8(x + (k & 1) * 8, y + (k >> 1) * 8, m_a[1], m_b[1], b.child[k]);
    const Block8* c = b.child;
    bool same = true;
    for (int k = 0; k < 4; ++k)
        same = same && !c[k].split && c[k].dx == c[0].dx && c[k].dy == c[0].dy;
    if (same) {
        b.split = false;
        b.dx = c[0].dx;
        b.dy = c[0].dy;
    }
}

void KBOR_Codec::CountOffset(int size, int dx, int dy)
{
    const CodeTables& ct = Tables();
    const bool zero = dx == 0 && dy == 0;
    const int lenA = ct.a[dx + 7].length + ct.a[dy + 7].length;
    int* bits = m_schemeBits[size];
    bits[0] += lenA;
    bits[1] += zero ? 1 : 1 + lenA - (dx == 0 ? 1 : 0);
    bits[2] += zero ? 4 : 8;
    bits[3] += zero ? 3 : ct.b[dx + 7].length + (dx != 0 ? ct.b[dy + 7].length : ct.c[dy + 7].length);
    ++m_frameCounts.wholeBlocks[size];
    if (!zero)
        ++m_frameCounts.movedBlocks[size];
}

void KBOR_Codec::WriteOffset(KborBitWriter& w, int scheme, int dx, int dy) const
{
    const CodeTables& ct = Tables();
    const bool zero = dx == 0 && dy == 0;
    const Code& ax = ct.a[dx + 7];
    const Code& ay = ct.a[dy + 7];
    switch (scheme) {
    case 0:
        w.Put(ax.bits, ax.length);
        w.Put(ay.bits, ay.length);
        break;
    case 1:
        if (zero) {
            w.PutBit(1);
            break;
        }
        w.PutBit(0);
        w.Put(ax.bits, ax.length);
        if (dx == 0)
            w.Put(ay.bits, ay.length - 1);  // the dropped first bit is always 0
        else
            w.Put(ay.bits, ay.length);
        break;
    case 2:
        if (zero)
            w.Put(0x8, 4);
        else
            w.Put(uint32_t(((dx & 15) << 4) | (dy & 15)), 8);
        break;
    default:
        if (zero) {
            w.Put(0, 3);
        } else {
            w.Put(ct.b[dx + 7].bits, ct.b[dx + 7].length);
            const Code& cy = dx != 0 ? ct.b[dy + 7] : ct.c[dy + 7];
            w.Put(cy.bits, cy.length);
        }
        break;
    }
}

void KBOR_Codec::WriteIntra(KborBitWriter& w, const Block4& b) const
{
    const CodeTables& ct = Tables();
    const int levelBits = 8 - m_variant.lumaShift;
    w.Put(ct.step[b.uStep + 3].bits, ct.step[b.uStep + 3].length);
    w.Put(ct.step[b.vStep + 3].bits, ct.step[b.vStep + 3].length);
    if (b.q.flat) {
        w.PutBit(1);
        w.Put(uint32_t(b.q.low), levelBits);
    } else {
        w.PutBit(0);
        w.Put(uint32_t(b.q.low), levelBits);
        w.Put(uint32_t(b.q.high), levelBits);
        WritePattern(w, b.q);
    }
}

void KBOR_Codec::WriteBlock8(KborBitWriter& w, const Block8& b) const
{
    if (!b.split) {
        w.PutBit(1);
        WriteOffset(w, m_selector[1], b.dx, b.dy);
        return;
    }
    w.PutBit(0);
    for (const Block4& c : b.child) {
        if (!c.intra) {
            w.PutBit(1);
            WriteOffset(w, m_selector[2], c.dx, c.dy);
        } else {
            w.PutBit(0);
            WriteIntra(w, c);
        }
    }
}

void KBOR_Codec::CountBlock8(const Block8& b)
{
    if (!b.split) {
        CountOffset(1, b.dx, b.dy);
        return;
    }
    ++m_frameCounts.splits[1];
    for (const Block4& c : b.child) {
        if (c.intra)
            ++m_frameCounts.intraBlocks;
        else
            CountOffset(2, c.dx, c.dy);
    }
}

int KBOR_Codec::EncodeDelta(const uint8_t* src)
{
    m_src = src;
    const int w16 = m_width & ~15, h16 = m_height & ~15;
    const bool edgeColumn = m_width % 16 != 0;
    const bool edgeRow = m_height % 16 != 0;
    const size_t ps = size_t(PlaneSize());

    // The 8x8 square below each right edge block belongs to no block; it keeps the reference,
    // as a decoder's picture does.
    if (edgeColumn) {
        for (int y = 0; y < h16; y += 16)
            for (int c = 0; c < 3; ++c)
                for (int r = 8; r < 16; ++r) {
                    const size_t at = c * ps + size_t(y + r) * m_width + w16;
                    std::memcpy(m_deltaRecon->planes + at, m_reference->planes + at, 8);
                }
    }

    size_t mb = 0, edge = 0;
    for (int y = 0; y < h16; y += 16) {
        for (int x = 0; x < w16; x += 16)
            AnalyseMacroblock(x, y, m_macroblocks[mb++]);
        if (edgeColumn)
            AnalyseBlock8(w16, y, m_a[1], m_b[1], m_edgeBlocks[edge++]);
    }
    if (edgeRow)
        for (int x = 0; x < m_width; x += 8)
            AnalyseBlock8(x, h16, m_a[1], m_b[1], m_edgeBlocks[edge++]);
    const size_t mbCount = mb, edgeCount = edge;

    // Offset statistics over the final blocks, then the cheapest scheme per size.
    std::memset(m_schemeBits, 0, sizeof m_schemeBits);
    m_frameCounts = Counters();
    for (size_t i = 0; i < mbCount; ++i) {
        const Block16& b = m_macroblocks[i];
        if (!b.split) {
            CountOffset(0, b.dx, b.dy);
            continue;
        }
        ++m_frameCounts.splits[0];
        for (const Block8& c : b.child)
            CountBlock8(c);
    }
    for (size_t i = 0; i < edgeCount; ++i)
        CountBlock8(m_edgeBlocks[i]);
    const int sel0 = m_schemeBits[0][2] <= m_schemeBits[0][1] ? 1 : 0;
    m_selector[0] = sel0 ? 2 : 1;
    int selectors[3] = {sel0, 0, 0};
    for (int size = 1; size <= 2; ++size) {
        int best = 0;
        for (int s = 1; s < 4; ++s)
            if (m_schemeBits[size][s] < m_schemeBits[size][best])
                best = s;
        selectors[size] = best;
        m_selector[size] = best;
    }
    for (int size = 0; size < 3; ++size)
        m_frameCounts.selectorUse[size][selectors[size]] = 1;

    KborBitWriter& w = m_deltaBits;
    w.Rewind();
    w.Put(uint32_t(selectors[0]), 1);
    w.Put(uint32_t(selectors[1]), 2);
    w.Put(uint32_t(selectors[2]), 2);
    mb = 0;
    edge = 0;
    for (int y = 0; y < h16; y += 16) {
        for (int x = 0; x < w16; x += 16) {
            const Block16& b = m_macroblocks[mb++];
            if (!b.split) {
                w.PutBit(1);
                WriteOffset(w, m_selector[0], b.dx, b.dy);
            } else {
                w.PutBit(0);
                for (const Block8& c : b.child)
                    WriteBlock8(w, c);
            }
        }
        if (edgeColumn)
            WriteBlock8(w, m_edgeBlocks[edge++]);
    }
    if (edgeRow)
        for (int x = 0; x < m_width; x += 8)
            WriteBlock8(w, m_edgeBlocks[edge++]);
    return int(w.BitCount());
}
