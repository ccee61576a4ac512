#pragma once
#include <cstdint>

// The head of a FRAME_TYPE_YUV420P payload; the planes follow it in the same allocation.
struct YuvFrameDescriptor {
    uint8_t* yPlane = nullptr;
    uint8_t* uPlane = nullptr;
    uint8_t* vPlane = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t yStride = 0;         // bytes per row
    uint16_t uvStride = 0;        // bytes per row of U and of V
    uint8_t reconstructed = 0;    // 1: a picture the encoder hands back as its reconstruction
    uint8_t keyFrameRequest = 0;  // nonzero: the encoder makes a key frame
};
