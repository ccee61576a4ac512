#pragma once
#include "sources/capture/CaptureTypes.h"

#include <cstdint>
#include <vector>

// The pictures of the simulated video devices: smooth colour ramps that move with the frame
// number, and the frame number itself as sixteen black or white blocks near the top, readable
// after any conversion to planar YUV.

// Bytes of one tight line of the layout's first plane (two per pixel for the packed 4:2:2
// layouts, three for RGB24, one for the planar ones); 0 for no width.
int CaptureTightLineBytes(CaptureSubtype subtype, int width);

// Bytes of one sample of the layout; lineBytes 0 means tight lines. 4:2:0 chroma is
// (width / 2) x (height / 2): at odd sizes the last column and row have no chroma of their own.
// 0 for a layout without size and for lineBytes shorter than a tight line.
size_t CaptureSampleSize(CaptureSubtype subtype, int width, int height, int lineBytes = 0);

// Draws frame number frame into out (resized to the sample size). RGB24 is blue, green, red,
// bottom-up when asked.
void DrawSimulatedFrame(CaptureSubtype subtype, int width, int height, int lineBytes, bool bottomUp, int64_t frame,
                        std::vector<uint8_t>& out);

// Reads the frame number back from a luma plane; -1 when the picture is too small.
int ReadSimulatedFrameNumber(const uint8_t* luma, int width, int height, int stride);
