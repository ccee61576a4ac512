/*
 * Reduces 4x4 blocks of samples to at most two levels plus a pattern, and expands them again.
 * Gather reorders a block by 2x2 quadrants, Quantise turns it into a Quant, Reconstruct makes
 * samples from that, and Scatter puts them back into a plane. PatternBits and WritePattern must
 * agree on the length of the pattern, and both expect a Quant that is not flat.
 */
#include "encoding/kelbo/KBOR_Codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- block quantiser -------------------------------------------------------------------------

void KBOR_Codec::Gather(const uint8_t* plane, int x, int y, uint8_t out[16]) const
{
    // Quadrant q starts at column (q & 1) * 2 and row (q >> 1) * 2, so q = 3 starts at (2, 2).
    // Sample i thus lies in quadrant i >> 2, which Quantise and Reconstruct rely on.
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
    // The mean is rounded down, so k0 below is at least 1, and k1 is 0 only when all samples are
    // equal.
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
        // Making a quadrant uniform costs its minority count times the level gap: one odd sample
        // at a gap of 3 costs 3, accepted if m_codingMode is 3 or more. A gap of 1 makes every
        // quadrant uniform, which the 4-bit form in WritePattern depends on. A 2:2 tie follows the
        // block's majority, or low if that ties too.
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
    // The middle of the level's range: with a shift of 4, level 6 spans 96 to 111 and becomes 104.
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
            // The quadrant's first sample becomes the highest bit.
            w.Put((uint32_t(q.flags >> (i * 4 + 0)) & 1) << 3 | (uint32_t(q.flags >> (i * 4 + 1)) & 1) << 2 |
                      (uint32_t(q.flags >> (i * 4 + 2)) & 1) << 1 | (uint32_t(q.flags >> (i * 4 + 3)) & 1),
                  4);
        } else {
            w.PutBit(1);
            w.PutBit(q.quad[i]);
        }
    }
}
