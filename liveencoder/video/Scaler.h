#pragma once
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

// One plane as the scaler sees it. The pixel pointer is set before each ScalerApply.
struct ImageDescription {
    int32_t rows = 0;
    int32_t columns = 0;
    uint8_t* pixels = nullptr;
    int32_t span = 0;  // bytes from one row to the next
    int32_t bytesPerPixel = 1;
};

// A two-pass bell-filter scaler with 16.16 integer contribution tables, built once per geometry.
// Used by one thread at a time.
struct Scaler {
    struct Entry {
        int32_t index;   // head: the first contributor; else the contributor (column, or row offset)
        int32_t weight;  // head: the number of contributors; else the 16.16 weight
    };
    ImageDescription source;
    ImageDescription destination;
    std::vector<uint8_t> temporaryRow;  // one source row after the vertical pass
    std::vector<int32_t> rowSums;       // the vertical pass's sums, one per source column
    std::vector<uint8_t> rowDiffers;    // nonzero where the row contributors differ
    std::vector<Entry> columnTable;     // per destination column: head, then contributors
    std::vector<Entry> rowTable;        // per destination row: head, then source row offsets

    // The fast path's form of the tables (integer sums: the same bits in any order). A
    // destination column whose contributors follow each other, at most kFastTaps of them, is
    // summed from one load with 16-bit weights; the others, and every column without SIMD, take
    // the plain way through the tables above.
    static constexpr int kFastTaps = 16;
    static constexpr int kMargin = 32;  // reflected samples kept beside the row
    static constexpr int32_t kPlain = INT32_MIN;
    struct FastColumn {
        int32_t first = kPlain;     // first contributor (before the row's start at the left edge), or kPlain
        int32_t tableAt = 0;        // the column's head in columnTable
        bool check = false;         // a flat run may not keep its value: look whether it is flat
        int16_t low[kFastTaps]{};   // the low 15 bits of each weight, 0 past the contributors
        int16_t high[kFastTaps]{};  // bit 15 of each weight
        int16_t past[kFastTaps]{};  // -1 past the contributors
    };
    std::vector<FastColumn> fastColumns;
    int32_t fastGroups = 1;         // 8-tap groups the fast columns read (1 or 2)
    bool highWeights = false;       // some weight has bit 15 set (enlargements)
    bool fastOk = false;            // every weight fits the fast path's 16 bits
    int32_t marginBefore = 0;       // reflected samples the fast columns read before the row
    int32_t marginAfter = 0;        // and after it
    std::vector<uint8_t> rowCheck;  // per destination row: as FastColumn::check

    // The vertical pass's source rows in pairs with their weights split as in FastColumn, the
    // odd last row paired with itself at weight 0; destination row r's pairs start at
    // rowPairsAt[r] and end at rowPairsAt[r + 1].
    struct RowPair {
        int32_t a = 0, b = 0;  // offsets of the two source rows
        int32_t low = 0;       // the low 15 bits of a's weight, of b's weight in the upper half
        int32_t high = 0;      // bit 15 of each, placed alike
    };
    std::vector<RowPair> rowPairs;
    std::vector<int32_t> rowPairsAt;

    // The AVX2 horizontal pass: eight destination columns at a time, four from each of two
    // 16-sample windows of the row, picked by byte shuffles into 16-bit pairs. A group whose
    // columns do not fit their windows goes column by column.
    struct ColumnGroup {
        int32_t out = 0;                       // its first destination column
        int32_t window[2] = {kPlain, kPlain};  // first sample of each window, or kPlain
        bool check = false;                    // some column of it may need the flat test
        int32_t dataAt = 0;                    // its shuffles and weights in groupData
    };
    std::vector<ColumnGroup> columnGroups;
    // Per group, 32 bytes each: groupPairs shuffles, groupPairs low and groupPairs high weight
    // vectors, then the shuffle that puts each column's first sample into both halves of its lane.
    std::vector<uint8_t> groupData;
    int32_t groupPairs = 0;  // 0: no group fits
};

// The passes a scaling can run on.
enum class ScalerKernel { Plain, Sse2, Avx2 };

// The bell kernel: 0.75 - x^2 below 0.5, 0.5 (|x| - 1.5)^2 below 1.5, else 0.
double BellFilter(double x);

// Null when the tables cannot be made (memory, or an empty image).
std::unique_ptr<Scaler> ScalerCreate(const ImageDescription& destination, const ImageDescription& source,
                                     double support = 1.5);
// Scales scaler.source.pixels into scaler.destination.pixels (rows follow each other without gap).
// Uses the SIMD path where the processor has one; the result is that of ScalerApplyPlain.
void ScalerApply(Scaler& scaler);
// The same scaling one sample and one contributor at a time, the reference of the fast path.
void ScalerApplyPlain(Scaler& scaler);
// Whether this build and processor run the kernel.
bool ScalerHasKernel(ScalerKernel kernel);
// ScalerApply with the given passes (tests hold each to the plain bits); false, and nothing
// done, where the kernel is missing.
bool ScalerApplyWith(Scaler& scaler, ScalerKernel kernel);
