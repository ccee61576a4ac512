#include "encoding/kelbo/KBOR_Codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct Code {
    uint32_t bits;
    int length;
};

Code ParseCode(const char* text)
{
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
    int spiralX[225], spiralY[225];

    CodeTables()
    {
        static const char* const kA[15] = {"0110101", "0111011", "011000", "011011", "00010", "01111", "001", "1",
                                           "010", "0000", "00011", "011100", "011001", "0111010", "0110100"};
        static const char* const kB[15] = {"111110", "111100", "11100", "1100", "1010", "1000", "010", "001",
                                           "011", "1001", "1011", "1101", "11101", "111101", "111111"};
        static const char* const kC[15] = {"11110", "11100", "1100", "1010", "1000", "0010", "010", "000",
                                           "011", "0011", "1001", "1011", "1101", "11101", "11111"};
        static const char* const kStep[7] = {"1110", "1100", "101", "0", "100", "1101", "1111"};
        for (int i = 0; i < 15; ++i) {
            a[i] = ParseCode(kA[i]);
            b[i] = ParseCode(kB[i]);
            c[i] = ParseCode(kC[i]);
        }
        for (int i = 0; i < 7; ++i)
            step[i] = ParseCode(kStep[i]);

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

const CodeTables& Tables()
{
    static const CodeTables tables;
    return tables;
}

inline int Clamp3(int v) { return v < -3 ? -3 : (v > 3 ? 3 : v); }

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

const int* KBOR_Codec::SpiralX() { return Tables().spiralX; }
const int* KBOR_Codec::SpiralY() { return Tables().spiralY; }

KBOR_Codec::KBOR_Codec(const KBOR_Variant& variant) : m_variant(variant)
{
    Tables();
    for (int i = 0; i < 225; ++i)
        m_penalty[i] = 4 * ((i - 1) / m_variant.penaltyDivisor);
    SetThresholdsA(2400, 956, 356);
    SetThresholdsB(3600, 1434, 534);
    m_c[0] = m_a[0] / 10;
    m_c[1] = m_a[1] / 10;
    m_c[2] = m_a[2] / 10;
}

KBOR_Codec::~KBOR_Codec() { FreeAll(); }

void KBOR_Codec::FreeAll()
{
    FreePicture(m_reference);
    FreePicture(m_keyRecon);
    FreePicture(m_deltaRecon);
    FreePicture(m_backup);
    m_reference = m_keyRecon = m_deltaRecon = m_backup = m_current = nullptr;
}

int KBOR_Codec::InitEncoder(int width, int height, int, int)
{
    if (m_open)
        return -2;
    if (width < 16 || height < 16 || width % 8 || height % 8 || width >= 4096 || height >= 4096)
        return -1;
    m_width = width;
    m_height = height;
    m_reference = CreatePicture(width, height, 0);
    m_keyRecon = CreatePicture(width, height, 0);
    m_deltaRecon = CreatePicture(width, height, 0);
    m_backup = CreatePicture(width, height, 0);
    if (!m_reference || !m_keyRecon || !m_deltaRecon || !m_backup) {
        FreeAll();
        return -3;
    }
    // Cleared so that every stream starts from the same state.
    const size_t bytes = size_t(PlaneSize()) * 3;
    for (KBOR_Picture* p : {m_reference, m_keyRecon, m_deltaRecon, m_backup})
        std::memset(p->planes, 0, bytes);
    m_current = m_keyRecon;
    try {
        const size_t bits = size_t(GetMaxOutputSize() - 1) * 8;
        m_keyBits.Resize(bits);
        m_deltaBits.Resize(bits);
        m_keyBlocks.assign(size_t(width / 4) * size_t(height / 4), KeyBlock());
        m_macroblocks.assign(size_t(width / 16) * size_t(height / 16), Block16());
        m_edgeBlocks.assign(size_t(height / 16) + size_t(width / 8) + 1, Block8());
    } catch (const std::bad_alloc&) {
        FreeAll();
        return -3;
    }
    m_keyRequest = true;
    m_open = true;
    m_keyFrameInterval = 0;
    return 0;
}

int KBOR_Codec::GetMaxOutputSize()
{
    if (!m_open && !m_reference)
        return -1;
    // The largest frame the syntax allows: a key frame of two-level blocks with mixed quadrants
    // and the longest codes the length fields can carry (delta frames stay below it).
    const int levels = 256 >> m_variant.lumaShift;
    const int nLowHigh = levels - 1;
    const int maxLenLowHigh = std::min(15, nLowHigh - 1);
    const int maxLenFlat = std::min((1 << m_variant.flatLengthBits) - 1, levels - 1);
    const long long tableBits = 2LL * nLowHigh * (4 + maxLenLowHigh) +
                                1LL * levels * (m_variant.flatLengthBits + maxLenFlat);
    const long long blockBits = 8 + 1 + 2 * maxLenLowHigh + 20;
    const long long blocks = (long long)(m_width / 4) * (m_height / 4);
    return int((blocks * blockBits + tableBits + 7) / 8 + 1);
}

void KBOR_Codec::SetSearchPositions(int positions)
{
    if (unsigned(positions) <= 225u)
        m_searchPositions = positions;
}

void KBOR_Codec::SetKeyFrameInterval(int interval)
{
    if (interval == -1)
        m_keyRequest = true;
    else if (interval > 0)
        m_keyFrameInterval = interval;
}

void KBOR_Codec::SetThresholdsA(int a0, int a1, int a2)
{
    m_a[0] = a0;
    m_a[1] = a1;
    m_a[2] = a2;
}

void KBOR_Codec::SetThresholdsB(int b0, int b1, int b2)
{
    m_b[0] = b0;
    m_b[1] = b1;
    m_b[2] = b2;
}

void KBOR_Codec::SetThresholdsC(int c0, int c1, int c2)
{
    m_c[0] = c0;
    m_c[1] = c1;
    m_c[2] = c2;
}

void KBOR_Codec::GetThresholds(int a[3], int b[3], int c[3]) const
{
    for (int i = 0; i < 3; ++i) {
        a[i] = m_a[i];
        b[i] = m_b[i];
        c[i] = m_c[i];
    }
}

void KBOR_Codec::GetRateLimits(int& maximum, int& minimum, int& reset, int& middle) const
{
    maximum = m_levelMax;
    minimum = m_levelMin;
    reset = m_levelReset;
    middle = m_levelMiddle;
}

void KBOR_Codec::SetQualityLevel(int level)
{
    // 64-bit products: tiny budgets allow levels whose products overflow an int.
    const long long l = level;
    SetThresholdsA(level, int((l * 102) >> 8), int((l * 38) >> 8));
    const long long b = (l * 384) >> 8;
    SetThresholdsB(int(b), int((b * 102) >> 8), int((b * 38) >> 8));
}

void KBOR_Codec::SetRateControl(int frameRate, int bytesPerSecond)
{
    // Both values divide; without them rate control stays as it was.
    if (frameRate < 1 || bytesPerSecond <= 0)
        return;
    m_window = frameRate > 100 ? 100 : frameRate;
    m_bytesPerSecond = bytesPerSecond;
    const double c = double(bytesPerSecond) * 8.0 * 10.0 / m_window / 1024;
    SetCodingMode(c > 18.0 ? 1 : 2);
    const double g = 15.0 / c - 1.0;
    const double f = g * 0.6 + 1.0;
    m_levelMax = int(3000 * f);
    m_levelMin = std::max(int(2000 * (g * 0.7 + 1.0)), 1400);
    m_levelReset = int(2400 * f);
    if (m_variant.limitLevels) {
        m_levelReset = std::max(m_levelReset, 1600);
        if (m_levelMax > 2600) {
            m_levelMax = 2600;
            if (m_levelMax < m_levelMin) {
                // Otherwise the level would be forced above the limit while under budget.
                m_levelMin = m_levelMax;
                m_levelReset = std::min(m_levelReset, m_levelMax);
            }
        }
    }
    m_levelMiddle = m_levelMin + (m_levelMax - m_levelMin) * 200 / 256;
}

void KBOR_Codec::ResetRateControl()
{
    if (m_window != -1)
        SetQualityLevel(m_levelReset);
    m_keyRequest = true;
    m_ringPos = 0;
    std::fill(std::begin(m_ring), std::end(m_ring), 0);
    m_lastType = -1;
    m_prevType = -1;
}

// ---- block quantiser -------------------------------------------------------------------------

void KBOR_Codec::Gather(const uint8_t* plane, int x, int y, uint8_t out[16]) const
{
    for (int q = 0; q < 4; ++q) {
        const uint8_t* p = plane + size_t(y + (q >> 1) * 2) * m_width + x + (q & 1) * 2;
        out[q * 4 + 0] = p[0];
        out[q * 4 + 1] = p[1];
        out[q * 4 + 2] = p[m_width];
        out[q * 4 + 3] = p[m_width + 1];
    }
}

void KBOR_Codec::Scatter(uint8_t* plane, int x, int y, const uint8_t in[16]) const
{
    for (int q = 0; q < 4; ++q) {
        uint8_t* p = plane + size_t(y + (q >> 1) * 2) * m_width + x + (q & 1) * 2;
        p[0] = in[q * 4 + 0];
        p[1] = in[q * 4 + 1];
        p[m_width] = in[q * 4 + 2];
        p[m_width + 1] = in[q * 4 + 3];
    }
}

int KBOR_Codec::ChromaLevel(const uint8_t* plane, int x, int y) const
{
    int sum = 0;
    for (int r = 0; r < 4; ++r) {
        const uint8_t* p = plane + size_t(y + r) * m_width + x;
        sum += p[0] + p[1] + p[2] + p[3];
    }
    const int shift = m_variant.lumaShift;
    return (sum / 16 + (1 << (shift - 1))) >> shift;
}

KBOR_Codec::Quant KBOR_Codec::Quantise(const uint8_t s[16]) const
{
    const int shift = m_variant.lumaShift;
    Quant q;
    int sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += s[i];
    const int m = sum / 16;
    int k1 = 0, t1 = 0, t0 = 0;
    int k1q[4] = {};
    uint16_t flags = 0;
    for (int i = 0; i < 16; ++i) {
        if (s[i] > m) {
            flags = uint16_t(flags | (1u << i));
            ++k1;
            t1 += s[i];
            ++k1q[i >> 2];
        } else {
            t0 += s[i];
        }
    }
    const int k0 = 16 - k1;
    const int low = (t0 / k0) >> shift;
    q.flat = true;
    q.low = low;
    if (k1 == 0)
        return q;
    const int high = (t1 / k1) >> shift;
    if (high == low)
        return q;
    const int K = high - low;
    bool allUniform = true;
    for (int i = 0; i < 4; ++i) {
        const int ones = k1q[i];
        const int zeros = 4 - ones;
        if (K == 1 || std::min(ones, zeros) * K <= m_codingMode) {
            if (zeros < ones)
                q.quad[i] = 1;
            else if (ones < zeros)
                q.quad[i] = 0;
            else
                q.quad[i] = k0 < k1 ? 1 : 0;
        } else {
            q.quad[i] = 2;
            allUniform = false;
        }
    }
    if (allUniform && q.quad[0] == q.quad[1] && q.quad[1] == q.quad[2] && q.quad[2] == q.quad[3]) {
        q.low = q.quad[0] ? high : low;
        return q;
    }
    q.flat = false;
    q.low = low;
    q.high = high;
    q.flags = flags;
    return q;
}

void KBOR_Codec::Reconstruct(const Quant& q, uint8_t out[16]) const
{
    const int shift = m_variant.lumaShift;
    const int half = 1 << (shift - 1);
    const uint8_t lowValue = uint8_t((q.low << shift) + half);
    if (q.flat) {
        std::memset(out, lowValue, 16);
        return;
    }
    const uint8_t highValue = uint8_t((q.high << shift) + half);
    for (int i = 0; i < 16; ++i) {
        const int mode = q.quad[i >> 2];
        const bool isHigh = mode == 1 || (mode == 2 && ((q.flags >> i) & 1));
        out[i] = isHigh ? highValue : lowValue;
    }
}

int KBOR_Codec::PatternBits(const Quant& q)
{
    if (q.high - q.low == 1)
        return 4;
    int bits = 0;
    for (int i = 0; i < 4; ++i)
        bits += q.quad[i] == 2 ? 5 : 2;
    return bits;
}

void KBOR_Codec::WritePattern(KborBitWriter& w, const Quant& q)
{
    if (q.high - q.low == 1) {
        for (int i = 0; i < 4; ++i)
            w.PutBit(q.quad[i] == 1);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if (q.quad[i] == 2) {
            w.PutBit(0);
            w.Put((uint32_t(q.flags >> (i * 4 + 0)) & 1) << 3 | (uint32_t(q.flags >> (i * 4 + 1)) & 1) << 2 |
                      (uint32_t(q.flags >> (i * 4 + 2)) & 1) << 1 | (uint32_t(q.flags >> (i * 4 + 3)) & 1),
                  4);
        } else {
            w.PutBit(1);
            w.PutBit(q.quad[i]);
        }
    }
}

// ---- key frames ------------------------------------------------------------------------------

int KBOR_Codec::EncodeKey(const uint8_t* src)
{
    const int shift = m_variant.lumaShift;
    const int levels = 256 >> shift;
    const int nLowHigh = levels - 1;
    const int offset = levels / 2 - 1;  // symbol index = symbol + offset
    const int chromaStart = 128 >> shift;
    const size_t ps = size_t(PlaneSize());
    const uint8_t* srcPlane[3] = {src, src + ps, src + 2 * ps};
    uint8_t* rec[3] = {m_keyRecon->planes, m_keyRecon->planes + ps, m_keyRecon->planes + 2 * ps};

    int lowCounts[32] = {}, highCounts[32] = {}, flatCounts[32] = {};
    int rowU = chromaStart, rowV = chromaStart, rowLow = levels / 2 - 1, rowHigh = levels / 2, rowFlat = levels / 2;
    const int bw = m_width / 4, bh = m_height / 4;

    auto wrapLowHigh = [&](int d) { return d > offset ? d - nLowHigh : (d < -offset ? d + nLowHigh : d); };
    auto wrapFlat = [&](int d) { return d > offset + 1 ? d - levels : (d < -offset ? d + levels : d); };

    for (int by = 0; by < bh; ++by) {
        int predU = rowU, predV = rowV, predLow = rowLow, predHigh = rowHigh, predFlat = rowFlat;
        for (int bx = 0; bx < bw; ++bx) {
            KeyBlock& kb = m_keyBlocks[size_t(by) * bw + bx];
            const int x = bx * 4, y = by * 4;
            int* preds[2] = {&predU, &predV};
            int* steps[2] = {&kb.uStep, &kb.vStep};
            for (int c = 0; c < 2; ++c) {
                const int level = ChromaLevel(srcPlane[c + 1], x, y);
                const int step = Clamp3(level - *preds[c]);
                *preds[c] += step;
                *steps[c] = step;
                const uint8_t value = uint8_t((*preds[c] << shift) & 255);
                for (int r = 0; r < 4; ++r)
                    std::memset(rec[c + 1] + size_t(y + r) * m_width + x, value, 4);
            }
            uint8_t samples[16];
            Gather(srcPlane[0], x, y, samples);
            kb.q = Quantise(samples);
            if (!kb.q.flat) {
                kb.lowSym = wrapLowHigh(kb.q.low - predLow);
                kb.highSym = wrapLowHigh(kb.q.high - predHigh);
                ++lowCounts[kb.lowSym + offset];
                ++highCounts[kb.highSym + offset];
                predLow = kb.q.low;
                predHigh = kb.q.high;
            } else {
                kb.flatSym = wrapFlat(kb.q.low - predFlat);
                ++flatCounts[kb.flatSym + offset];
                predFlat = kb.q.low;
            }
            if (bx == 0) {
                rowU = predU;
                rowV = predV;
                if (!kb.q.flat) {
                    rowLow = kb.q.low;
                    rowHigh = kb.q.high;
                    rowFlat = (kb.q.low + kb.q.high) / 2;
                } else {
                    rowFlat = kb.q.low;
                    rowLow = kb.q.low == levels - 1 ? levels - 2 : kb.q.low;
                    rowHigh = kb.q.low == 0 ? 1 : kb.q.low;
                }
            }
            uint8_t out[16];
            Reconstruct(kb.q, out);
            Scatter(rec[0], x, y, out);
        }
    }

    // Second pass: the three tables, then the blocks.
    int lowCodes[32], lowLengths[32], highCodes[32], highLengths[32], flatCodes[32], flatLengths[32];
    struct Table {
        int n;
        int lengthBits;
        int* codes;
        int* lengths;
        const int* counts;
    } tables[3] = {{nLowHigh, 4, lowCodes, lowLengths, lowCounts},
                   {nLowHigh, 4, highCodes, highLengths, highCounts},
                   {levels, m_variant.flatLengthBits, flatCodes, flatLengths, flatCounts}};
    KborBitWriter& w = m_keyBits;
    w.Rewind();
    for (Table& t : tables) {
        m_huffman.BuildHuffmanCodes(t.n, t.codes, t.lengths, t.counts);
        if (HuffmanCodeBuilder::LimitCodeLengths(t.n, t.codes, t.lengths, t.counts, (1 << t.lengthBits) - 1))
            ++m_counters.lengthLimited;
        for (int i = 0; i < t.n; ++i)
            w.Put(uint32_t(t.lengths[i]), t.lengthBits);
        for (int i = 0; i < t.n; ++i)
            if (t.lengths[i] > 0)
                w.Put(uint32_t(t.codes[i]), t.lengths[i]);
    }
    m_huffman.Release();

    const CodeTables& ct = Tables();
    for (const KeyBlock& kb : m_keyBlocks) {
        w.Put(ct.step[kb.uStep + 3].bits, ct.step[kb.uStep + 3].length);
        w.Put(ct.step[kb.vStep + 3].bits, ct.step[kb.vStep + 3].length);
        if (!kb.q.flat) {
            w.PutBit(0);
            w.Put(uint32_t(lowCodes[kb.lowSym + offset]), lowLengths[kb.lowSym + offset]);
            w.Put(uint32_t(highCodes[kb.highSym + offset]), highLengths[kb.highSym + offset]);
            WritePattern(w, kb.q);
        } else {
            w.PutBit(1);
            w.Put(uint32_t(flatCodes[kb.flatSym + offset]), flatLengths[kb.flatSym + offset]);
        }
    }
    return int(w.BitCount());
}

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

// ---- one picture -----------------------------------------------------------------------------

int KBOR_Codec::EncodePicture(char* output, KBOR_Picture* picture, int*)
{
    if (!m_open)
        return -1;
    if (!output || !picture || !picture->planes || picture->width != m_width || picture->height != m_height)
        return -1;
    const size_t bytes = size_t(PlaneSize()) * 3;
    std::memcpy(m_backup->planes, m_current->planes, bytes);

    const bool requested = m_keyRequest;
    const int keyBits = EncodeKey(picture->planes);
    int type = 0;
    m_lastKeyBits = keyBits;
    m_lastDeltaBits = -1;
    if (requested) {
        m_deltaFrames = 0;
    } else {
        const int deltaBits = EncodeDelta(picture->planes);
        m_lastDeltaBits = deltaBits;
        const long long t = ((long long)deltaBits + (long long)(PlaneSize() / 64) * m_variant.choiceBitsPer64) *
                            m_variant.choicePercent / 100;
        double r = double(t) / double(keyBits);
        if (m_keyFrameInterval > 0)
            r += double(m_deltaFrames) / double(m_keyFrameInterval);
        if (m_variant.levelTerm && m_a[0] > 2600)
            r += (double(m_a[0]) / 2600.0 - 1.0) * 0.95;
        if (r > 1.0) {
            m_deltaFrames = 0;
        } else {
            type = 1;
            ++m_deltaFrames;
        }
    }
    const KborBitWriter& chosen = type == 0 ? m_keyBits : m_deltaBits;
    if (chosen.Overflowed())
        return -1;  // cannot happen: the writers hold the largest frame the syntax allows
    output[0] = char(type);
    std::memcpy(output + 1, chosen.Data(), chosen.ByteCount());
    int size = int(chosen.ByteCount()) + 1;
    m_current = type == 0 ? m_keyRecon : m_deltaRecon;

    RunRateControl(size, type, requested);
    m_prevType = m_lastType;
    m_lastType = type;

    if (type == 2) {
        std::memcpy(m_current->planes, m_backup->planes, bytes);
        output[0] = 2;
        ++m_counters.skippedFrames;
        size = 1;
    } else {
        std::memcpy(m_reference->planes, m_current->planes, bytes);
        if (type == 0) {
            ++m_counters.keyFrames;
        } else {
            ++m_counters.deltaFrames;
            for (int s = 0; s < 3; ++s) {
                m_counters.wholeBlocks[s] += m_frameCounts.wholeBlocks[s];
                m_counters.movedBlocks[s] += m_frameCounts.movedBlocks[s];
                for (int k = 0; k < 4; ++k)
                    m_counters.selectorUse[s][k] += m_frameCounts.selectorUse[s][k];
            }
            m_counters.splits[0] += m_frameCounts.splits[0];
            m_counters.splits[1] += m_frameCounts.splits[1];
            m_counters.intraBlocks += m_frameCounts.intraBlocks;
        }
    }
    m_keyRequest = false;
    return size;
}

// ---- rate control ----------------------------------------------------------------------------

void KBOR_Codec::RunRateControl(int& size, int& type, bool requested)
{
    if (m_window == -1)
        return;
    m_ring[m_ringPos] = size;
    if (!requested) {
        const int window = m_window;
        const long long bps = m_bytesPerSecond;
        int idx = m_ringPos - window >= 0 ? m_ringPos - window : m_ringPos;
        long long sum = 0;
        int n = 0;
        for (int k = 0; k < window; ++k) {
            sum += m_ring[idx];
            if (m_ring[idx] != 0)
                ++n;
            if (++idx >= window)
                idx = 0;
        }
        // With no sizes in the window (it shrank below the position) there is no average.
        if (n > 0) {
            const long long average = window * sum / n;
            const bool codedAsDelta = type == 1;
            const bool twoSkipped = m_lastType == 2 && m_prevType == 2;
            if (m_lastType != -1) {
                const long long perFrame = bps / window;
                long long t = size;
                if (m_a[0] > m_levelMiddle)
                    t += (m_a[0] - m_levelMiddle) / 4;
                if (m_lastType == 2)
                    t = t * 204 / 256;
                if (2 * perFrame < t && !twoSkipped) {
                    m_ring[m_ringPos] = 1;
                    size = 1;
                    type = 2;
                }
                if (perFrame * 400 / 256 < t && codedAsDelta) {
                    const double level = ((double(t) / double(perFrame) - 1) * 0.125 + 1) * m_a[0];
                    SetQualityLevel(level >= m_levelMax ? m_levelMax : int(level));
                }
            }
            if (n > window / 2) {
                const int level = m_a[0];
                int newLevel = level;
                if (bps * 282 / 256 < average) {
                    const double u = double(average - bps) / double(bps) * 0.5 + 1;
                    const double scaled = u * level;
                    if (u > 1.1 || scaled > m_levelMax) {
                        const long long compared = m_lastType == 2 ? (long long)size * 204 / 256 : size;
                        if (bps / window < compared && type != 2 && !twoSkipped) {
                            m_ring[m_ringPos] = 1;
                            size = 1;
                            type = 2;
                        }
                    }
                    newLevel = scaled >= m_levelMax ? m_levelMax : int(scaled);
                } else if (average < bps * 230 / 256) {
                    newLevel = int(level / (double(bps - average) / double(bps) / 3 + 1));
                    newLevel = std::max(newLevel, m_levelMin);
                }
                SetQualityLevel(newLevel);
            }
        }
    }
    if (++m_ringPos >= m_window)
        m_ringPos = 0;
}
