/*
 * Allocates, fills, copies and frees a media packet's buffer, keeping size at 0 whenever there is
 * no buffer.
 */
#include "engine/core/CMediaPacket.h"

#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

namespace {
uint8_t* AllocateBuffer(int size) {
    // Widened before the padding is added, so a size near the int maximum does not overflow.
    if (size <= 0) return nullptr;
    return static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + CMediaPacket::kPadding));
}
}  // namespace

CMediaPacket::CMediaPacket(int sz) : size(sz > 0 ? sz : 0) {
    data = AllocateBuffer(size);
    if (!data) size = 0;  // never a size without its buffer
}

CMediaPacket::CMediaPacket(const void* src, double ts, int fmt, double dur, int cnt, int w, int h, int sz)
    : timestamp(ts), size(sz > 0 ? sz : 0), format(fmt), duration(dur), count(cnt), width(w), height(h) {
    data = AllocateBuffer(size);
    if (!data) size = 0;
    // With a null src the buffer keeps its size but is left uninitialised for the caller to fill.
    if (data && src) std::memcpy(data, src, static_cast<size_t>(size));
}

CMediaPacket::CMediaPacket(const CMediaPacket& o)
    : timestamp(o.timestamp), size(o.size), format(o.format), duration(o.duration), count(o.count), width(o.width),
      height(o.height) {
    data = AllocateBuffer(size);
    if (!data) size = 0;
    // A deep copy, so each packet frees its own buffer; the padding bytes are not copied.
    if (data && o.data) std::memcpy(data, o.data, static_cast<size_t>(size));
}

CMediaPacket::~CMediaPacket() {
    if (data) av_free(data);
}
