#include "encoding/kelbo/KBOR_Codec.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using kbor::Clamp3;
using kbor::CodeTables;
using kbor::Fill4x4;
using kbor::Tables;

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
    const size_t stride = size_t(m_width);

    int lowCounts[32] = {}, highCounts[32] = {}, flatCounts[32] = {};
    int rowU = chromaStart, rowV = chromaStart, rowLow = levels / 2 - 1, rowHigh = levels / 2, rowFlat = levels / 2;
    const int bw = m_width / 4, bh = m_height / 4;

    auto wrapLowHigh = [&](int d) { return d > offset ? d - nLowHigh : (d < -offset ? d + nLowHigh : d); };
    auto wrapFlat = [&](int d) { return d > offset + 1 ? d - levels : (d < -offset ? d + levels : d); };

    const CodeTables& ct = Tables();
    for (int by = 0; by < bh; ++by) {
        int predU = rowU, predV = rowV, predLow = rowLow, predHigh = rowHigh, predFlat = rowFlat;
        const size_t rowAt = size_t(by) * 4 * stride;
        // The picture usually comes cold from memory, in rows too short for the hardware to
        // guess: the next row of blocks is fetched while this one is coded.
        if (by + 1 < bh)
            for (int p = 0; p < 3; ++p)
                for (size_t r = 0; r < 4; ++r)
                    for (size_t x = 0; x < stride; x += 64)
                        __builtin_prefetch(srcPlane[p] + rowAt + (4 + r) * stride + x);
        for (int bx = 0; bx < bw; ++bx) {
            KeyBlock& kb = m_keyBlocks[size_t(by) * bw + bx];
            const size_t at = rowAt + size_t(bx) * 4;
            // The two chroma step codes, then the block's kind bit.
            uint32_t chroma = 0;
            int chromaLength = 0;
            int* preds[2] = {&predU, &predV};
            for (int c = 0; c < 2; ++c) {
                const int level = (kbor::Sum4x4(srcPlane[c + 1] + at, stride) / 16 + (1 << (shift - 1))) >> shift;
                const int step = Clamp3(level - *preds[c]);
                *preds[c] += step;
                chroma = (chroma << ct.step[step + 3].length) | ct.step[step + 3].bits;
                chromaLength += ct.step[step + 3].length;
                Fill4x4(rec[c + 1] + at, stride, uint8_t((*preds[c] << shift) & 255));
            }
            const Quant q = KBOR_BlockQuantiser::Quantise(srcPlane[0] + at, stride, shift, m_codingMode);
            KBOR_BlockQuantiser::Reconstruct(q, shift, rec[0] + at, stride);
            kb.flat = q.flat;
            kb.chroma = uint16_t((chroma << 1) | uint32_t(q.flat));
            kb.chromaLength = uint8_t(chromaLength + 1);
            if (!q.flat) {
                kb.first = uint8_t(wrapLowHigh(q.low - predLow) + offset);
                kb.second = uint8_t(wrapLowHigh(q.high - predHigh) + offset);
                ++lowCounts[kb.first];
                ++highCounts[kb.second];
                predLow = q.low;
                predHigh = q.high;
                uint32_t pattern;
                int patternLength;
                KBOR_BlockQuantiser::Pattern(q, pattern, patternLength);
                kb.pattern = pattern;
                kb.patternLength = uint8_t(patternLength);
            } else {
                kb.first = uint8_t(wrapFlat(q.low - predFlat) + offset);
                ++flatCounts[kb.first];
                predFlat = q.low;
            }
            if (bx == 0) {
                rowU = predU;
                rowV = predV;
                if (!q.flat) {
                    rowLow = q.low;
                    rowHigh = q.high;
                    rowFlat = (q.low + q.high) / 2;
                } else {
                    rowFlat = q.low;
                    rowLow = q.low == levels - 1 ? levels - 2 : q.low;
                    rowHigh = q.low == 0 ? 1 : q.low;
                }
            }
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

    for (const KeyBlock& kb : m_keyBlocks) {
        w.Put(kb.chroma, kb.chromaLength);
        if (!kb.flat) {
            w.Put(uint32_t(lowCodes[kb.first]), lowLengths[kb.first]);
            w.Put(uint32_t(highCodes[kb.second]), highLengths[kb.second]);
            w.Put(kb.pattern, kb.patternLength);
        } else {
            w.Put(uint32_t(flatCodes[kb.first]), flatLengths[kb.first]);
        }
    }
    return int(w.BitCount());
}
