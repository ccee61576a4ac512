#include "encoding/kelbo/KBOR_BlockQuantiser.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// Raster order (bit 4r + c) to quadrant order and back: in each pair of rows, the samples of
// columns 2-3 of the first row trade places with columns 0-1 of the second.
unsigned SwapQuadrantOrder(unsigned x) { return (x & 0xC3C3u) | ((x & 0x0C0Cu) << 2) | ((x & 0x3030u) >> 2); }

constexpr uint8_t kNibbleOnes[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
// A nibble's bits in reverse order: the first sample of a quadrant is written first.
constexpr uint8_t kNibbleReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// A quadrant's part of the pattern by its code (0 low, 1 high, 2 mixed) and its flags: 1 and the
// level bit, or 0 and the four flags, first sample first. Looked up, not branched on: the codes
// follow the picture.
struct PatternTable {
    uint8_t value[3][16];
    uint8_t length[3];
    constexpr PatternTable() : value(), length{2, 2, 5} {
        for (int n = 0; n < 16; ++n) {
            value[0][n] = 2;
            value[1][n] = 3;
            value[2][n] = kNibbleReversed[n];
        }
    }
};
constexpr PatternTable kPatterns;

// The quadrant rule as a table: kind bit m (0..2) is set when a quadrant whose minority has m
// samples stays mixed (m times the level distance above the mode, the levels more than one
// apart), bit 3 when a tie goes to the high level. Entry: the quadrant's code (0 low, 1 high,
// 2 mixed) in bits 4-5, the flags of its samples reconstructed high in bits 0-3.
struct QuadrantTable {
    uint8_t entry[16][16];
    constexpr QuadrantTable() : entry() {
        for (unsigned kind = 0; kind < 16; ++kind)
            for (unsigned nibble = 0; nibble < 16; ++nibble) {
                const unsigned ones = kNibbleOnes[nibble];
                const unsigned minority = ones < 4 - ones ? ones : 4 - ones;
                const bool mixed = (kind >> minority) & 1;
                const unsigned level = ones > 2 ? 1 : (ones < 2 ? 0 : (kind >> 3) & 1);
                entry[kind][nibble] = uint8_t(mixed ? (2 << 4) | nibble : (level << 4) | (level ? 15 : 0));
            }
    }
};
constexpr QuadrantTable kQuadrants;

// Four mask bits (bit c: byte c) to a 32-bit word whose bytes in memory are 0xFF or 0.
struct ByteMasks {
    uint32_t word[16];
    constexpr ByteMasks() : word() {
        for (int m = 0; m < 16; ++m) {
            uint32_t w = 0;
            for (int c = 0; c < 4; ++c) {
                const int at = std::endian::native == std::endian::little ? c : 3 - c;
                if (m & (1 << c)) w |= uint32_t(0xFF) << (8 * at);
            }
            word[m] = w;
        }
    }
};
constexpr ByteMasks kByteMasks;

}  // namespace

// Every field is stored on its own, straight into b: a block put together elsewhere and copied
// in one piece would be read back wider than it was written, which stalls the copy.
__attribute__((always_inline)) inline void KBOR_BlockQuantiser::Decide(int sum, int highSum, int k1,
                                                                       unsigned rasterFlags, int shift, int mode,
                                                                       Block& b) {
    const int low = DivideSmall(sum - highSum, 16 - k1) >> shift;
    const int high = k1 == 0 ? low : DivideSmall(highSum, k1) >> shift;
    DecideLevels(low, high, k1, rasterFlags, mode, b);
}

__attribute__((always_inline)) inline void KBOR_BlockQuantiser::DecideLevels(int low, int high, int k1,
                                                                             unsigned rasterFlags, int mode, Block& b) {
    const int k0 = 16 - k1;
    b.flat = true;
    b.low = low;
    b.high = 0;
    b.flags = 0;
    b.highRows = 0;
    if (high == low) {
        std::memset(b.quad, 0, 4);
        return;
    }
    const unsigned flags = SwapQuadrantOrder(rasterFlags);
    const int K = high - low;
    const unsigned kind = (K != 1 && 0 > mode ? 1u : 0u) | (K != 1 && K > mode ? 2u : 0u) |
                          (K != 1 && 2 * K > mode ? 4u : 0u) | (k0 < k1 ? 8u : 0u);
    const uint8_t* quadrant = kQuadrants.entry[kind];
    // The four codes, quadrant i in byte i of the word as it lies in memory.
    uint32_t codes = 0;
    unsigned highQuad = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned e = quadrant[(flags >> (4 * i)) & 15];
        const int at = std::endian::native == std::endian::little ? i : 3 - i;
        codes |= uint32_t(e >> 4) << (8 * at);
        highQuad |= (e & 15) << (4 * i);
    }
    std::memcpy(b.quad, &codes, 4);
    // All four uniform at one level.
    if (codes == 0 || codes == 0x01010101u) {
        b.low = codes ? high : low;
        return;
    }
    b.flat = false;
    b.high = high;
    b.flags = uint16_t(flags);
    b.highRows = uint16_t(SwapQuadrantOrder(highQuad));
}

KBOR_BlockQuantiser::Block KBOR_BlockQuantiser::QuantisePlain(const uint8_t* block, size_t stride, int shift,
                                                              int mode) {
    int sum = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) sum += block[r * stride + c];
    const int m = sum / 16;
    int highSum = 0, k1 = 0;
    unsigned flags = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const int s = block[r * stride + c];
            if (s > m) {
                flags |= 1u << (4 * r + c);
                highSum += s;
                ++k1;
            }
        }
    Block b;
    Decide(sum, highSum, k1, flags, shift, mode, b);
    return b;
}

void KBOR_BlockQuantiser::QuantiseRowPlain(const uint8_t* block, size_t stride, int count, int shift, int mode,
                                           Block* out) {
    for (int i = 0; i < count; ++i) out[i] = QuantisePlain(block + 4 * i, stride, shift, mode);
}

int KBOR_BlockQuantiser::ErrorPlain(const Block& b, int shift, const uint8_t* block, size_t stride) {
    const int half = 1 << (shift - 1);
    const int low = (b.low << shift) + half;
    const int high = b.flat ? low : (b.high << shift) + half;
    int sum = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const int value = (b.highRows >> (4 * r + c)) & 1 ? high : low;
            sum += std::abs(int(block[r * stride + c]) - value);
        }
    return sum;
}

#if defined(__SSE2__)

KBOR_BlockQuantiser::Block KBOR_BlockQuantiser::Quantise(const uint8_t* block, size_t stride, int shift, int mode) {
    const __m128i v = kbor::Load4x4(block, stride);
    const int sum = kbor::SumBytes(v);
    // Samples at most the mean: min(s, m) == s.
    const __m128i atMost = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(char(sum >> 4))), v);
    const unsigned flags = ~unsigned(_mm_movemask_epi8(atMost)) & 0xFFFFu;
    const int highSum = kbor::SumBytes(_mm_andnot_si128(atMost, v));
    const int k1 = 16 - kbor::SumBytes(_mm_and_si128(atMost, _mm_set1_epi8(1)));
    Block b;
    Decide(sum, highSum, k1, flags, shift, mode, b);
    return b;
}

namespace {

// Two blocks side by side, each as two registers' halves: x0 holds their rows 0-1, x1 rows 2-3
// (the left block in the low 8 bytes). Sums, sums above the mean and counts at most the mean per
// 64-bit lane; the masks of the samples at most the mean, raster order, in atMost.
struct PairStats {
    __m128i sum, highSum, lowCount;
    unsigned atMost[2];
};

inline PairStats Pair(__m128i x0, __m128i x1) {
    const __m128i zero = _mm_setzero_si128();
    PairStats p;
    p.sum = _mm_add_epi64(_mm_sad_epu8(x0, zero), _mm_sad_epu8(x1, zero));
    // The mean in every byte of its block's half.
    __m128i m = _mm_srli_epi64(p.sum, 4);
    m = _mm_or_si128(m, _mm_slli_epi64(m, 8));
    m = _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0), 0);
    const __m128i e0 = _mm_cmpeq_epi8(_mm_min_epu8(x0, m), x0);
    const __m128i e1 = _mm_cmpeq_epi8(_mm_min_epu8(x1, m), x1);
    p.highSum =
        _mm_add_epi64(_mm_sad_epu8(_mm_andnot_si128(e0, x0), zero), _mm_sad_epu8(_mm_andnot_si128(e1, x1), zero));
    // The masks' bytes are -1: their negated sum counts the samples at most the mean.
    p.lowCount = _mm_sad_epu8(_mm_sub_epi8(zero, _mm_add_epi8(e0, e1)), zero);
    const unsigned m0 = unsigned(_mm_movemask_epi8(e0)), m1 = unsigned(_mm_movemask_epi8(e1));
    p.atMost[0] = (m0 & 0xFFu) | ((m1 & 0xFFu) << 8);
    p.atMost[1] = (m0 >> 8) | (m1 & 0xFF00u);
    return p;
}

inline __m128i LoadRow16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void KBOR_BlockQuantiser::QuantiseRowSse2(const uint8_t* block, size_t stride, int count, int shift, int mode,
                                          Block* out) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* p = block + 4 * i;
        const __m128i r0 = LoadRow16(p), r1 = LoadRow16(p + stride);
        const __m128i r2 = LoadRow16(p + 2 * stride), r3 = LoadRow16(p + 3 * stride);
        const PairStats a = Pair(_mm_unpacklo_epi32(r0, r1), _mm_unpacklo_epi32(r2, r3));  // blocks 0, 1
        const PairStats b = Pair(_mm_unpackhi_epi32(r0, r1), _mm_unpackhi_epi32(r2, r3));  // blocks 2, 3
        // The 64-bit lanes' values fit 16 bits: packing makes them one 32-bit lane per block.
        const __m128i sum = _mm_packs_epi32(a.sum, b.sum), highSum = _mm_packs_epi32(a.highSum, b.highSum);
        const __m128i lowCount = _mm_packs_epi32(a.lowCount, b.lowCount);
        const __m128i highCount = _mm_sub_epi32(_mm_set1_epi32(16), lowCount);
        // The means of the two groups. Float division truncates exactly here: a quotient of
        // t <= 4080 by k <= 16 is an integer or at least 1/16 from one, far above the rounding.
        // No sample is above the mean of a uniform block (high count 0): its high level is its low.
        const __m128i lowMean =
            _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_sub_epi32(sum, highSum)), _mm_cvtepi32_ps(lowCount)));
        const __m128i highMean = _mm_cvttps_epi32(
            _mm_div_ps(_mm_cvtepi32_ps(highSum), _mm_max_ps(_mm_cvtepi32_ps(highCount), _mm_set1_ps(1.0f))));
        const __m128i shiftCount = _mm_cvtsi32_si128(shift);
        const __m128i lowLevel = _mm_sra_epi32(lowMean, shiftCount);
        const __m128i uniform = _mm_cmpeq_epi32(highCount, _mm_setzero_si128());
        const __m128i highLevel = _mm_or_si128(_mm_and_si128(uniform, lowLevel),
                                               _mm_andnot_si128(uniform, _mm_sra_epi32(highMean, shiftCount)));
        alignas(16) int32_t low[4], high[4], k1[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(low), lowLevel);
        _mm_store_si128(reinterpret_cast<__m128i*>(high), highLevel);
        _mm_store_si128(reinterpret_cast<__m128i*>(k1), highCount);
        const unsigned atMost[4] = {a.atMost[0], a.atMost[1], b.atMost[0], b.atMost[1]};
        for (int j = 0; j < 4; ++j) DecideLevels(low[j], high[j], k1[j], ~atMost[j] & 0xFFFFu, mode, out[i + j]);
    }
    for (; i < count; ++i) out[i] = Quantise(block + 4 * i, stride, shift, mode);
}

namespace {

// Pair in each 128-bit half: x0 holds rows 0-1 and x1 rows 2-3 of four blocks, two a half.
// Sums per 64-bit lane; the raster masks of the samples at most the mean in atMost, the block
// of 64-bit lane g in entry g.
struct QuadStats {
    __m256i sum, highSum, lowCount;
    unsigned atMost[4];
};

__attribute__((target("avx2"))) inline QuadStats Quad(__m256i x0, __m256i x1) {
    const __m256i zero = _mm256_setzero_si256();
    QuadStats q;
    q.sum = _mm256_add_epi64(_mm256_sad_epu8(x0, zero), _mm256_sad_epu8(x1, zero));
    __m256i m = _mm256_srli_epi64(q.sum, 4);
    m = _mm256_or_si256(m, _mm256_slli_epi64(m, 8));
    m = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(m, 0), 0);
    const __m256i e0 = _mm256_cmpeq_epi8(_mm256_min_epu8(x0, m), x0);
    const __m256i e1 = _mm256_cmpeq_epi8(_mm256_min_epu8(x1, m), x1);
    q.highSum = _mm256_add_epi64(_mm256_sad_epu8(_mm256_andnot_si256(e0, x0), zero),
                                 _mm256_sad_epu8(_mm256_andnot_si256(e1, x1), zero));
    q.lowCount = _mm256_sad_epu8(_mm256_sub_epi8(zero, _mm256_add_epi8(e0, e1)), zero);
    const unsigned m0 = unsigned(_mm256_movemask_epi8(e0)), m1 = unsigned(_mm256_movemask_epi8(e1));
    for (int g = 0; g < 4; ++g) q.atMost[g] = ((m0 >> (8 * g)) & 0xFFu) | (((m1 >> (8 * g)) & 0xFFu) << 8);
    return q;
}

}  // namespace

__attribute__((target("avx2"))) void KBOR_BlockQuantiser::QuantiseRowAvx2(const uint8_t* block, size_t stride,
                                                                          int count, int shift, int mode, Block* out) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* p = block + 4 * i;
        const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + stride));
        const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * stride));
        const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * stride));
        // Per half: a holds blocks 0, 1 (4, 5), b blocks 2, 3 (6, 7).
        const QuadStats a = Quad(_mm256_unpacklo_epi32(r0, r1), _mm256_unpacklo_epi32(r2, r3));
        const QuadStats b = Quad(_mm256_unpackhi_epi32(r0, r1), _mm256_unpackhi_epi32(r2, r3));
        // Packed per half: a 32-bit lane per block, the eight in order. Then as the four-block
        // pass does.
        const __m256i sum = _mm256_packs_epi32(a.sum, b.sum), highSum = _mm256_packs_epi32(a.highSum, b.highSum);
        const __m256i lowCount = _mm256_packs_epi32(a.lowCount, b.lowCount);
        const __m256i highCount = _mm256_sub_epi32(_mm256_set1_epi32(16), lowCount);
        const __m256i lowMean = _mm256_cvttps_epi32(
            _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(sum, highSum)), _mm256_cvtepi32_ps(lowCount)));
        const __m256i highMean = _mm256_cvttps_epi32(_mm256_div_ps(
            _mm256_cvtepi32_ps(highSum), _mm256_max_ps(_mm256_cvtepi32_ps(highCount), _mm256_set1_ps(1.0f))));
        const __m128i shiftCount = _mm_cvtsi32_si128(shift);
        const __m256i lowLevel = _mm256_sra_epi32(lowMean, shiftCount);
        const __m256i uniform = _mm256_cmpeq_epi32(highCount, _mm256_setzero_si256());
        const __m256i highLevel = _mm256_blendv_epi8(_mm256_sra_epi32(highMean, shiftCount), lowLevel, uniform);
        alignas(32) int32_t low[8], high[8], k1[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(low), lowLevel);
        _mm256_store_si256(reinterpret_cast<__m256i*>(high), highLevel);
        _mm256_store_si256(reinterpret_cast<__m256i*>(k1), highCount);
        const unsigned atMost[8] = {a.atMost[0], a.atMost[1], b.atMost[0], b.atMost[1],
                                    a.atMost[2], a.atMost[3], b.atMost[2], b.atMost[3]};
        for (int j = 0; j < 8; ++j) DecideLevels(low[j], high[j], k1[j], ~atMost[j] & 0xFFFFu, mode, out[i + j]);
    }
    QuantiseRowSse2(block + 4 * i, stride, count - i, shift, mode, out + i);
}

void KBOR_BlockQuantiser::QuantiseRow(const uint8_t* block, size_t stride, int count, int shift, int mode, Block* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        QuantiseRowAvx2(block, stride, count, shift, mode, out);
    else
        QuantiseRowSse2(block, stride, count, shift, mode, out);
}

int KBOR_BlockQuantiser::Error(const Block& b, int shift, const uint8_t* block, size_t stride) {
    const int half = 1 << (shift - 1);
    const __m128i low = _mm_set1_epi8(char((b.low << shift) + half));
    __m128i rec = low;
    if (!b.flat) {
        const __m128i high = _mm_set1_epi8(char((b.high << shift) + half));
        // Mask bit i to byte i: every byte gets its half's mask byte, then its own bit is tested.
        __m128i m = _mm_cvtsi32_si128(int(b.highRows));
        m = _mm_unpacklo_epi8(m, m);
        m = _mm_unpacklo_epi16(m, m);
        m = _mm_unpacklo_epi32(m, m);
        const __m128i bit = _mm_set1_epi64x(0x8040201008040201ll);
        const __m128i isHigh = _mm_cmpeq_epi8(_mm_and_si128(m, bit), bit);
        rec = _mm_or_si128(_mm_and_si128(isHigh, high), _mm_andnot_si128(isHigh, low));
    }
    return kbor::Distance(kbor::Load4x4(block, stride), rec);
}

#else

KBOR_BlockQuantiser::Block KBOR_BlockQuantiser::Quantise(const uint8_t* block, size_t stride, int shift, int mode) {
    return QuantisePlain(block, stride, shift, mode);
}

void KBOR_BlockQuantiser::QuantiseRow(const uint8_t* block, size_t stride, int count, int shift, int mode, Block* out) {
    QuantiseRowPlain(block, stride, count, shift, mode, out);
}

int KBOR_BlockQuantiser::Error(const Block& b, int shift, const uint8_t* block, size_t stride) {
    return ErrorPlain(b, shift, block, stride);
}

#endif

void KBOR_BlockQuantiser::Reconstruct(const Block& b, int shift, uint8_t* block, size_t stride) {
    const int half = 1 << (shift - 1);
    const uint8_t low = uint8_t((b.low << shift) + half);
    Write(low, b.flat ? low : uint8_t((b.high << shift) + half), b.highRows, block, stride);
}

void KBOR_BlockQuantiser::Write(uint8_t lowValue, uint8_t highValue, unsigned highRows, uint8_t* block, size_t stride) {
    const uint32_t low = lowValue * 0x01010101u, high = highValue * 0x01010101u;
    for (int r = 0; r < 4; ++r) {
        const uint32_t row = low ^ ((low ^ high) & kByteMasks.word[(highRows >> (4 * r)) & 15]);
        std::memcpy(block + r * stride, &row, 4);
    }
}

void KBOR_BlockQuantiser::Pattern(const Block& b, uint32_t& bits, int& length) {
    if (b.high - b.low == 1) {
        bits = (uint32_t(b.quad[0] == 1) << 3) | (uint32_t(b.quad[1] == 1) << 2) | (uint32_t(b.quad[2] == 1) << 1) |
               uint32_t(b.quad[3] == 1);
        length = 4;
        return;
    }
    uint32_t v = 0;
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned code = b.quad[i];
        const int l = kPatterns.length[code];
        v = (v << l) | kPatterns.value[code][(b.flags >> (4 * i)) & 15];
        n += l;
    }
    bits = v;
    length = n;
}

int KBOR_BlockQuantiser::PatternBits(const Block& b) {
    if (b.high - b.low == 1) return 4;
    return kPatterns.length[b.quad[0]] + kPatterns.length[b.quad[1]] + kPatterns.length[b.quad[2]] +
           kPatterns.length[b.quad[3]];
}

KBOR_BlockQuantiser::Block KBOR_BlockQuantiser::Reference(const uint8_t s[16], int shift, int mode) {
    Block q;
    int sum = 0;
    for (int i = 0; i < 16; ++i) sum += s[i];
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
    if (k1 == 0) return q;
    const int high = (t1 / k1) >> shift;
    if (high == low) return q;
    const int K = high - low;
    bool allUniform = true;
    for (int i = 0; i < 4; ++i) {
        const int ones = k1q[i];
        const int zeros = 4 - ones;
        if (K == 1 || std::min(ones, zeros) * K <= mode) {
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
