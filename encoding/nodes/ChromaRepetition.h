#pragma once
// Planar 4:2:0 pictures to the three full-size planes (Y, U, V, each width x height) that the
// Kelbo codecs read.
#include <cstdint>

// One chroma plane of (width / 2) x (height / 2) samples to width x height, each sample
// repeated over a 2 x 2 square; width and height even.
void RepeatChromaPlain(const uint8_t* src, int width, int height, uint8_t* dst);
#if defined(__SSE2__)
// The same sixteen samples at a time; the bytes are those of the plain loop.
void RepeatChromaSse2(const uint8_t* src, int width, int height, uint8_t* dst);
#endif
// The fastest of the two this build has.
void RepeatChroma(const uint8_t* src, int width, int height, uint8_t* dst);

// in: width x height luma, then the U and V planes of 4:2:0; out: width x height x 3 bytes.
void Planar420To444(const uint8_t* in, int width, int height, uint8_t* out);
