#include "encoding/kelbo/KBOR_Codec.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using kbor::Clamp3;
using kbor::CodeTables;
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
