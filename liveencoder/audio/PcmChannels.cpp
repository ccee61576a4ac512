/*
 * Interleaves two channels or extracts the first of two, into the caller's buffer or one from
 * malloc.
 */
#include "liveencoder/audio/PcmChannels.h"

#include <cstddef>
#include <cstdlib>

bool InterleaveChannels(int16_t** out, uint32_t samplesPerChannel, const int16_t* first, const int16_t* second) {
    if (!out) return false;
    // The extra byte keeps a request for zero samples from being malloc(0), which may return null
    // and read as failure.
    if (!*out) {
        *out = static_cast<int16_t*>(std::malloc(static_cast<size_t>(samplesPerChannel) * 4 + 1));
        if (!*out) return false;
    }
    int16_t* pairs = *out;
    for (uint32_t i = 0; i < samplesPerChannel; ++i) {
        pairs[2 * i] = first[i];
        pairs[2 * i + 1] = second[i];
    }
    return true;
}

bool TakeFirstChannel(const int16_t* stereo, int16_t** out, uint32_t samples) {
    if (!out) return false;
    if (!*out) {
        *out = static_cast<int16_t*>(std::malloc(static_cast<size_t>(samples) * 2 + 1));
        if (!*out) return false;
    }
    int16_t* mono = *out;
    // Reads run at or ahead of writes, so *out may be stereo itself.
    for (uint32_t i = 0; i < samples; ++i) mono[i] = stereo[2 * i];
    return true;
}
