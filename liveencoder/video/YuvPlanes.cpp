/*
 * Copies planar 4:2:0 pictures between buffers of different strides and smooths interlaced luma in
 * place. The two operations share no state.
 */
#include "liveencoder/video/YuvPlanes.h"

#include <cstring>

namespace {

void CopyPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int rows) {
    if (width <= 0 || rows <= 0) return;
    // Copies the padding too, so with equal strides both buffers must hold a full stride for the
    // last row as well.
    if (srcStride == dstStride) {
        std::memcpy(dst, src, static_cast<size_t>(srcStride) * rows);
        return;
    }
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * dstStride, src + static_cast<size_t>(r) * srcStride, width);
}

}  // namespace

void CopyYuvPlanes(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int srcYStride, int srcUvStride,
                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int dstYStride, int dstUvStride, int width,
                   int height) {
    if (!srcY || !srcU || !srcV || !dstY || !dstU || !dstV) return;
    CopyPlane(srcY, srcYStride, dstY, dstYStride, width, height);
    // Halves round down: a 5-pixel width copies 2 chroma bytes per row.
    CopyPlane(srcU, srcUvStride, dstU, dstUvStride, width / 2, height / 2);
    CopyPlane(srcV, srcUvStride, dstV, dstUvStride, width / 2, height / 2);
}

void BlendDeinterlace(uint8_t* end, uint8_t* start, int width) {
    if (!end || !start || width <= 0 || end <= start) return;
    const long rows = (end - start) / width;
    if (rows < 10) return;
    const long blocks = (rows - 10) / 8 + 1;
    // With 10 rows the limit is 7, with 576 rows it is 568.
    const long lastRow = 8 * blocks < rows - 3 ? 8 * blocks : rows - 3;  // row r + 2 must exist
    for (long r = 1; r <= lastRow; ++r) {
        uint8_t* p = start + r * width;
        const uint8_t* a = p + width;
        const uint8_t* b = a + width;
        // Working downwards in place is sound because each row reads only itself and the two rows
        // below, which still hold source values.
        for (int x = 0; x < width; ++x) p[x] = static_cast<uint8_t>((p[x] + 2 * a[x] + b[x]) >> 2);
    }
}
