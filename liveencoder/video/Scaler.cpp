/*
 * Resizes one 8-bit image plane in two passes, first down the source columns into one temporary
 * row, then along that row into the destination. ScalerCreate works out the contributors and 16.16
 * weights of each output row and column once, then repacks them for the SIMD passes; the apply
 * functions only read those tables and use the scaler's scratch buffers, so one Scaler must not
 * serve two threads at a time. ScalerApply picks the widest kernel the machine offers. The kernels
 * give the same bytes, including the rule that a run of equal contributors yields exactly its own
 * value.
 */
#include "liveencoder/video/Scaler.h"
#include "liveencoder/base/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
// The SIMD code is compiled in by what the build targets, so code that names these passes must sit
// under the same macros.
#define ORV_SCALER_SSE2 1
#endif
#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#define ORV_SCALER_HAS_AVX2 1
// Lets single functions use AVX2 while the rest of the file is built for the baseline. Such a
// function may only be reached after a run-time CPU check, otherwise it stops on an illegal
// instruction.
#define ORV_SCALER_AVX2_TARGET __attribute__((target("avx2")))
#endif

// Quadratic bell that reaches zero at a distance of 1.5. The two pieces meet without a step: at
// 0.5 both give 0.5, and the peak at 0 is 0.75.
double BellFilter(double x) {
    x = std::fabs(x);
    if (x < 0.5) return 0.75 - x * x;
    if (x < 1.5) return 0.5 * (x - 1.5) * (x - 1.5);
    return 0.0;
}

namespace {

// Mirrors an index back into 0 .. count - 1. The two ends differ: the left mirror does not repeat
// sample 0, the right one repeats the last sample. With count 10, -1 becomes 1, while 10 becomes 9
// and 11 becomes 8. The margins filled in RunRows rely on this same mapping.
int32_t Reflect(int32_t j, int32_t count) {
    if (j < 0) j = -j;
    if (j >= count) j = 2 * count - j - 1;
    return std::clamp(j, 0, count - 1);  // only reached by pictures narrower than the filter
}

// Contributors of every destination position along one axis; `unit` turns a source index into
// what the table holds (1 for columns, the span for rows).
void BuildTable(std::vector<Scaler::Entry>& table, int32_t destinationCount, int32_t sourceCount, double support,
                int32_t unit, std::vector<int32_t>* firsts = nullptr) {
    // Below 1 the axis shrinks, and the filter is widened by the inverse so that it spans the
    // skipped samples too.
    const double scale = static_cast<double>(destinationCount) / sourceCount;
    for (int32_t i = 0; i < destinationCount; ++i) {
        const double centre = i / scale;
        const bool shrinking = scale < 1.0;
        const double width = shrinking ? support / scale : support;
        // Unreflected bounds, so first may be negative and last may pass the end. Halving with
        // support 1.5 gives width 3; position 2 has its centre at 4 and takes samples 1 to 7.
        const auto first = static_cast<int32_t>(std::ceil(centre - width));
        const auto last = static_cast<int32_t>(std::floor(centre + width));
        // The head is remembered as an index, not a pointer, because the pushes below may move the
        // table.
        const size_t head = table.size();
        if (firsts) firsts->push_back(first);
        table.push_back({0, 0});
        for (int32_t j = first; j <= last; ++j) {
            // The extra factor scale keeps the sum of weights near 1 when the bell is stretched.
            // In the halving example the distances 0, 1 and 2 give 24576, 16384 and 4096, and
            // distance 3 gives 0; together that is 65536. In general trunc loses a little of each
            // weight, so a sum may fall short.
            double w = shrinking ? BellFilter((centre - j) * scale) * scale : BellFilter(centre - j);
            table.push_back({Reflect(j, sourceCount) * unit, static_cast<int32_t>(std::trunc(w * 65536.0))});
        }
        // The head's weight field carries the number of entries that follow it, which is how
        // readers step from one position to the next. It needs at least one contributor, which a
        // support of 0.5 or more ensures.
        table[head] = {table[head + 1].index, last - first + 1};
    }
}

// Rounds a 16.16 sum to the nearest integer and limits it to a byte: 98304, which is 1.5, becomes
// 2. The SIMD passes reproduce this with an added 32768, an arithmetic shift and saturating packs.
uint8_t Clamp16(int32_t v) { return static_cast<uint8_t>(std::clamp((v + 32768) >> 16, 0, 255)); }

// Whether a flat run of contributors with these weights may come out other than its own value:
// only then must a pass look whether the contributors are all alike.
bool FlatNeedsCheck(const Scaler::Entry* contributors, int32_t count) {
    // A flat run of value p sums to p * total, so the outcome depends on the total alone. A total
    // of 65408 still returns 255 for 255, but 65407 returns 254, and such a position needs the
    // check. Value 0 gives 0 with any total, hence the start at 1.
    int32_t total = 0;
    for (int32_t k = 0; k < count; ++k) total += contributors[k].weight;
    for (int32_t p = 1; p < 256; ++p)
        if (Clamp16(p * total) != p) return true;
    return false;
}

// Turns the finished tables into the forms the SIMD passes read: fixed-size weight arrays for the
// columns, packed pairs for the rows. It also records which weight bits, margins and flat checks
// are needed, so that the passes can leave out work.
void PrepareFast(Scaler& s, const std::vector<int32_t>& firsts) {
    const int32_t columns = s.source.columns;
    s.fastColumns.assign(static_cast<size_t>(s.destination.columns), {});
    // Here at walks the column table from head to head; taps, before and after gather the widest
    // needs of the columns that qualify.
    int32_t at = 0, taps = 1, before = 0, after = 0;
    for (size_t i = 0; i < s.fastColumns.size(); ++i) {
        Scaler::FastColumn& f = s.fastColumns[i];
        const int32_t count = s.columnTable[static_cast<size_t>(at)].weight;
        const Scaler::Entry* c = s.columnTable.data() + at + 1;
        f.tableAt = at;
        f.check = FlatNeedsCheck(c, count);
        // Contributors past the edges are read from a copy of the row with reflected margins.
        const int32_t first = firsts[i];
        bool follow =
            count <= Scaler::kFastTaps && first >= -Scaler::kMargin && first + count <= columns + Scaler::kMargin;
        // A fast column loads consecutive samples starting at first, so its table entries must be
        // the reflections of consecutive positions. Columns that fail keep the initial first and
        // are computed from the table instead.
        for (int32_t k = 0; follow && k < count; ++k) follow = c[k].index == Reflect(first + k, columns);
        if (follow) {
            f.first = first;
            taps = std::max(taps, count);
            // The margins are no wider than the fast columns need, since RunRows refills them for
            // each destination row.
            before = std::max(before, -first);
            after = std::max(after, first + count - columns);
            for (int32_t k = 0; k < Scaler::kFastTaps; ++k) {
                const int32_t w = k < count ? c[k].weight : 0;
                // pmaddwd multiplies signed 16-bit values, so a weight of 32768 or more would turn
                // negative. Splitting off bit 15 avoids that: 49152, the bell's peak when
                // enlarging, becomes low 16384 and high 1, and p * 16384 + (p << 15) equals p *
                // 49152.
                f.low[k] = static_cast<int16_t>(w & 0x7FFF);
                f.high[k] = static_cast<int16_t>((w >> 15) & 1);
                // All ones in the lanes past the column's own taps makes them count as equal in
                // the flat test, whatever samples lie there.
                f.past[k] = static_cast<int16_t>(k < count ? 0 : -1);
                if (w >> 15) s.highWeights = true;
            }
        }
        at += count + 1;
    }
    s.marginBefore = before;
    s.marginAfter = after;
    // One group is eight 16-bit lanes. The setting holds for the whole picture, so a single column
    // with more than eight taps moves the others to two groups as well; their spare weights are
    // zero.
    s.fastGroups = taps > 8 ? 2 : 1;
    // Weights are split into 15 low bits and bit 15: anything outside 0 .. 65535 goes the plain way.
    s.fastOk = std::all_of(s.columnTable.begin(), s.columnTable.end(),
                           [](const Scaler::Entry& e) { return e.weight >= 0 && e.weight <= 65535; }) &&
               std::all_of(s.rowTable.begin(), s.rowTable.end(),
                           [](const Scaler::Entry& e) { return e.weight >= 0 && e.weight <= 65535; });
    s.rowCheck.clear();
    s.rowPairs.clear();
    // Holds one entry more than there are rows: the pairs of row r run from rowPairsAt[r] up to
    // rowPairsAt[r + 1].
    s.rowPairsAt.assign(1, 0);
    for (size_t r = 0; r < s.rowTable.size();) {
        const int32_t count = s.rowTable[r].weight;
        const Scaler::Entry* rows = s.rowTable.data() + r + 1;
        s.rowCheck.push_back(FlatNeedsCheck(rows, count) ? 1 : 0);
        for (int32_t k = 0; k < count; ++k)
            if (rows[k].weight >> 15) s.highWeights = true;
        // Rows are taken two at a time because pmaddwd multiplies and adds neighbouring 16-bit
        // values in one step.
        for (int32_t k = 0; k < count; k += 2) {
            const bool hasB = k + 1 < count;
            const int32_t wa = rows[k].weight, wb = hasB ? rows[k + 1].weight : 0;
            Scaler::RowPair pair;
            pair.a = rows[k].index;
            // With an odd count the last pair reads its own row a second time at weight 0. The
            // load stays within the picture, and the flat test compares nothing new.
            pair.b = hasB ? rows[k + 1].index : rows[k].index;
            // Two 15-bit weights share one 32-bit value, a's in the lower half and b's in the
            // upper, matching the order in which the passes interleave the samples.
            pair.low = (wa & 0x7FFF) | ((wb & 0x7FFF) << 16);
            pair.high = ((wa >> 15) & 1) | (((wb >> 15) & 1) << 16);
            s.rowPairs.push_back(pair);
        }
        s.rowPairsAt.push_back(static_cast<int32_t>(s.rowPairs.size()));
        r += static_cast<size_t>(count) + 1;
    }
}

// Eight destination columns from 0 on, the last eight where the count is no multiple of eight
// (they write some columns twice, with the same values).
void PrepareGroups(Scaler& s) {
    s.columnGroups.clear();
    s.groupData.clear();
    s.groupPairs = 0;
    const int32_t n = s.destination.columns;
    // A group writes eight bytes at once, so narrower destinations get no groups and groupPairs
    // stays 0, which ApplyAvx2 takes as the sign to use the four-column pass.
    if (n < 8) return;
    const auto countOf = [&s](int32_t i) {
        return s.columnTable[static_cast<size_t>(s.fastColumns[static_cast<size_t>(i)].tableAt)].weight;
    };
    int32_t pairs = 0, fitting = 0;
    for (int32_t o = 0; o < n; o += 8) {
        Scaler::ColumnGroup g;
        // For 20 columns the groups start at 0, 8 and 12, so columns 12 to 15 are written twice.
        g.out = std::min(o, n - 8);
        bool fits = true;
        // Each 128-bit lane serves four columns from its own 16-byte window, because the AVX2 byte
        // shuffle cannot fetch from the other lane.
        for (int lane = 0; lane < 2 && fits; ++lane) {
            int32_t lo = INT32_MAX, hi = INT32_MIN;
            for (int j = 0; j < 4 && fits; ++j) {
                const int32_t i = g.out + 4 * lane + j;
                const Scaler::FastColumn& f = s.fastColumns[static_cast<size_t>(i)];
                fits = f.first != Scaler::kPlain;
                if (!fits) break;
                lo = std::min(lo, f.first);
                hi = std::max(hi, f.first + countOf(i));
                g.check = g.check || f.check;
            }
            // The span from the earliest first sample to the furthest end must fit into one
            // 16-byte load. This also keeps a column to 16 taps, hence at most eight pairs.
            fits = fits && hi - lo <= 16;
            g.window[lane] = lo;
        }
        if (fits) {
            // The largest pair count among the fitting groups applies to them all, so that one
            // template instance can run the whole row.
            for (int32_t j = 0; j < 8; ++j) pairs = std::max(pairs, (countOf(g.out + j) + 1) / 2);
            // For now this is the group's ordinal; it becomes a byte offset below, once the stride
            // is known.
            g.dataAt = fitting++;
        } else {
            // A single unfit column sends the whole group to the column-by-column route. Its out
            // position is kept because those eight bytes still have to be written.
            g = Scaler::ColumnGroup{g.out, {Scaler::kPlain, Scaler::kPlain}, false, 0};
        }
        s.columnGroups.push_back(g);
    }
    if (pairs == 0) return;
    s.groupPairs = pairs;
    // Each block holds 32-byte vectors in this order: pairs of shuffle masks, pairs of low
    // weights, pairs of high weights, and one mask for the first samples. HorizontalAvx2 indexes
    // them by the same layout, so both must change together.
    const size_t stride = static_cast<size_t>(3 * pairs + 1) * 32;
    s.groupData.assign(stride * static_cast<size_t>(fitting), 0);
    for (Scaler::ColumnGroup& g : s.columnGroups) {
        if (g.window[0] == Scaler::kPlain) continue;
        g.dataAt = static_cast<int32_t>(stride) * g.dataAt;
        uint8_t* d = s.groupData.data() + g.dataAt;
        for (int lane = 0; lane < 2; ++lane)
            for (int j = 0; j < 4; ++j) {
                const int32_t i = g.out + 4 * lane + j;
                const Scaler::FastColumn& f = s.fastColumns[static_cast<size_t>(i)];
                const Scaler::Entry* c = s.columnTable.data() + f.tableAt + 1;
                const int32_t count = countOf(i);
                const auto at = static_cast<uint8_t>(f.first - g.window[lane]);
                // Byte position of the column's 32-bit slot within a vector.
                const size_t place = static_cast<size_t>(16 * lane + 4 * j);
                // Taps past the column's own read its first sample at weight 0.
                for (int32_t k = 0; k < 2 * pairs; ++k) {
                    const int32_t w = k < count ? c[k].weight : 0;
                    // Tap k lies in vector k / 2, in the lower or upper half of the slot. For
                    // column 1 of lane 0, tap 3 lands at byte 32 + 4 + 2 = 38.
                    const size_t byte = static_cast<size_t>(k / 2) * 32 + place + static_cast<size_t>(2 * (k % 2));
                    d[byte] = k < count ? static_cast<uint8_t>(at + k) : at;
                    // A mask byte with its top bit set makes the shuffle write zero, which widens
                    // the sample to 16 bits without a separate unpack.
                    d[byte + 1] = 0x80;
                    const size_t low = byte + static_cast<size_t>(pairs) * 32,
                                 high = low + static_cast<size_t>(pairs) * 32;
                    // The weights are stored as little-endian 16-bit values, with the same split
                    // at bit 15 as in FastColumn.
                    d[low] = static_cast<uint8_t>(w & 0xFF);
                    d[low + 1] = static_cast<uint8_t>((w >> 8) & 0x7F);
                    d[high] = static_cast<uint8_t>((w >> 15) & 1);
                    d[high + 1] = 0;
                }
                uint8_t* first = d + static_cast<size_t>(3 * pairs) * 32 + place;
                // The first sample is placed in both halves of the slot, so that it can be
                // compared with both taps of a pair at once.
                first[0] = at;
                first[1] = 0x80;
                first[2] = at;
                first[3] = 0x80;
            }
    }
}

}  // namespace

// Returns null for an empty picture or when memory runs out. The source span is built into the row
// table, so a change of span or size needs a new Scaler.
std::unique_ptr<Scaler> ScalerCreate(const ImageDescription& destination, const ImageDescription& source,
                                     double support) {
    if (destination.rows <= 0 || destination.columns <= 0 || source.rows <= 0 || source.columns <= 0) return nullptr;
    try {
        auto scaler = std::make_unique<Scaler>();
        scaler->source = source;
        scaler->destination = destination;
        // Reflected margins on both sides, and 16 spare bytes: the fast horizontal pass loads
        // whole groups of samples. The row itself starts at kMargin.
        scaler->temporaryRow.assign(static_cast<size_t>(source.columns) + 2 * Scaler::kMargin + 16, 0);
        scaler->rowSums.assign(static_cast<size_t>(source.columns), 0);
        scaler->rowDiffers.assign(static_cast<size_t>(source.columns), 0);
        const double sx = static_cast<double>(destination.columns) / source.columns;
        const double sy = static_cast<double>(destination.rows) / source.rows;
        const double smaller = std::min(sx, sy);
        // The stronger shrinking of the two axes sets the estimate for both tables. It only sizes
        // the reservations; an estimate too low would cost a reallocation, not correctness.
        const double w = smaller < 1.0 ? support / smaller : support;
        const size_t slot = static_cast<size_t>(2 * w + 1) + 2;  // contributors and the head
        scaler->columnTable.reserve(slot * static_cast<size_t>(destination.columns));
        scaler->rowTable.reserve(slot * static_cast<size_t>(destination.rows));
        std::vector<int32_t> firsts;
        // The order matters: PrepareFast reads both tables and the unreflected firsts, and
        // PrepareGroups reads the fast columns made from them.
        BuildTable(scaler->columnTable, destination.columns, source.columns, support, 1, &firsts);
        BuildTable(scaler->rowTable, destination.rows, source.rows, support, source.span);
        PrepareFast(*scaler, firsts);
        PrepareGroups(*scaler);
        return scaler;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Reference path in 32-bit integers, which takes any weights the tables hold. It tests each
// position for flatness, where the fast passes do so just where FlatNeedsCheck asked for it.
void ScalerApplyPlain(Scaler& s) {
    const uint8_t* src = s.source.pixels;
    uint8_t* dst = s.destination.pixels;
    uint8_t* temp = s.temporaryRow.data();
    const int32_t columns = s.source.columns;
    // The vertical pass runs contributor by contributor over whole rows, so that it vectorises.
    int32_t* sum = s.rowSums.data();
    uint8_t* differ = s.rowDiffers.data();
    const Scaler::Entry* row = s.rowTable.data();
    for (int32_t r = 0; r < s.destination.rows; ++r) {
        const int32_t rowCount = row[0].weight;
        const Scaler::Entry* rows = row + 1;
        const uint8_t* first = src + rows[0].index;
        for (int32_t x = 0; x < columns; ++x) {
            // The first contributor sets the sums and clears the flags, so nothing left from the
            // previous row gets in.
            sum[x] = first[x] * rows[0].weight;
            differ[x] = 0;
        }
        for (int32_t k = 1; k < rowCount; ++k) {
            const uint8_t* line = src + rows[k].index;
            const int32_t w = rows[k].weight;
            for (int32_t x = 0; x < columns; ++x) {
                sum[x] += line[x] * w;
                // Becomes nonzero once a contributor differs from the first; written without a
                // branch to keep the loop vectorisable.
                differ[x] |= static_cast<uint8_t>(line[x] != first[x]);
            }
        }
        for (int32_t x = 0; x < columns; ++x) temp[x] = differ[x] ? Clamp16(sum[x]) : first[x];
        row += rowCount + 1;

        const Scaler::Entry* column = s.columnTable.data();
        // Destination rows are written without padding: their step is the column count, not a
        // span.
        uint8_t* out = dst + static_cast<size_t>(r) * s.destination.columns;
        for (int32_t i = 0; i < s.destination.columns; ++i) {
            const int32_t count = column[0].weight;
            const Scaler::Entry* cols = column + 1;
            // The row starts at index 0 of the buffer here, without the margin offset of the fast
            // passes, since the table's indices are already reflected into the row.
            const uint8_t firstPixel = temp[cols[0].index];
            bool same = true;
            int32_t v = 0;
            for (int32_t k = 0; k < count; ++k) {
                const uint8_t p = temp[cols[k].index];
                same = same && p == firstPixel;
                v += p * cols[k].weight;
            }
            out[i] = same ? firstPixel : Clamp16(v);
            column += count + 1;
        }
    }
}

#if defined(ORV_SCALER_SSE2)
namespace {

// The vertical pass of one destination row, the plain way: for pictures narrower than a group.
void VerticalNarrow(const uint8_t* src, const Scaler::Entry* rows, int32_t count, int32_t columns, uint8_t* temp) {
    // Gives the result of the plain vertical pass but works column by column, so it needs no sum
    // or flag buffers.
    const uint8_t* first = src + rows[0].index;
    for (int32_t x = 0; x < columns; ++x) {
        int32_t v = 0;
        bool flat = true;
        for (int32_t k = 0; k < count; ++k) {
            const uint8_t p = src[rows[k].index + x];
            flat = flat && p == first[x];
            v += p * rows[k].weight;
        }
        temp[x] = flat ? first[x] : Clamp16(v);
    }
}

// The vertical pass of destination row r into temp, 16 columns at a time with pmaddwd over
// pairs of source rows. The last 16 columns end at the row's end (some are made twice, alike).
template <bool High, bool Check>
void VerticalFast(const Scaler& s, const uint8_t* src, int32_t r, const Scaler::Entry* rows, int32_t count,
                  uint8_t* temp) {
    // High and Check are template parameters so that the unneeded multiplications and comparisons
    // vanish from the inner loop. High must be true if a row weight has bit 15 set.
    const int32_t columns = s.source.columns;
    if (columns < 16) {
        VerticalNarrow(src, rows, count, columns, temp);
        return;
    }
    const Scaler::RowPair* pairs = s.rowPairs.data() + s.rowPairsAt[static_cast<size_t>(r)];
    const int32_t n = s.rowPairsAt[static_cast<size_t>(r) + 1] - s.rowPairsAt[static_cast<size_t>(r)];
    const uint8_t* first = src + pairs[0].a;
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(32768);
    for (int32_t x = 0;; x += 16) {
        // Moving the last block back keeps loads and stores inside the row: 40 columns are done
        // from 0, 16 and 24.
        x = std::min(x, columns - 16);
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + x));
        __m128i same = _mm_set1_epi8(-1);
        for (int32_t k = 0; k < n; ++k) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pairs[k].a + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pairs[k].b + x));
            if (Check) same = _mm_and_si128(same, _mm_and_si128(_mm_cmpeq_epi8(a, base), _mm_cmpeq_epi8(b, base)));
            const __m128i low = _mm_set1_epi32(pairs[k].low);
            const __m128i a0 = _mm_unpacklo_epi8(a, zero), a1 = _mm_unpackhi_epi8(a, zero);
            const __m128i b0 = _mm_unpacklo_epi8(b, zero), b1 = _mm_unpackhi_epi8(b, zero);
            // Interleaving gives a, b, a, b as 16-bit values, so each 32-bit result of pmaddwd is
            // a * wa + b * wb for one column.
            const __m128i p0 = _mm_unpacklo_epi16(a0, b0), p1 = _mm_unpackhi_epi16(a0, b0);
            const __m128i p2 = _mm_unpacklo_epi16(a1, b1), p3 = _mm_unpackhi_epi16(a1, b1);
            acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(p0, low));
            acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(p1, low));
            acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(p2, low));
            acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(p3, low));
            if (High) {
                const __m128i high = _mm_set1_epi32(pairs[k].high);
                // The high part is a sum of samples whose weight has bit 15 set; the shift by 15
                // restores their share.
                acc0 = _mm_add_epi32(acc0, _mm_slli_epi32(_mm_madd_epi16(p0, high), 15));
                acc1 = _mm_add_epi32(acc1, _mm_slli_epi32(_mm_madd_epi16(p1, high), 15));
                acc2 = _mm_add_epi32(acc2, _mm_slli_epi32(_mm_madd_epi16(p2, high), 15));
                acc3 = _mm_add_epi32(acc3, _mm_slli_epi32(_mm_madd_epi16(p3, high), 15));
            }
        }
        acc0 = _mm_srai_epi32(_mm_add_epi32(acc0, round), 16);
        acc1 = _mm_srai_epi32(_mm_add_epi32(acc1, round), 16);
        acc2 = _mm_srai_epi32(_mm_add_epi32(acc2, round), 16);
        acc3 = _mm_srai_epi32(_mm_add_epi32(acc3, round), 16);
        // The saturating packs limit the values to 0 .. 255 and undo the order of the unpacks, so
        // the columns come out in sequence.
        __m128i out = _mm_packus_epi16(_mm_packs_epi32(acc0, acc1), _mm_packs_epi32(acc2, acc3));
        // Takes the first row's sample where the contributors agree, and the weighted result
        // elsewhere.
        if (Check) out = _mm_or_si128(_mm_and_si128(same, base), _mm_andnot_si128(same, out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(temp + x), out);
        if (x + 16 >= columns) break;
    }
}

// Sum of one fast column's contributors: 4 partial sums.
template <int Groups, bool High>
inline __m128i ColumnSums(const Scaler::FastColumn& f, const uint8_t* temp, bool& flat) {
    // Loads 16 samples whatever the column's own count; those past it meet zero weights. The load
    // may run beyond the margin, which the spare bytes at the end of the row buffer allow for.
    const __m128i zero = _mm_setzero_si128();
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(temp + f.first));
    const __m128i p0 = _mm_unpacklo_epi8(px, zero);
    __m128i sum = _mm_madd_epi16(p0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.low)));
    __m128i p1 = zero;
    if (Groups > 1) {
        p1 = _mm_unpackhi_epi8(px, zero);
        sum = _mm_add_epi32(sum, _mm_madd_epi16(p1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.low + 8))));
    }
    if (High) {
        __m128i h = _mm_madd_epi16(p0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.high)));
        if (Groups > 1)
            h = _mm_add_epi32(h, _mm_madd_epi16(p1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.high + 8))));
        sum = _mm_add_epi32(sum, _mm_slli_epi32(h, 15));
    }
    if (f.check) {
        // Every contributor equal to the first (the lanes past them count as equal).
        const __m128i b = _mm_set1_epi8(static_cast<char>(temp[f.first]));
        __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(px, b),
                                  _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.past)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.past + 8))));
        // One bit per byte: 0xFFFF means that the 16 positions agree or lie past the column's
        // taps.
        flat = _mm_movemask_epi8(eq) == 0xFFFF;
    } else {
        // Without the check false is the right answer even for a flat run, because the weighted
        // sum then rounds to the same value.
        flat = false;
    }
    return sum;
}

// For columns whose contributors are too many or reach too far past the edges for the fast form;
// tableAt leads straight to the column's head.
uint8_t ColumnPlain(const Scaler& s, const Scaler::FastColumn& f, const uint8_t* temp) {
    // The table's indices are reflected already: they read the row itself.
    const Scaler::Entry* head = s.columnTable.data() + f.tableAt;
    const int32_t count = head[0].weight;
    const Scaler::Entry* cols = head + 1;
    const uint8_t firstPixel = temp[cols[0].index];
    bool same = true;
    int32_t v = 0;
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t p = temp[cols[k].index];
        same = same && p == firstPixel;
        v += p * cols[k].weight;
    }
    return same ? firstPixel : Clamp16(v);
}

template <int Groups, bool High>
uint8_t Column(const Scaler& s, const Scaler::FastColumn& f, const uint8_t* temp) {
    // Must come before the vector load, since kPlain is a marker and not a position in the row.
    if (f.first == Scaler::kPlain) return ColumnPlain(s, f, temp);
    bool flat = false;
    __m128i v = ColumnSums<Groups, High>(f, temp, flat);
    if (flat) return temp[f.first];
    // Adds the four partial sums: the first shuffle swaps the 64-bit halves, the second swaps
    // neighbours, and the total ends up in the lowest lane.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return Clamp16(_mm_cvtsi128_si32(v));
}

// temp is the row at its margin's end: fast columns read temp[first ..], first may be negative.
template <int Groups, bool High>
void HorizontalFast(const Scaler& s, const uint8_t* temp, uint8_t* out) {
    // Takes four columns at a time so that their sums can be rounded and packed together. A block
    // with a plain column is done one by one, as are the up to three columns left at the end.
    const int32_t n = s.destination.columns;
    const Scaler::FastColumn* f = s.fastColumns.data();
    const __m128i round = _mm_set1_epi32(32768);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (f[i].first == Scaler::kPlain || f[i + 1].first == Scaler::kPlain || f[i + 2].first == Scaler::kPlain ||
            f[i + 3].first == Scaler::kPlain) {
            for (int32_t j = i; j < i + 4; ++j) out[j] = Column<Groups, High>(s, f[j], temp);
            continue;
        }
        bool flat[4];
        const __m128i m0 = ColumnSums<Groups, High>(f[i], temp, flat[0]);
        const __m128i m1 = ColumnSums<Groups, High>(f[i + 1], temp, flat[1]);
        const __m128i m2 = ColumnSums<Groups, High>(f[i + 2], temp, flat[2]);
        const __m128i m3 = ColumnSums<Groups, High>(f[i + 3], temp, flat[3]);
        // Transpose and add: lane j holds the sum of column i + j.
        const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(m0, m1), _mm_unpackhi_epi32(m0, m1));
        const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(m2, m3), _mm_unpackhi_epi32(m2, m3));
        __m128i v = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
        v = _mm_srai_epi32(_mm_add_epi32(v, round), 16);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
        // Column i + j is byte j of this value, so the copy below writes the four results in
        // order.
        const uint32_t four = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
        if (!(flat[0] || flat[1] || flat[2] || flat[3])) {
            std::memcpy(out + i, &four, 4);
            continue;
        }
        // With at least one flat column the results are chosen singly: the sample itself where
        // flat, the packed byte otherwise.
        for (int j = 0; j < 4; ++j) out[i + j] = flat[j] ? temp[f[i + j].first] : static_cast<uint8_t>(four >> (8 * j));
    }
    for (; i < n; ++i) out[i] = Column<Groups, High>(s, f[i], temp);
}

// One column of a kind the group passes leave alone.
template <bool High>
uint8_t ColumnAny(const Scaler& s, const Scaler::FastColumn& f, const uint8_t* temp) {
    // Follows the same picture-wide group count that ApplySse2 uses, so wide columns keep their
    // upper eight taps.
    return s.fastGroups > 1 ? Column<2, High>(s, f, temp) : Column<1, High>(s, f, temp);
}

using VerticalPass = void (*)(const Scaler&, const uint8_t*, int32_t, const Scaler::Entry*, int32_t, uint8_t*);
using HorizontalPass = void (*)(const Scaler&, const uint8_t*, uint8_t*);

// Both passes row by row; vertical[1] is the pass that looks for flat runs.
void RunRows(Scaler& s, const VerticalPass vertical[2], HorizontalPass horizontal) {
    const uint8_t* src = s.source.pixels;
    uint8_t* dst = s.destination.pixels;
    // Column 0 sits kMargin bytes into the buffer, which makes negative positions down to -kMargin
    // readable.
    uint8_t* temp = s.temporaryRow.data() + Scaler::kMargin;
    const int32_t columns = s.source.columns;
    const Scaler::Entry* row = s.rowTable.data();
    for (int32_t r = 0; r < s.destination.rows; ++r) {
        const int32_t rowCount = row[0].weight;
        // The row's own check flag selects the variant, so rows whose weights reproduce flat runs
        // exactly skip the comparisons.
        vertical[s.rowCheck[static_cast<size_t>(r)] != 0 ? 1 : 0](s, src, r, row + 1, rowCount, temp);
        row += rowCount + 1;
        // The margins are copied from the row just made, so this has to follow the vertical pass
        // and precede the horizontal one.
        for (int32_t j = -s.marginBefore; j < 0; ++j) temp[j] = temp[Reflect(j, columns)];
        for (int32_t j = columns; j < columns + s.marginAfter; ++j) temp[j] = temp[Reflect(j, columns)];
        horizontal(s, temp, dst + static_cast<size_t>(r) * s.destination.columns);
    }
}

void ApplySse2(Scaler& s) {
    // Index 0 leaves out the flat test and index 1 includes it, the order RunRows expects.
    static constexpr VerticalPass kLow[2] = {VerticalFast<false, false>, VerticalFast<false, true>};
    static constexpr VerticalPass kHigh[2] = {VerticalFast<true, false>, VerticalFast<true, true>};
    const HorizontalPass horizontal = s.fastGroups > 1
                                          ? (s.highWeights ? HorizontalFast<2, true> : HorizontalFast<2, false>)
                                          : (s.highWeights ? HorizontalFast<1, true> : HorizontalFast<1, false>);
    RunRows(s, s.highWeights ? kHigh : kLow, horizontal);
}

#if defined(ORV_SCALER_HAS_AVX2)
#if defined(__clang__)
#define ORV_SCALER_UNROLL _Pragma("clang loop unroll(full)")
#else
#define ORV_SCALER_UNROLL _Pragma("GCC unroll 8")
#endif

// As VerticalFast, 32 columns at a time; the 128-bit halves stay apart through the unpacks and
// packs, so the columns come out in order.
template <bool High, bool Check>
ORV_SCALER_AVX2_TARGET void VerticalAvx2(const Scaler& s, const uint8_t* src, int32_t r, const Scaler::Entry* rows,
                                         int32_t count, uint8_t* temp) {
    const int32_t columns = s.source.columns;
    // Rows under 32 columns go to the 16-column pass, which in turn hands those under 16 to
    // VerticalNarrow.
    if (columns < 32) {
        VerticalFast<High, Check>(s, src, r, rows, count, temp);
        return;
    }
    const Scaler::RowPair* pairs = s.rowPairs.data() + s.rowPairsAt[static_cast<size_t>(r)];
    const int32_t n = s.rowPairsAt[static_cast<size_t>(r) + 1] - s.rowPairsAt[static_cast<size_t>(r)];
    const uint8_t* first = src + pairs[0].a;
    const __m256i zero = _mm256_setzero_si256(), round = _mm256_set1_epi32(32768);
    for (int32_t x = 0;; x += 32) {
        // Same overlap at the end as in VerticalFast: 40 columns are done from 0 and 8.
        x = std::min(x, columns - 32);
        __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        const __m256i base = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + x));
        __m256i same = _mm256_set1_epi8(-1);
        for (int32_t k = 0; k < n; ++k) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pairs[k].a + x));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pairs[k].b + x));
            if (Check)
                same = _mm256_and_si256(same, _mm256_and_si256(_mm256_cmpeq_epi8(a, base), _mm256_cmpeq_epi8(b, base)));
            // Bytes a0 b0 a1 b1 ..., then each widened: the pairs pmaddwd takes.
            const __m256i ab0 = _mm256_unpacklo_epi8(a, b), ab1 = _mm256_unpackhi_epi8(a, b);
            const __m256i p0 = _mm256_unpacklo_epi8(ab0, zero), p1 = _mm256_unpackhi_epi8(ab0, zero);
            const __m256i p2 = _mm256_unpacklo_epi8(ab1, zero), p3 = _mm256_unpackhi_epi8(ab1, zero);
            const __m256i low = _mm256_set1_epi32(pairs[k].low);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, low));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(p1, low));
            acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(p2, low));
            acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(p3, low));
            if (High) {
                const __m256i high = _mm256_set1_epi32(pairs[k].high);
                acc0 = _mm256_add_epi32(acc0, _mm256_slli_epi32(_mm256_madd_epi16(p0, high), 15));
                acc1 = _mm256_add_epi32(acc1, _mm256_slli_epi32(_mm256_madd_epi16(p1, high), 15));
                acc2 = _mm256_add_epi32(acc2, _mm256_slli_epi32(_mm256_madd_epi16(p2, high), 15));
                acc3 = _mm256_add_epi32(acc3, _mm256_slli_epi32(_mm256_madd_epi16(p3, high), 15));
            }
        }
        acc0 = _mm256_srai_epi32(_mm256_add_epi32(acc0, round), 16);
        acc1 = _mm256_srai_epi32(_mm256_add_epi32(acc1, round), 16);
        acc2 = _mm256_srai_epi32(_mm256_add_epi32(acc2, round), 16);
        acc3 = _mm256_srai_epi32(_mm256_add_epi32(acc3, round), 16);
        __m256i out = _mm256_packus_epi16(_mm256_packs_epi32(acc0, acc1), _mm256_packs_epi32(acc2, acc3));
        if (Check) out = _mm256_blendv_epi8(out, base, same);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(temp + x), out);
        if (x + 32 >= columns) break;
    }
}

// The groups of eight columns (Scaler::ColumnGroup), Pairs pairs of taps each.
template <int Pairs, bool High>
ORV_SCALER_AVX2_TARGET void HorizontalAvx2(const Scaler& s, const uint8_t* temp, uint8_t* out) {
    const __m256i round = _mm256_set1_epi32(32768);
    for (const Scaler::ColumnGroup& g : s.columnGroups) {
        // An unfit group has no block in groupData, so it is computed from its fast columns or the
        // table.
        if (g.window[0] == Scaler::kPlain) {
            for (int32_t j = g.out; j < g.out + 8; ++j)
                out[j] = ColumnAny<High>(s, s.fastColumns[static_cast<size_t>(j)], temp);
            continue;
        }
        const auto* d = reinterpret_cast<const __m256i*>(s.groupData.data() + g.dataAt);
        // The lower half takes the samples for columns 0 to 3 and the upper half those for 4 to 7;
        // the windows may overlap or lie apart.
        const __m256i window = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(temp + g.window[0]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(temp + g.window[1])), 1);
        __m256i taps[Pairs];
        __m256i sum = _mm256_setzero_si256(), high = _mm256_setzero_si256();
        ORV_SCALER_UNROLL
        for (int k = 0; k < Pairs; ++k) {
            // Gathers two zero-extended samples into each column's slot, ready for pmaddwd with
            // the weights in the same position.
            taps[k] = _mm256_shuffle_epi8(window, _mm256_loadu_si256(d + k));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(taps[k], _mm256_loadu_si256(d + Pairs + k)));
            if (High) high = _mm256_add_epi32(high, _mm256_madd_epi16(taps[k], _mm256_loadu_si256(d + 2 * Pairs + k)));
        }
        if (High) sum = _mm256_add_epi32(sum, _mm256_slli_epi32(high, 15));
        __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sum, round), 16);
        // One column that needs the test turns it on for the group. For the others this changes
        // nothing, since their flat runs already round to the sample.
        if (g.check) {
            // Each column's first sample in both halves of its lane, against every pair of taps.
            const __m256i firsts = _mm256_shuffle_epi8(window, _mm256_loadu_si256(d + 3 * Pairs));
            __m256i same = _mm256_cmpeq_epi16(taps[0], firsts);
            ORV_SCALER_UNROLL
            for (int k = 1; k < Pairs; ++k) same = _mm256_and_si256(same, _mm256_cmpeq_epi16(taps[k], firsts));
            // A column counts as flat when both 16-bit halves matched in every pair; the shift
            // below then leaves its first sample as a 32-bit value.
            const __m256i flat = _mm256_cmpeq_epi32(same, _mm256_set1_epi32(-1));
            v = _mm256_blendv_epi8(v, _mm256_srli_epi32(firsts, 16), flat);
        }
        // Lane 0 packs to columns 0 .. 3 in its first four bytes, lane 1 to columns 4 .. 7.
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(v, v), v);
        const __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
        // Stores exactly eight bytes, so the last group ends at the row's end without touching the
        // next row.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + g.out), eight);
    }
}

template <bool High>
HorizontalPass HorizontalAvx2For(int32_t pairs) {
    // Maps the run-time pair count to an instance with a fixed loop length. The default stands for
    // 8, the most that a 16-sample window allows.
    switch (pairs) {
    case 1:
        return HorizontalAvx2<1, High>;
    case 2:
        return HorizontalAvx2<2, High>;
    case 3:
        return HorizontalAvx2<3, High>;
    case 4:
        return HorizontalAvx2<4, High>;
    case 5:
        return HorizontalAvx2<5, High>;
    case 6:
        return HorizontalAvx2<6, High>;
    case 7:
        return HorizontalAvx2<7, High>;
    default:
        return HorizontalAvx2<8, High>;
    }
}

void ApplyAvx2(Scaler& s) {
    static constexpr VerticalPass kLow[2] = {VerticalAvx2<false, false>, VerticalAvx2<false, true>};
    static constexpr VerticalPass kHigh[2] = {VerticalAvx2<true, false>, VerticalAvx2<true, true>};
    HorizontalPass horizontal = nullptr;
    // Without a fitting group there is no block layout to run, and the four-column pass does the
    // horizontal work behind the AVX2 vertical one.
    if (s.groupPairs > 0)
        horizontal = s.highWeights ? HorizontalAvx2For<true>(s.groupPairs) : HorizontalAvx2For<false>(s.groupPairs);
    else
        horizontal = s.fastGroups > 1 ? (s.highWeights ? HorizontalFast<2, true> : HorizontalFast<2, false>)
                                      : (s.highWeights ? HorizontalFast<1, true> : HorizontalFast<1, false>);
    RunRows(s, s.highWeights ? kHigh : kLow, horizontal);
}

#undef ORV_SCALER_UNROLL
#endif  // ORV_SCALER_HAS_AVX2

}  // namespace
#endif  // ORV_SCALER_SSE2

// Tells whether a kernel can run here: it must have been compiled in and, for AVX2, the processor
// must support it as well.
bool ScalerHasKernel(ScalerKernel kernel) {
    switch (kernel) {
    case ScalerKernel::Plain:
        return true;
    case ScalerKernel::Sse2:
#if defined(ORV_SCALER_SSE2)
        return true;
#else
        return false;
#endif
    case ScalerKernel::Avx2: {
#if defined(ORV_SCALER_SSE2) && defined(ORV_SCALER_HAS_AVX2)
        return CpuHasAvx2();
#else
        return false;
#endif
    }
    }
    // Reached by values outside the enumerators, which count as unavailable.
    return false;
}

// Returns false, with the destination untouched, when the kernel is unavailable. True means the
// picture was scaled, though not necessarily by that kernel: weights outside 0 .. 65535 fall back
// to the plain path.
bool ScalerApplyWith(Scaler& s, ScalerKernel kernel) {
    if (!ScalerHasKernel(kernel)) return false;
    if (kernel == ScalerKernel::Plain || !s.fastOk) {
        ScalerApplyPlain(s);
        return true;
    }
#if defined(ORV_SCALER_SSE2)
#if defined(ORV_SCALER_HAS_AVX2)
    if (kernel == ScalerKernel::Avx2) {
        ApplyAvx2(s);
        return true;
    }
#endif
    ApplySse2(s);
#endif
    return true;
}

void ScalerApply(Scaler& s) {
    // Chosen on the first call and kept for the whole process. Since the choice has passed
    // ScalerHasKernel, the result of the call below can be ignored.
    static const ScalerKernel best = ScalerHasKernel(ScalerKernel::Avx2)   ? ScalerKernel::Avx2
                                     : ScalerHasKernel(ScalerKernel::Sse2) ? ScalerKernel::Sse2
                                                                           : ScalerKernel::Plain;
    ScalerApplyWith(s, best);
}

#undef ORV_SCALER_AVX2_TARGET
