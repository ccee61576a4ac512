/*
 * Codes a picture as a key frame of 4x4 blocks, each flat or two-level, whose levels are sent as
 * differences from predictors running along the row. KeyRowStarts must come first: it finds where
 * each row's predictors begin, which lets KeyRows quantise and count groups of rows independently.
 * KeyCodes then sums the counts, builds the three Huffman codes and returns the frame's size
 * without writing a bit. WriteKey, run last and only if the frame is sent, repeats the KeyChain
 * steps over the stored quantisation, so its symbols are the ones that were counted.
 */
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

namespace {

// Level arithmetic for one luma shift: shift 4 gives 16 levels, 15 low or high symbols and offset
// 7; shift 3 gives 32, 31 and 15. One symbol fewer is enough for low and high because low stays
// below the top level and high above 0.
struct KeyLevels {
    int shift, half, levels, nLowHigh, offset;
    explicit KeyLevels(int lumaShift)
        : shift(lumaShift), half(1 << (lumaShift - 1)), levels(256 >> lumaShift), nLowHigh(levels - 1),
          offset(levels / 2 - 1) {}
    int ChromaLevel(const uint8_t* p, size_t stride) const { return kbor::ChromaLevel(p, stride, shift); }
    // Folds a difference into -offset to offset by going round the 15 or 31 values. With shift 4,
    // low 12 after 2 differs by 10 and becomes -5; a reader gets 2 - 5 = -3 and adds 15 to reach
    // 12 again.
    int WrapLowHigh(int d) const { return d > offset ? d - nLowHigh : (d < -offset ? d + nLowHigh : d); }
    // Flat levels use the full range, so the fold is by 16 or 32 and the span has one more value
    // at the top: -7 to 8 with shift 4.
    int WrapFlat(int d) const { return d > offset + 1 ? d - levels : (d < -offset ? d + levels : d); }
};

// The predictors along a row of blocks, and what one block codes against them: its chroma
// steps and its luma symbols (first: low or flat, second: high).
struct KeyChain {
    int u, v, low, high, flat;
    int stepU = 0, stepV = 0, first = 0, second = 0;

    // Moves the predictors past one block and leaves its symbols in the fields. Counting and
    // writing both go through here, in the same block order; a difference between them would give
    // codes that were never counted.
    void Advance(const KeyLevels& k, const KBOR_BlockQuantiser::Block& q, int levelU, int levelV) {
        stepU = kbor::Clamp3(levelU - u);
        stepV = kbor::Clamp3(levelV - v);
        // The predictor moves by the limited step and not to the source level, so it stays equal
        // to what a reader of the bits can rebuild.
        u += stepU;
        v += stepV;
        if (!q.flat) {
            first = k.WrapLowHigh(q.low - low) + k.offset;
            second = k.WrapLowHigh(q.high - high) + k.offset;
            low = q.low;
            high = q.high;
        } else {
            // A flat block leaves low and high as they were, and second keeps its old value, so
            // second may be read only after a two-level block.
            first = k.WrapFlat(q.low - flat) + k.offset;
            flat = q.low;
        }
    }
};

}  // namespace

// Rounds up: a height of 40 has 10 rows of blocks and so 3 groups, the last with 2 rows.
int KBOR_Codec::KeyRowGroups() const { return (m_height / 4 + kKeyRowsPerGroup - 1) / kKeyRowsPerGroup; }

void KBOR_Codec::KeyRowStarts(const uint8_t* src) {
    // A row's predictors start where its first block left the row above's: the first blocks
    // alone give them all, so the rows can be coded in any order.
    const KeyLevels k(m_variant.lumaShift);
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    // The first row starts from the middle: with shift 4, chroma 8, low 7, high 8 and flat 8.
    KeyPredictors p{128 >> k.shift, 128 >> k.shift, k.levels / 2 - 1, k.levels / 2, k.levels / 2};
    const int bh = m_height / 4;
    for (int by = 0; by < bh; ++by) {
        m_keyRowStart[size_t(by)] = p;
        const uint8_t* at = src + size_t(by) * 4 * stride;
        p.u += Clamp3(k.ChromaLevel(at + ps, stride) - p.u);
        p.v += Clamp3(k.ChromaLevel(at + 2 * ps, stride) - p.v);
        const Quant q = KBOR_BlockQuantiser::Quantise(at, stride, k.shift, m_codingMode);
        // Unlike Advance, this sets the luma predictors of both kinds from the one block, as the
        // next row may open with either. Low 4 and high 11 give flat 7. A flat 15 gives low 14 and
        // high 15, a flat 0 gives low 0 and high 1, which keeps both inside the ranges their
        // folding needs.
        if (!q.flat) {
            p.low = q.low;
            p.high = q.high;
            p.flat = (q.low + q.high) / 2;
        } else {
            p.flat = q.low;
            p.low = q.low == k.levels - 1 ? k.levels - 2 : q.low;
            p.high = q.low == 0 ? 1 : q.low;
        }
    }
}

void KBOR_Codec::KeyRows(const uint8_t* src, int group) {
    const KeyLevels k(m_variant.lumaShift);
    const int shift = k.shift;
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    const uint8_t* srcPlane[3] = {src, src + ps, src + 2 * ps};
    // Counted in locals: stores through the row pointers could alias members.
    KeyCounts counts;
    long long fixedBits = 0;
    const int bw = m_width / 4, bh = m_height / 4;
    // The last group may have fewer than four rows.
    const int firstRow = group * kKeyRowsPerGroup, endRow = std::min(bh, firstRow + kKeyRowsPerGroup);
    const CodeTables& ct = Tables();
    const int mode = m_codingMode;
    for (int by = firstRow; by < endRow; ++by) {
        const KeyPredictors& start = m_keyRowStart[size_t(by)];
        KeyChain chain{start.u, start.v, start.low, start.high, start.flat};
        const size_t rowAt = size_t(by) * 4 * stride;
        // The picture usually comes cold from memory, in rows too short for the hardware to
        // guess: the next row of blocks is fetched while this one is coded.
        if (by + 1 < bh)
            for (int p = 0; p < 3; ++p)
                for (size_t r = 0; r < 4; ++r)
                    for (size_t x = 0; x < stride; x += 64)
                        __builtin_prefetch(srcPlane[p] + rowAt + (4 + r) * stride + x);
        const size_t rowBlock = size_t(by) * size_t(bw);
        // Groups write separate stretches of these arrays, so they can run at the same time.
        // WriteKey and IntraPrepare read them back later.
        Quant* const quant = &m_sourceQuant[rowBlock];
        uint8_t* const levelU = &m_sourceLevelU[rowBlock];
        uint8_t* const levelV = &m_sourceLevelV[rowBlock];
        KBOR_BlockQuantiser::QuantiseRow(srcPlane[0] + rowAt, stride, bw, shift, mode, quant);
        kbor::ChromaLevelsRow(srcPlane[1] + rowAt, srcPlane[2] + rowAt, stride, bw, shift, levelU, levelV);
        // Only the symbols' counts and the other bits' number: WriteKey makes the bits.
        for (int bx = 0; bx < bw; ++bx) {
            const Quant& q = quant[bx];
            chain.Advance(k, q, levelU[bx], levelV[bx]);
            // The two chroma step codes and the block's kind bit, then a pattern.
            fixedBits += ct.stepPair[chain.stepU + 3][chain.stepV + 3].length + 1;
            if (!q.flat) {
                ++counts.low[chain.first];
                ++counts.high[chain.second];
                fixedBits += KBOR_BlockQuantiser::PatternBits(q);
            } else {
                ++counts.flat[chain.first];
            }
        }
    }
    counts.fixedBits = fixedBits;
    // Each group has its own entry, so no lock is needed, and KeyCodes adds them up once all
    // groups are done.
    m_keyCounts[size_t(group)] = counts;
}

int KBOR_Codec::KeyCodes() {
    const KeyLevels k(m_variant.lumaShift);
    KeyCounts all;
    // The sums come out the same however the groups were shared among threads, and so do the
    // codes.
    for (int g = 0; g < KeyRowGroups(); ++g) {
        const KeyCounts& part = m_keyCounts[size_t(g)];
        for (int i = 0; i < 32; ++i) {
            all.low[i] += part.low[i];
            all.high[i] += part.high[i];
            all.flat[i] += part.flat[i];
        }
        all.fixedBits += part.fixedBits;
    }
    // The three codes, and the size the frame will have.
    const int* counts[3] = {all.low, all.high, all.flat};
    const int sizes[3] = {k.nLowHigh, k.nLowHigh, k.levels};
    const int lengthBits[3] = {4, 4, m_variant.flatLengthBits};
    long long bits = all.fixedBits;
    for (int t = 0; t < 3; ++t) {
        KeyTable& table = m_keyTables[t];
        table.n = sizes[t];
        table.lengthBits = lengthBits[t];
        m_huffman.BuildHuffmanCodes(table.n, table.codes, table.lengths, counts[t]);
        // A code length is sent in lengthBits bits, so 4 bits allow at most 15; longer codes are
        // shortened to fit.
        if (HuffmanCodeBuilder::LimitCodeLengths(table.n, table.codes, table.lengths, counts[t],
                                                 (1 << table.lengthBits) - 1))
            ++m_counters.lengthLimited;
        // Counts what WriteKey will put out: a length field per symbol, each used code once in the
        // table, then once per occurrence. A 3-bit code used 20 times adds 3 + 60 bits besides its
        // field.
        bits += table.n * table.lengthBits;
        for (int i = 0; i < table.n; ++i) bits += table.lengths[i] + (long long)counts[t][i] * table.lengths[i];
    }
    m_huffman.Release();
    return int(bits);
}

// The whole analysis on the caller's thread. KeyCodes needs the counts of every group from this
// same picture, so it comes last.
int KBOR_Codec::EncodeKey(const uint8_t* src) {
    KeyRowStarts(src);
    for (int g = 0; g < KeyRowGroups(); ++g) KeyRows(src, g);
    return KeyCodes();
}

// The bits and the reconstruction of the key frame EncodeKey worked out; only a key frame that
// is sent needs them.
void KBOR_Codec::WriteKey() {
    // Reads the quantisation, row starts and tables of the last analysis, so it must run before
    // another picture's key rows replace them.
    KborBitWriter& w = m_keyBits;
    w.Rewind();
    for (const KeyTable& t : m_keyTables) {
        // A table goes out as its lengths in full, then the codes. Length 0 marks a symbol that
        // does not occur, and no code follows for it.
        for (int i = 0; i < t.n; ++i) w.Put(uint32_t(t.lengths[i]), t.lengthBits);
        for (int i = 0; i < t.n; ++i)
            if (t.lengths[i] > 0) w.Put(uint32_t(t.codes[i]), t.lengths[i]);
    }
    const KeyTable& low = m_keyTables[0];
    const KeyTable& high = m_keyTables[1];
    const KeyTable& flat = m_keyTables[2];
    const KeyLevels k(m_variant.lumaShift);
    const CodeTables& ct = Tables();
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    uint8_t* rec = m_keyRecon->planes;
    const int bw = m_width / 4, bh = m_height / 4;
    for (int by = 0; by < bh; ++by) {
        const KeyPredictors& start = m_keyRowStart[size_t(by)];
        // Each row restarts from its stored predictors exactly as in KeyRows; carrying the chain
        // over from the previous row would produce other symbols.
        KeyChain chain{start.u, start.v, start.low, start.high, start.flat};
        for (int bx = 0; bx < bw; ++bx) {
            const size_t block = size_t(by) * size_t(bw) + size_t(bx);
            const Quant& q = m_sourceQuant[block];
            chain.Advance(k, q, m_sourceLevelU[block], m_sourceLevelV[block]);
            const kbor::Code& pair = ct.stepPair[chain.stepU + 3][chain.stepV + 3];
            // The kind bit, 1 for flat, is appended below the two step codes so that one write
            // covers the three.
            w.Put((pair.bits << 1) | uint32_t(q.flat), pair.length + 1);
            if (!q.flat) {
                w.Put(uint32_t(low.codes[chain.first]), low.lengths[chain.first]);
                w.Put(uint32_t(high.codes[chain.second]), high.lengths[chain.second]);
                WritePattern(w, q);
            } else {
                w.Put(uint32_t(flat.codes[chain.first]), flat.lengths[chain.first]);
            }
            uint8_t* at = rec + size_t(by) * 4 * stride + size_t(bx) * 4;
            KBOR_BlockQuantiser::Reconstruct(q, k.shift, at, stride);
            // Chroma is rebuilt from the chain's limited level and not from the source, so this
            // picture shows the same lag after a sharp change as a decoded one.
            kbor::Fill4x4(at + ps, stride, uint8_t((chain.u << k.shift) & 255));
            kbor::Fill4x4(at + 2 * ps, stride, uint8_t((chain.v << k.shift) & 255));
        }
    }
}
