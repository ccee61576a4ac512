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
    const int half = 1 << (shift - 1);
    const int levels = 256 >> shift;
    const int nLowHigh = levels - 1;
    const int offset = levels / 2 - 1;  // symbol index = symbol + offset
    const int chromaStart = 128 >> shift;
    const size_t ps = size_t(PlaneSize());
    const uint8_t* srcPlane[3] = {src, src + ps, src + 2 * ps};
    const size_t stride = size_t(m_width);

    int lowCounts[32] = {}, highCounts[32] = {}, flatCounts[32] = {};
    int rowU = chromaStart, rowV = chromaStart, rowLow = levels / 2 - 1, rowHigh = levels / 2, rowFlat = levels / 2;
    const int bw = m_width / 4, bh = m_height / 4;
    long long fixedBits = 0;  // every bit but the Huffman codes

    auto wrapLowHigh = [&](int d) { return d > offset ? d - nLowHigh : (d < -offset ? d + nLowHigh : d); };
    auto wrapFlat = [&](int d) { return d > offset + 1 ? d - levels : (d < -offset ? d + levels : d); };
    auto chromaLevel = [&](const uint8_t* p) { return (kbor::Sum4x4(p, stride) / 16 + half) >> shift; };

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
            const int stepU = Clamp3(chromaLevel(srcPlane[1] + at) - predU);
            const int stepV = Clamp3(chromaLevel(srcPlane[2] + at) - predV);
            predU += stepU;
            predV += stepV;
            kb.u = uint8_t((predU << shift) & 255);
            kb.v = uint8_t((predV << shift) & 255);
            const Quant q = KBOR_BlockQuantiser::Quantise(srcPlane[0] + at, stride, shift, m_codingMode);
            // The two chroma step codes, then the block's kind bit.
            const kbor::Code& pair = ct.stepPair[stepU + 3][stepV + 3];
            kb.chroma = uint16_t((pair.bits << 1) | uint32_t(q.flat));
            kb.chromaLength = uint8_t(pair.length + 1);
            kb.flat = q.flat;
            kb.low = uint8_t((q.low << shift) + half);
            if (!q.flat) {
                kb.high = uint8_t((q.high << shift) + half);
                kb.highRows = q.highRows;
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
                kb.high = kb.low;
                kb.highRows = 0;
                kb.patternLength = 0;
                kb.first = uint8_t(wrapFlat(q.low - predFlat) + offset);
                ++flatCounts[kb.first];
                predFlat = q.low;
            }
            fixedBits += kb.chromaLength + kb.patternLength;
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

    // The three codes, and the size the frame will have.
    const int* counts[3] = {lowCounts, highCounts, flatCounts};
    const int sizes[3] = {nLowHigh, nLowHigh, levels};
    const int lengthBits[3] = {4, 4, m_variant.flatLengthBits};
    long long bits = fixedBits;
    for (int k = 0; k < 3; ++k) {
        KeyTable& t = m_keyTables[k];
        t.n = sizes[k];
        t.lengthBits = lengthBits[k];
        m_huffman.BuildHuffmanCodes(t.n, t.codes, t.lengths, counts[k]);
        if (HuffmanCodeBuilder::LimitCodeLengths(t.n, t.codes, t.lengths, counts[k], (1 << t.lengthBits) - 1))
            ++m_keyLengthLimited;
        bits += t.n * t.lengthBits;
        for (int i = 0; i < t.n; ++i)
            bits += t.lengths[i] + (long long)counts[k][i] * t.lengths[i];
    }
    m_huffman.Release();
    return int(bits);
}

// The bits and the reconstruction of the key frame EncodeKey worked out; only a key frame that
// is sent needs them.
void KBOR_Codec::WriteKey()
{
    KborBitWriter& w = m_keyBits;
    w.Rewind();
    for (const KeyTable& t : m_keyTables) {
        for (int i = 0; i < t.n; ++i)
            w.Put(uint32_t(t.lengths[i]), t.lengthBits);
        for (int i = 0; i < t.n; ++i)
            if (t.lengths[i] > 0)
                w.Put(uint32_t(t.codes[i]), t.lengths[i]);
    }
    const KeyTable& low = m_keyTables[0];
    const KeyTable& high = m_keyTables[1];
    const KeyTable& flat = m_keyTables[2];
    for (const KeyBlock& kb : m_keyBlocks) {
        w.Put(kb.chroma, kb.chromaLength);
        if (!kb.flat) {
            w.Put(uint32_t(low.codes[kb.first]), low.lengths[kb.first]);
            w.Put(uint32_t(high.codes[kb.second]), high.lengths[kb.second]);
            w.Put(kb.pattern, kb.patternLength);
        } else {
            w.Put(uint32_t(flat.codes[kb.first]), flat.lengths[kb.first]);
        }
    }

    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    uint8_t* rec = m_keyRecon->planes;
    const int bw = m_width / 4, bh = m_height / 4;
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            const KeyBlock& kb = m_keyBlocks[size_t(by) * bw + bx];
            uint8_t* at = rec + size_t(by) * 4 * stride + size_t(bx) * 4;
            KBOR_BlockQuantiser::Write(kb.low, kb.high, kb.highRows, at, stride);
            Fill4x4(at + ps, stride, kb.u);
            Fill4x4(at + 2 * ps, stride, kb.v);
        }
}
