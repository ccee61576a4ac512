/*
 * Wraps an encoded picture in a malloc'd owner that remembers what to free and hands out the
 * address of the frame inside it, which the free function casts back.
 */
#include "liveencoder/video/H264EncodedFrames.h"

#include <cstdlib>
#include <new>

namespace {
struct OwnedH264Frame {
    H264EncodedFrame frame;  // first: the record's address is the owner's
    uint8_t* buffer;
    H264NalUnit* nals;
};
}  // namespace

H264EncodedFrame* NewH264EncodedFrame(uint8_t* buffer, uint32_t length, H264NalUnit* nals, uint32_t nalCount) {
    auto* owned = static_cast<OwnedH264Frame*>(std::malloc(sizeof(OwnedH264Frame)));
    // Ownership passes in even on failure, so the caller must not free either array.
    if (!owned) {
        std::free(buffer);
        std::free(nals);
        return nullptr;
    }
    new (owned) OwnedH264Frame{H264EncodedFrame{buffer, length, nalCount, nals}, buffer, nals};
    return &owned->frame;
}

void FreeH264EncodedFrame(void* frame) {
    if (!frame) return;
    auto* owned = reinterpret_cast<OwnedH264Frame*>(frame);
    std::free(owned->buffer);
    std::free(owned->nals);
    std::free(owned);
}
