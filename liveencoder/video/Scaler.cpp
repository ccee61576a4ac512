#include "liveencoder/video/Scaler.h"

#include <algorithm>
#include <cmath>
#include <new>

double BellFilter(double x) {
    x = std::fabs(x);
    if (x < 0.5) return 0.75 - x * x;
    if (x < 1.5) return 0.5 * (x - 1.5) * (x - 1.5);
    return 0.0;
}

namespace {

int32_t Reflect(int32_t j, int32_t count) {
    if (j < 0) j = -j;
    if (j >= count) j = 2 * count - j - 1;
    return std::clamp(j, 0, count - 1);  // only reached by pictures narrower than the filter
}

// Contributors of every destination position along one axis; `unit` turns a source index into
// what the table holds (1 for columns, the span for rows).
void BuildTable(std::vector<Scaler::Entry>& table, int32_t destinationCount, int32_t sourceCount, double support,
                int32_t unit) {
    const double scale = static_cast<double>(destinationCount) / sourceCount;
    for (int32_t i = 0; i < destinationCount; ++i) {
        const double centre = i / scale;
        const bool shrinking = scale < 1.0;
        const double width = shrinking ? support / scale : support;
        const auto first = static_cast<int32_t>(std::ceil(centre - width));
        const auto last = static_cast<int32_t>(std::floor(centre + width));
        const size_t head = table.size();
        table.push_back({0, 0});
        for (int32_t j = first; j <= last; ++j) {
            double w = shrinking ? BellFilter((centre - j) * scale) * scale : BellFilter(centre - j);
            table.push_back({Reflect(j, sourceCount) * unit, static_cast<int32_t>(std::trunc(w * 65536.0))});
        }
        table[head] = {table[head + 1].index, last - first + 1};
    }
}

uint8_t Clamp16(int32_t v) { return static_cast<uint8_t>(std::clamp((v + 32768) >> 16, 0, 255)); }

}  // namespace

std::unique_ptr<Scaler> ScalerCreate(const ImageDescription& destination, const ImageDescription& source,
                                     double support) {
    if (destination.rows <= 0 || destination.columns <= 0 || source.rows <= 0 || source.columns <= 0) return nullptr;
    try {
        auto scaler = std::make_unique<Scaler>();
        scaler->source = source;
        scaler->destination = destination;
        scaler->temporaryRow.assign(static_cast<size_t>(source.columns), 0);
        scaler->rowSums.assign(static_cast<size_t>(source.columns), 0);
        scaler->rowDiffers.assign(static_cast<size_t>(source.columns), 0);
        const double sx = static_cast<double>(destination.columns) / source.columns;
        const double sy = static_cast<double>(destination.rows) / source.rows;
        const double smaller = std::min(sx, sy);
        const double w = smaller < 1.0 ? support / smaller : support;
        const size_t slot = static_cast<size_t>(2 * w + 1) + 2;  // contributors and the head
        scaler->columnTable.reserve(slot * static_cast<size_t>(destination.columns));
        scaler->rowTable.reserve(slot * static_cast<size_t>(destination.rows));
        BuildTable(scaler->columnTable, destination.columns, source.columns, support, 1);
        BuildTable(scaler->rowTable, destination.rows, source.rows, support, source.span);
        return scaler;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ScalerApply(Scaler& s) {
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
            sum[x] = first[x] * rows[0].weight;
            differ[x] = 0;
        }
        for (int32_t k = 1; k < rowCount; ++k) {
            const uint8_t* line = src + rows[k].index;
            const int32_t w = rows[k].weight;
            for (int32_t x = 0; x < columns; ++x) {
                sum[x] += line[x] * w;
                differ[x] |= static_cast<uint8_t>(line[x] != first[x]);
            }
        }
        for (int32_t x = 0; x < columns; ++x) temp[x] = differ[x] ? Clamp16(sum[x]) : first[x];
        row += rowCount + 1;

        const Scaler::Entry* column = s.columnTable.data();
        uint8_t* out = dst + static_cast<size_t>(r) * s.destination.columns;
        for (int32_t i = 0; i < s.destination.columns; ++i) {
            const int32_t count = column[0].weight;
            const Scaler::Entry* cols = column + 1;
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
