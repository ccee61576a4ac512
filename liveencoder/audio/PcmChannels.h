#pragma once
#include <cstdint>

// Channel routines for 16-bit PCM.

// Writes samplesPerChannel pairs (first[i], second[i]) into *out, allocating it with malloc
// (4 bytes per pair) when *out is null; false when that allocation fails. Given the same mono
// buffer twice it turns mono into stereo.
bool InterleaveChannels(int16_t** out, uint32_t samplesPerChannel, const int16_t* first, const int16_t* second);

// Copies the first sample of each of the samples pairs of stereo into *out, allocating it with
// malloc (2 bytes per sample) when *out is null; false when that allocation fails.
bool TakeFirstChannel(const int16_t* stereo, int16_t** out, uint32_t samples);
