/*
 * Codes a picture as a delta frame in two passes. EncodeDelta first has AnalyseRows settle each
 * 16x16 block as one motion offset or a tree of 8x8 and 4x4 blocks, building the reconstruction in
 * m_deltaRecon on the way because later intra blocks predict from it. It then adds up what the
 * finished trees would cost under the offset schemes, picks a scheme per block size and writes the
 * trees in the order they were analysed. Macroblock rows may run on several threads, with
 * m_rowStarted guarding the one place where a row reads another's output. KeyPass and the keyRows
 * flag let the key frame's rows use the same workers.
 */
#include "encoding/kelbo/KBOR_Codec.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <functional>
#include <sched.h>
#include <thread>

using kbor::Clamp3;
using kbor::Code;
using kbor::CodeTables;
using kbor::Tables;

// ---- delta frames ----------------------------------------------------------------------------

template <int side>
void KBOR_Codec::CopyFromReference(int x, int y, int dx, int dy) {
    // The three planes are equally large and lie one after another, so one offset plus c * ps
    // reaches the same sample in each and chroma moves with luma. Nothing is clipped here: dx and
    // dy must already keep the square inside the reference.
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    const uint8_t* from = m_reference->planes + size_t(y + dy) * stride + (x + dx);
    uint8_t* to = m_deltaRecon->planes + size_t(y) * stride + x;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < side; ++r) std::memcpy(to + c * ps + r * stride, from + c * ps + r * stride, side);
}

void KBOR_Codec::IntraPredictors(int x, int y, int predictor[2]) const {
    const int shift = m_variant.lumaShift;
    // The first block has no neighbour and starts from the middle level: 8 with shift 4, 16 with
    // shift 3.
    if (x == 0 && y == 0) {
        predictor[0] = predictor[1] = 128 >> shift;
        return;
    }
    // The left block, else the upper one. The only block another analysis row writes is the
    // bottom-left one of the row above.
    if (x == 0 && y % 16 == 0) m_rowStarted[y / 16 - 1].wait(0, std::memory_order_acquire);
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    // The block read starts 4 samples to the left or, in the first column, 4 rows up. At x = 0, y
    // = 16 that is the block at y = 12, which the row above writes with its first macroblock;
    // hence the wait, whose acquire pairs with the release store in AnalyseRows.
    const uint8_t* at =
        m_deltaRecon->planes + ps + (x > 0 ? size_t(y) * stride + size_t(x - 4) : size_t(y - 4) * stride + size_t(x));
    predictor[0] = kbor::ChromaLevel(at, stride, shift);
    predictor[1] = kbor::ChromaLevel(at + ps, stride, shift);
}

// Writes nothing, so the block can still take a motion offset afterwards: the errors become search
// limits in AnalyseBlock8 and the bits the price to beat in AnalyseBlock4. The left and upper
// neighbours must already be final in m_deltaRecon.
KBOR_Codec::Intra4 KBOR_Codec::IntraPrepare(int x, int y) const {
    const CodeTables& ct = Tables();
    const int shift = m_variant.lumaShift;
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    const size_t at = size_t(y) * stride + x;
    // When the key frame's rows of this macroblock row are done, the source block's
    // quantisation and chroma levels are theirs.
    const size_t block = size_t(y / 4) * size_t(m_width / 4) + size_t(x / 4);
    Intra4 in;
    int levelU, levelV;
    if (m_keyRowsDone) {
        in.q = m_sourceQuant[block];
        levelU = m_sourceLevelU[block];
        levelV = m_sourceLevelV[block];
    } else {
        // Without key rows the stored arrays may still describe another picture, so the block is
        // quantised from the source here.
        in.q = KBOR_BlockQuantiser::Quantise(m_src + at, stride, shift, m_codingMode);
        levelU = kbor::ChromaLevel(m_src + ps + at, stride, shift);
        levelV = kbor::ChromaLevel(m_src + 2 * ps + at, stride, shift);
    }
    in.lumaError = KBOR_BlockQuantiser::Error(in.q, shift, m_src + at, stride);
    int predictor[2];
    IntraPredictors(x, y, predictor);
    // A step moves at most 3 levels, so a sharp chroma change is spread over several blocks. From
    // predictor 8 to level 13 the step is 3; the block is rebuilt at level 11 (176 with shift 4),
    // and a right neighbour predicting from it can cover the remaining 2.
    const int stepU = Clamp3(levelU - predictor[0]);
    const int stepV = Clamp3(levelV - predictor[1]);
    in.uStep = stepU;
    in.vStep = stepV;
    in.uValue = uint8_t(((predictor[0] + stepU) << shift) & 255);
    in.vValue = uint8_t(((predictor[1] + stepV) << shift) & 255);
    if (m_variant.adaptiveChroma)
        in.chromaError = kbor::DistanceTo(m_src + ps + at, stride, in.uValue) +
                         kbor::DistanceTo(m_src + 2 * ps + at, stride, in.vValue);
    const int levelBits = 8 - shift;
    // The leading 0 bit is left out; AnalyseBlock4 adds it when it compares. With shift 4 a flat
    // block takes the step codes plus 5 bits, a two-level one the step codes plus 9 bits and its
    // pattern.
    in.bits = ct.stepPair[stepU + 3][stepV + 3].length +
              (in.q.flat ? 1 + levelBits : 1 + 2 * levelBits + KBOR_BlockQuantiser::PatternBits(in.q));
    return in;
}

// Call this only once intra has been chosen, and before the next block is prepared, since that
// block may take its chroma predictors from the samples written here.
void KBOR_Codec::IntraWrite(int x, int y, const Intra4& intra) {
    const size_t ps = size_t(PlaneSize()), stride = size_t(m_width);
    uint8_t* to = m_deltaRecon->planes + size_t(y) * stride + x;
    KBOR_BlockQuantiser::Reconstruct(intra.q, m_variant.lumaShift, to, stride);
    kbor::Fill4x4(to + ps, stride, intra.uValue);
    kbor::Fill4x4(to + 2 * ps, stride, intra.vValue);
}

// Settles a 4x4 block, the smallest size, where intra data is the fallback. The reconstruction is
// written before returning, whichever way it goes.
void KBOR_Codec::AnalyseBlock4(KBOR_BlockSearch& search, int x, int y, int lumaLimit, int chromaLimit,
                               const Intra4& intra, Block4& b) {
    const CodeTables& ct = Tables();
    const KBOR_BlockSearch::Result s = search.Search(x, y, 4, lumaLimit, chromaLimit, m_c[2]);
    // Field by field: a block cleared whole and then patched is read back in one piece (stall).
    b.uStep = int8_t(intra.uStep);
    b.vStep = int8_t(intra.vStep);
    // The intra data is stored even when an offset wins; the writer and the counter look at it
    // only where the intra flag is set.
    b.q = intra.q;
    // Intra when nothing matched, or when the offset's codes are no shorter than the intra data.
    if (s.cost > lumaLimit || ct.a[s.dx + 7].length + ct.a[s.dy + 7].length + 1 >= intra.bits + 1) {
        // Both sides of the comparison include the block's first bit. With intra.bits at 9, an
        // offset wins only if its two codes take 8 bits or fewer. The lengths come from table a
        // whatever scheme is sent later, because the schemes are chosen after the analysis.
        b.intra = true;
        b.dx = 0;
        b.dy = 0;
        IntraWrite(x, y, intra);
        return;
    }
    b.intra = false;
    b.dx = int8_t(s.dx);
    b.dy = int8_t(s.dy);
    CopyFromReference<4>(x, y, s.dx, s.dy);
}

// Tries one offset for the 8x8 block and goes down to 4x4 blocks only when its cost exceeds the
// limit. The children run left to right, then down, because each one's intra chroma starts from a
// neighbour already rebuilt.
void KBOR_Codec::AnalyseBlock8(KBOR_BlockSearch& search, int x, int y, int lumaLimit, int chromaLimit, Block8& b) {
    const KBOR_BlockSearch::Result s = search.Search(x, y, 8, lumaLimit, chromaLimit, m_c[1]);
    if (s.cost <= lumaLimit) {
        b.split = false;
        b.dx = int8_t(s.dx);
        b.dy = int8_t(s.dy);
        CopyFromReference<8>(x, y, s.dx, s.dy);
        return;
    }
    b.split = true;
    for (int k = 0; k < 4; ++k) {
        const int cx = x + (k & 1) * 4, cy = y + (k >> 1) * 4;
        // The neighbours the chroma predictor reads are final here: the left one is an earlier
        // child or block of this row, the upper one was coded before.
        const Intra4 intra = IntraPrepare(cx, cy);
        int luma, chroma;
        // The block's own intra error serves as the limit when it is above the fixed threshold, so
        // a match is not refused for being slightly off where intra coding would be no closer. The
        // first child gets a little more room: a luma error of 200 becomes 203, a chroma error of
        // 200 becomes 218.
        if (m_variant.adaptiveChroma) {
            int lumaError = intra.lumaError, chromaError = intra.chromaError;
            if (k == 0) {
                lumaError = (lumaError * 260) >> 8;
                chromaError = (chromaError * 280) >> 8;
            }
            luma = std::max(m_a[2], lumaError);
            chroma = std::max(m_b[2], chromaError);
        } else {
            luma = std::max(m_a[2], intra.lumaError);
            chroma = m_b[2];
        }
        AnalyseBlock4(search, cx, cy, luma, chroma, intra, b.child[k]);
    }
    const Block4* c = b.child;
    // Four children that moved by the same offset are sent as one block, which saves the split bit
    // and three offsets. The samples copied are those a whole 8x8 copy would give, so the
    // reconstruction stays as it is. The children's data remains in the tree but is ignored once
    // split is false.
    bool same = true;
    for (int k = 0; k < 4; ++k) same = same && !c[k].intra && c[k].dx == c[0].dx && c[k].dy == c[0].dy;
    if (same) {
        b.split = false;
        b.dx = c[0].dx;
        b.dy = c[0].dy;
    }
}

// The same scheme one size up: one offset if it costs no more than m_a[0], otherwise four 8x8
// blocks under the limits m_a[1] and m_b[1].
void KBOR_Codec::AnalyseMacroblock(KBOR_BlockSearch& search, int x, int y, Block16& b) {
    const KBOR_BlockSearch::Result s = search.Search(x, y, 16, m_a[0], m_b[0], m_c[0]);
    if (s.cost <= m_a[0]) {
        b.split = false;
        b.dx = int8_t(s.dx);
        b.dy = int8_t(s.dy);
        CopyFromReference<16>(x, y, s.dx, s.dy);
        return;
    }
    b.split = true;
    for (int k = 0; k < 4; ++k) AnalyseBlock8(search, x + (k & 1) * 8, y + (k >> 1) * 8, m_a[1], m_b[1], b.child[k]);
    const Block8* c = b.child;
    // This runs after the 8x8 merges, so sixteen 4x4 blocks with one common offset end up as a
    // single 16x16 block.
    bool same = true;
    for (int k = 0; k < 4; ++k) same = same && !c[k].split && c[k].dx == c[0].dx && c[k].dy == c[0].dy;
    if (same) {
        b.split = false;
        b.dx = c[0].dx;
        b.dy = c[0].dy;
    }
}

// Adds the price of one offset under all four schemes at once. The first bit 1 is left out since
// it is the same in each. These sums must agree with what WriteWholePlain puts out, or the
// cheapest scheme is misjudged.
void KBOR_Codec::CountOffset(int size, int dx, int dy) {
    const CodeTables& ct = Tables();
    const bool zero = dx == 0 && dy == 0;
    const int lenA = ct.a[dx + 7].length + ct.a[dy + 7].length;
    int* bits = m_schemeBits[size];
    bits[0] += lenA;
    // Scheme 1 spends a flag bit, and with dx 0 drops the first bit of the dy code: codes of 7
    // bits together then cost 1 + 7 - 1 = 7.
    bits[1] += zero ? 1 : 1 + lenA - (dx == 0 ? 1 : 0);
    bits[2] += zero ? 4 : 8;
    bits[3] += zero ? 3 : ct.b[dx + 7].length + (dx != 0 ? ct.b[dy + 7].length : ct.c[dy + 7].length);
    ++m_frameCounts.wholeBlocks[size];
    if (!zero) ++m_frameCounts.movedBlocks[size];
}

void KBOR_Codec::WriteWholePlain(KborBitWriter& w, int scheme, int dx, int dy) {
    const CodeTables& ct = Tables();
    const bool zero = dx == 0 && dy == 0;
    const Code& ax = ct.a[dx + 7];
    const Code& ay = ct.a[dy + 7];
    w.PutBit(1);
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
        // A zero offset has left by now, so when dx is 0, dy cannot be. That is what makes the
        // first bit of its code redundant.
        w.PutBit(0);
        w.Put(ax.bits, ax.length);
        if (dx == 0)
            w.Put(ay.bits, ay.length - 1);  // the dropped first bit is always 0
        else
            w.Put(ay.bits, ay.length);
        break;
    case 2:
        // Two four-bit two's complement values, dx first: (-3, 2) gives 0xD2. Offsets stop at -7,
        // so the nibble 8 cannot be a dx and is free to mean a zero offset in half the bits.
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
            // With dx 0 the dy is known to be nonzero, so it has a table of its own; CountOffset
            // makes the same choice.
            const Code& cy = dx != 0 ? ct.b[dy + 7] : ct.c[dy + 7];
            w.Put(cy.bits, cy.length);
        }
        break;
    }
}

void KBOR_Codec::WriteWhole(KborBitWriter& w, int scheme, int dx, int dy) {
    // The table entries include the first bit 1. Offsets must lie in -7 to 7, as they index 15
    // entries each way.
    const Code& c = Tables().whole[scheme & 3][dx + 7][dy + 7];
    w.Put(c.bits, c.length);
}

void KBOR_Codec::WritePattern(KborBitWriter& w, const Quant& q) {
    uint32_t bits;
    int length;
    KBOR_BlockQuantiser::Pattern(q, bits, length);
    w.Put(bits, length);
}

void KBOR_Codec::WriteIntraPlain(KborBitWriter& w, int levelBits, int uStep, int vStep, const Quant& q) {
    const CodeTables& ct = Tables();
    w.PutBit(0);
    w.Put(ct.step[uStep + 3].bits, ct.step[uStep + 3].length);
    w.Put(ct.step[vStep + 3].bits, ct.step[vStep + 3].length);
    // The kind bit is 1 for a flat block, which sends its low level alone; a two-level block sends
    // low, high and then the pattern.
    if (q.flat) {
        w.PutBit(1);
        w.Put(uint32_t(q.low), levelBits);
    } else {
        w.PutBit(0);
        w.Put(uint32_t(q.low), levelBits);
        w.Put(uint32_t(q.high), levelBits);
        WritePattern(w, q);
    }
}

// The bit 0 and both step codes in one write; the kind bit, the levels and the pattern (at most
// 1 + 2 * 5 + 20 bits) in another.
void KBOR_Codec::WriteIntra(KborBitWriter& w, int levelBits, int uStep, int vStep, const Quant& q) {
    const Code& steps = Tables().stepPair[uStep + 3][vStep + 3];
    // The code is written one bit wider than it is, so the extra top bit comes out as the leading
    // 0 that marks an intra block. This needs the bits above the code's length to be clear.
    w.Put(steps.bits, steps.length + 1);
    if (q.flat) {
        // The kind bit 1 sits just above the level: low 9 with 4 level bits becomes 11001.
        w.Put((1u << levelBits) | uint32_t(q.low), 1 + levelBits);
        return;
    }
    uint32_t pattern;
    int length;
    KBOR_BlockQuantiser::Pattern(q, pattern, length);
    // Low goes above high, and the width in the Put below has one spare bit on top for the kind
    // bit 0. Low 5 and high 12 with 4 level bits give 0 0101 1100, followed by the pattern. A
    // level wider than levelBits would spill into its neighbour.
    const uint32_t levels = (uint32_t(q.low) << levelBits) | uint32_t(q.high);
    w.Put((levels << length) | pattern, 1 + 2 * levelBits + length);
}

// Needs m_selector settled for the whole frame. The first bit tells the reader what follows: 1 is
// an offset for the whole block, 0 is a split, or intra data at the 4x4 size.
void KBOR_Codec::WriteBlock8(KborBitWriter& w, const Block8& b) const {
    if (!b.split) {
        WriteWhole(w, m_selector[1], b.dx, b.dy);
        return;
    }
    w.PutBit(0);
    const int levelBits = 8 - m_variant.lumaShift;
    for (const Block4& c : b.child) {
        if (!c.intra)
            WriteWhole(w, m_selector[2], c.dx, c.dy);
        else
            WriteIntra(w, levelBits, c.uStep, c.vStep, c.q);
    }
}

// Walks the tree just as WriteBlock8 does, so the scheme sums cover exactly the offsets that are
// sent. Intra blocks cost the same under any scheme and are merely counted.
void KBOR_Codec::CountBlock8(const Block8& b) {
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

bool KBOR_Codec::SetSearchKernel(KBOR_BlockSearch::Kernel kernel) {
    // A throwaway search tests the kernel first, so a refusal changes nothing. Existing searches
    // switch at once and later ones pick it up in PrepareAnalysis; call this between pictures,
    // since the workers use those searches.
    KBOR_BlockSearch probe;
    if (!probe.UseKernel(kernel)) return false;
    m_searchKernel = kernel;
    for (auto& s : m_searches) s->UseKernel(kernel);
    return true;
}

// 0 stands for the default. The pool itself is rebuilt at the next PrepareAnalysis.
void KBOR_Codec::SetAnalysisThreads(int threads) { m_analysisThreads = threads > 0 ? threads : 0; }

int KBOR_Codec::GetAnalysisThreads() const { return m_analysisThreads > 0 ? m_analysisThreads : 1; }

// The processors this process may run on: its CPU mask, which a container, taskset or a
// cgroup may have narrowed below what the machine has.
int KBOR_Codec::UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // The mask call can fail, for instance when the kernel's mask is larger than cpu_set_t.
    // hardware_concurrency may answer 0 for unknown, which counts as one processor.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

int KBOR_Codec::AnalysisWorkers(int rows) const {
    // A helper costs a wake-up, a sleep and shared caches each picture, more than its share of
    // the rows saves in CPU: only a count set on purpose (for wall time) uses helpers.
    return std::max(1, std::min(GetAnalysisThreads(), rows));
}

// Threads and searches are kept from picture to picture and rebuilt only when the worker count
// changes. A picture under 16 lines has no macroblock row but still gets one worker, because
// EncodeDelta codes the bottom edge with m_searches[0].
void KBOR_Codec::PrepareAnalysis(int rows) {
    const int wanted = AnalysisWorkers(rows);
    if (wanted != m_poolWanted || m_searches.empty()) {
        m_pool.reset();
        if (wanted > 1) m_pool = std::make_unique<KBOR_AnalysisPool>(wanted);
        m_poolWanted = wanted;
        const int workers = m_pool ? m_pool->Size() : 1;
        m_searches.resize(size_t(workers));
        for (auto& s : m_searches)
            if (!s) {
                s = std::make_unique<KBOR_BlockSearch>();
                s->UseKernel(m_searchKernel);
            }
    }
    if (m_rowCount != rows) {
        m_rowStarted = std::make_unique<std::atomic<int>[]>(size_t(std::max(rows, 1)));
        m_rowCount = rows;
    }
    // A flag left at 1 from the previous picture would let a row read its upper neighbour before
    // it is rebuilt. Relaxed order is enough as no worker is running yet.
    for (int r = 0; r < rows; ++r) m_rowStarted[r].store(0, std::memory_order_relaxed);
}

// Rows of macroblocks go to the workers in order. A row reads only the two pictures and what
// it writes itself, except that an intra block at its top-left corner predicts chroma from the
// bottom-left block of the row above: that block waits until the row above has finished its
// first macroblock (IntraPredictors).
// A row first codes the key frame's group of rows it covers (its intra blocks reuse them, and
// the source is then in the cache for both); the key frame's groups below the last macroblock
// row come after the rows.
void KBOR_Codec::AnalyseRows(int h16, int w16, bool edgeColumn, bool keyRows) {
    static_assert(kKeyRowsPerGroup * 4 == 16, "a key group per macroblock row");
    const int rows = h16 / 16, perRow = w16 / 16;
    const int keyGroups = KeyRowGroups();
    PrepareAnalysis(rows);
    const KBOR_SearchFrame frame{m_src, m_reference->planes, m_width, m_height, m_searchPositions, m_penalty};
    // Rows are handed out from the top, so whenever a row waits in IntraPredictors the row above
    // has already been taken by a worker. Row 0 waits for nobody, so the chain of waits always
    // ends.
    std::atomic<int> next{0};
    // Key groups numbered from rows upward have no macroblock row to run with. A height of 40
    // gives 2 macroblock rows but 3 key groups, so group 2 is taken from this counter.
    std::atomic<int> nextSide{rows};
    const std::function<void(int)> job = [&](int worker) {
        KBOR_BlockSearch& search = *m_searches[size_t(worker)];
        for (;;) {
            const int r = next.fetch_add(1, std::memory_order_relaxed);
            if (r >= rows) break;
            const int y = r * 16;
            // This has to come before the row's macroblocks: with m_keyRowsDone set, IntraPrepare
            // reads the quantisation stored here.
            if (keyRows) KeyRows(m_src, r);
            for (int m = 0; m < perRow; ++m) {
                search.Begin(frame, m * 16, y);
                AnalyseMacroblock(search, m * 16, y, m_macroblocks[size_t(r) * perRow + m]);
                if (m == 0) {
                    // The release makes the first macroblock's samples visible to the row below
                    // before the flag is seen. Setting it later in the row would only hold that
                    // row up longer.
                    m_rowStarted[r].store(1, std::memory_order_release);
                    m_rowStarted[r].notify_all();
                }
            }
            // A width such as 360 leaves a strip 8 samples wide, which gets one 8x8 block per
            // macroblock row, at the top of the row.
            if (edgeColumn) {
                search.Begin(frame, w16, y);
                AnalyseBlock8(search, w16, y, m_a[1], m_b[1], m_edgeBlocks[size_t(r)]);
            }
        }
        if (keyRows)
            for (int g = nextSide.fetch_add(1, std::memory_order_relaxed); g < keyGroups;
                 g = nextSide.fetch_add(1, std::memory_order_relaxed))
                KeyRows(m_src, g);
    };
    // The job refers to locals of this function, so they must outlive its last use by a worker.
    if (m_pool)
        m_pool->Run(job, m_poolWanted);
    else
        job(0);
}

// The starting predictors come first; after that the groups depend on nothing from each other and
// can be taken in any order. The counts are left in m_keyCounts for KeyCodes.
void KBOR_Codec::KeyPass(const uint8_t* src) {
    KeyRowStarts(src);
    const int groups = KeyRowGroups();
    std::atomic<int> next{0};
    const std::function<void(int)> job = [&](int) {
        for (int g = next.fetch_add(1, std::memory_order_relaxed); g < groups;
             g = next.fetch_add(1, std::memory_order_relaxed))
            KeyRows(src, g);
    };
    if (m_pool)
        m_pool->Run(job, m_poolWanted);
    else
        job(0);
}

// Returns the frame's size in bits. With keyRows set, KeyRowStarts must already have run for this
// picture, because KeyRows reads the predictors it leaves and nothing here calls it.
int KBOR_Codec::EncodeDelta(const uint8_t* src, bool keyRows) {
    m_src = src;
    m_keyRowsDone = keyRows;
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

    AnalyseRows(h16, w16, edgeColumn, keyRows);
    // m_edgeBlocks holds the right column's blocks first, one per macroblock row, then the bottom
    // row from left to right. The writing loop below relies on that order.
    size_t edge = edgeColumn ? size_t(h16 / 16) : 0;
    if (edgeRow) {
        // The bottom row is coded here after the rows have finished, so the first worker's search
        // is free and the blocks above are final; the wait in IntraPredictors passes at once.
        KBOR_BlockSearch& search = *m_searches[0];
        const KBOR_SearchFrame frame{src, m_reference->planes, m_width, m_height, m_searchPositions, m_penalty};
        for (int x = 0; x < m_width; x += 8) {
            search.Begin(frame, x, h16);
            AnalyseBlock8(search, x, h16, m_a[1], m_b[1], m_edgeBlocks[edge++]);
        }
    }
    const size_t mbCount = size_t(w16 / 16) * size_t(h16 / 16), edgeCount = edge;
    size_t mb = 0;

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
        for (const Block8& c : b.child) CountBlock8(c);
    }
    for (size_t i = 0; i < edgeCount; ++i) CountBlock8(m_edgeBlocks[i]);
    // 16x16 blocks choose between schemes 1 and 2 alone, so one bit is enough: sel0 is what is
    // sent, m_selector[0] the scheme it stands for. A tie goes to scheme 2.
    const int sel0 = m_schemeBits[0][2] <= m_schemeBits[0][1] ? 1 : 0;
    m_selector[0] = sel0 ? 2 : 1;
    int selectors[3] = {sel0, 0, 0};
    for (int size = 1; size <= 2; ++size) {
        int best = 0;
        // The strict comparison leaves a tie with the lower scheme number.
        for (int s = 1; s < 4; ++s)
            if (m_schemeBits[size][s] < m_schemeBits[size][best]) best = s;
        selectors[size] = best;
        m_selector[size] = best;
    }
    for (int size = 0; size < 3; ++size) m_frameCounts.selectorUse[size][selectors[size]] = 1;

    KborBitWriter& w = m_deltaBits;
    w.Rewind();
    // The frame opens with 5 bits of selectors, ahead of the first block, since a reader needs
    // them to understand any offset.
    w.Put(uint32_t(selectors[0]), 1);
    w.Put(uint32_t(selectors[1]), 2);
    w.Put(uint32_t(selectors[2]), 2);
    edge = 0;
    // Each macroblock row is followed by its own right edge block and the bottom row comes last.
    // mb and edge must advance just as in the analysis, or trees would be written at the wrong
    // place.
    for (int y = 0; y < h16; y += 16) {
        for (int x = 0; x < w16; x += 16) {
            const Block16& b = m_macroblocks[mb++];
            if (!b.split) {
                WriteWhole(w, m_selector[0], b.dx, b.dy);
            } else {
                w.PutBit(0);
                for (const Block8& c : b.child) WriteBlock8(w, c);
            }
        }
        if (edgeColumn) WriteBlock8(w, m_edgeBlocks[edge++]);
    }
    if (edgeRow)
        for (int x = 0; x < m_width; x += 8) WriteBlock8(w, m_edgeBlocks[edge++]);
    return int(w.BitCount());
}
