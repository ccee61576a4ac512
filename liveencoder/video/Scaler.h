#pragma once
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
};

// The bell kernel: 0.75 - x^2 below 0.5, 0.5 (|x| - 1.5)^2 below 1.5, else 0.
double BellFilter(double x);

// Null when the tables cannot be made (memory, or an empty image).
std::unique_ptr<Scaler> ScalerCreate(const ImageDescription& destination, const ImageDescription& source,
                                     double support = 1.5);
// Scales scaler.source.pixels into scaler.destination.pixels (rows follow each other without gap).
void ScalerApply(Scaler& scaler);
