#pragma once
#include <cstdint>

// Copies a 4:2:0 picture: height rows of width bytes of Y, height / 2 rows of width / 2 bytes of U
// and of V. A plane whose strides are equal goes in one block. Any null pointer: nothing.
void CopyYuvPlanes(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int srcYStride, int srcUvStride,
                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int dstYStride, int dstUvStride, int width, int height);

// The 1-2-1 vertical blend of a Y plane of (end - start) / width rows of width bytes, in place:
// row r becomes (r + 2 (r+1) + (r+2)) >> 2 for the rows 1 .. 8 blocks of 8 while row r + 2 exists.
// Pictures of fewer than 10 rows are left alone.
void BlendDeinterlace(uint8_t* end, uint8_t* start, int width);
