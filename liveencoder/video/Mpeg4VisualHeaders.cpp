/*
 * Writes MPEG-4 Visual configuration headers bit by bit and reads or edits coded bytes. The three
 * Create functions share one pattern: Room zeroes space at the end of the caller's buffer or
 * allocates a block, a BitWriter fills it, and Finish publishes the new pointer or length. Given a
 * buffer they append, so successive calls build one header. The remaining functions locate a
 * picture, classify it, and replace a header by a copy without its user data.
 */
#include "liveencoder/video/Mpeg4VisualHeaders.h"

#include "liveencoder/video/BitReader.h"
#include "liveencoder/video/BitWriter.h"
#include "liveencoder/lib/rtp/RtpVideoPacketisers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bytes set aside for each header. A caller that brings a buffer must have this many free past
// length, because Room zeroes them before writing starts.
constexpr uint32_t kVoshRoom = 5;
constexpr uint32_t kVoRoom = 9;
constexpr uint32_t kVolRoom = 20;

// Gives the zeroed room of `room` bytes at `length`, allocating when there is no buffer.
uint8_t* Room(uint8_t* buffer, uint32_t length, uint32_t room, bool& allocated) {
    allocated = false;
    if (buffer) {
        std::memset(buffer + length, 0, room);
        return buffer + length;
    }
    // Without a buffer the incoming length plays no part: writing starts at the block's first
    // byte, and Finish sets length instead of adding to it.
    auto* fresh = static_cast<uint8_t*>(std::calloc(room, 1));
    allocated = fresh != nullptr;
    return fresh;
}

// Ends a writer's run: on success hands the buffer and total length back, on failure releases what
// was allocated here.
bool Finish(uint8_t*& buffer, uint32_t& length, uint8_t* room, bool allocated, const BitWriter& w) {
    // On a write error buffer and length stay as they were, and a buffer the caller brought is not
    // freed.
    if (w.Error()) {
        if (allocated) std::free(room);
        return false;
    }
    uint32_t used = (w.Position() + 7) / 8;
    if (allocated) {
        buffer = room;
        length = used;
    } else {
        length += used;
    }
    return true;
}

}  // namespace

bool CreateVosh(uint8_t*& buffer, uint32_t& length, uint8_t profileAndLevel) {
    bool allocated;
    uint8_t* room = Room(buffer, length, kVoshRoom, allocated);
    if (!room) return false;  // memory exhausted (12)
    BitWriter w(room, kVoshRoom * 8);
    w.PutBits(0x000001, 24);
    w.PutBits(0xB0, 8);  // visual_object_sequence_start_code
    w.PutBits(profileAndLevel, 8);
    return Finish(buffer, length, room, allocated, w);
}

bool CreateVo(uint8_t*& buffer, uint32_t& length) {
    bool allocated;
    uint8_t* room = Room(buffer, length, kVoRoom, allocated);
    if (!room) return false;
    BitWriter w(room, kVoRoom * 8);
    w.PutBits(0x000001, 24);
    w.PutBits(0xB5, 8);  // visual_object_start_code
    w.PutBits(0, 1);     // is_visual_object_identifier
    w.PutBits(1, 4);     // visual_object_type: video
    w.PutBits(0, 1);     // video_signal_type
    w.PutBits(0, 2);     // next_start_code() from a byte's sixth bit
    w.PutBits(0x000001, 24);
    w.PutBits(0x00, 8);  // video_object_start_code
    return Finish(buffer, length, room, allocated, w);
}

bool CreateVol(uint8_t*& buffer, uint32_t& length, uint8_t objectType, double frameRate, bool useFrameRateTicks,
               uint16_t width, uint16_t height, uint8_t& timeIncrementBits) {
    uint32_t resolution = 30000;
    if (useFrameRateTicks) {
        // The negated comparison also refuses NaN, for which a plain "less than 0.5" would be
        // false.
        if (!(frameRate >= 0.5) || !std::isfinite(frameRate)) return false;
        // Rounds to a whole number of ticks for the 16-bit field: 29.97 gives 30. A rate of 65536
        // wraps to zero and is refused below.
        resolution = static_cast<uint32_t>(static_cast<uint64_t>(std::trunc(frameRate + 0.5)) & 0xFFFF);
        if (resolution == 0) return false;
    }
    bool allocated;
    uint8_t* room = Room(buffer, length, kVolRoom, allocated);
    if (!room) return false;
    BitWriter w(room, kVolRoom * 8);
    w.PutBits(0x00000120, 32);  // video_object_layer_start_code
    w.PutBits(0, 1);            // random_accessible_vol
    w.PutBits(objectType, 8);   // video_object_type_indication
    w.PutBits(1, 1);            // is_object_layer_identifier
    w.PutBits(1, 4);            // video_object_layer_verid
    w.PutBits(1, 3);            // video_object_layer_priority
    w.PutBits(1, 4);            // aspect_ratio_info: square pixels
    w.PutBits(0, 1);            // vol_control_parameters
    w.PutBits(0, 2);            // video_object_layer_shape: rectangular
    w.PutBits(1, 1);            // marker
    w.PutBits(resolution, 16);  // vop_time_increment_resolution
    w.PutBits(1, 1);            // marker
    w.PutBits(0, 1);            // fixed_vop_rate
    w.PutBits(1, 1);            // marker
    w.PutBits(width, 13);       // video_object_layer_width
    w.PutBits(1, 1);            // marker
    w.PutBits(height, 13);      // video_object_layer_height
    w.PutBits(1, 1);            // marker
    w.PutBits(0, 1);            // interlaced
    w.PutBits(1, 1);            // obmc_disable
    w.PutBits(0, 1);            // sprite_enable
    w.PutBits(0, 1);            // not_8_bit
    w.PutBits(0, 1);            // quant_type
    w.PutBits(1, 1);            // complexity_estimation_disable
    w.PutBits(1, 1);            // resync_marker_disable
    w.PutBits(0, 1);            // data_partitioned
    w.PutBits(0, 1);            // scalability
    // next_start_code(): a zero bit, then ones up to the byte boundary.
    w.PutBits(0, 1);
    while (!w.Error() && (w.Position() & 7) != 0) w.PutBits(1, 1);
    if (!Finish(buffer, length, room, allocated, w)) return false;
    // Finds the smallest width, at least one bit, that can hold 0 to resolution - 1: 30000 gives
    // 15 and 25 gives 5. The caller's value is set on success only.
    uint8_t bits = 1;
    while ((1u << bits) < resolution) ++bits;
    timeIncrementBits = bits;
    return true;
}

int FindVopStart(const uint8_t* bytes, size_t length) {
    if (!bytes) return kNoVopStart;
    // The bound asks for one byte beyond the four-byte code, so the coding type that GetVopType
    // reads is present at the returned offset.
    for (size_t k = 0; k + 4 < length; ++k) {
        if (IsStartCode(bytes + k) && bytes[k + 3] == 0xB6) return static_cast<int>(k);
    }
    return kNoVopStart;
}

int GetVopType(const uint8_t* bytes, size_t length) {
    if (!bytes || length <= 4) return VOP_TYPE_NONE;
    // Capped because length * 8 would no longer fit in 32 bits.
    const uint32_t bits = length > 0x1FFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(length * 8);
    BitReader r(bytes, bits);
    // Recognises an H.263 picture by its 22-bit start code and by the fixed bits 1, 0 that open
    // PTYPE after the eight-bit temporal reference.
    if (bytes[0] == 0 && bytes[1] == 0 && (bytes[2] & 0xFC) == 0x80 && (bytes[3] & 3) == 2) {
        r.GetBits(32);
        r.GetBits(6);  // the rest of PTYPE up to the picture coding type
        uint32_t inter = r.GetBits(1);
        if (r.Error()) return VOP_TYPE_NONE;
        return inter ? VOP_TYPE_P : VOP_TYPE_I;
    }
    // Otherwise the bytes must begin at the VOP start code, which is skipped without a check. Type
    // bits 00 give VOP_TYPE_I, and 01 the value after it.
    r.GetBits(32);
    uint32_t type = r.GetBits(2);  // vop_coding_type
    if (r.Error()) return VOP_TYPE_NONE;
    return static_cast<int>(type) + VOP_TYPE_I;
}

// Returns 0 when the header was replaced, 1 when it is null or has no start code, 2 when the new
// block cannot be allocated; for 1 and 2 header and length are unchanged. The header must come
// from malloc, since it is freed here. Bytes before the first start code are dropped.
int StripUserData(uint8_t*& header, uint32_t& length) {
    if (!header) return 1;
    size_t first = 0;
    while (first + 3 <= length && !IsStartCode(header + first)) ++first;
    if (first + 3 > length) return 1;

    std::vector<uint8_t> kept;
    kept.reserve(length - first);
    size_t at = first;
    while (at < length) {
        // A section runs from its start code to the next one (or the end).
        size_t next = at + 3;
        while (next + 3 <= length && !IsStartCode(header + next)) ++next;
        // With no further start code, the section also takes the last bytes, too few to hold one.
        if (next + 3 > length) next = length;
        bool userData = at + 3 < length && header[at + 3] == 0xB2;
        if (!userData) kept.insert(kept.end(), header + at, header + next);
        at = next;
    }
    // If user data was all there was, one byte is still allocated, so header stays non-null while
    // length becomes 0.
    auto* fresh = static_cast<uint8_t*>(std::malloc(kept.empty() ? 1 : kept.size()));
    if (!fresh) return 2;
    if (!kept.empty()) std::memcpy(fresh, kept.data(), kept.size());
    std::free(header);
    header = fresh;
    length = static_cast<uint32_t>(kept.size());
    return 0;
}
