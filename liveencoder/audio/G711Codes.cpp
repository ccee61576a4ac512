/*
 * Computes A-law and u-law bytes from a sample's sign, its segment and four bits below the leading
 * one.
 */
#include "liveencoder/audio/G711Codes.h"

namespace {

constexpr int kSegmentEnds[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
constexpr int kULawBias = 0x84;

int Segment(int value) {
    for (int s = 0; s < 8; ++s)
        if (value <= kSegmentEnds[s]) return s;
    return 8;
}

}  // namespace

uint8_t G711ALawCode(int16_t sample) {
    int value = sample;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // Maps -32768 to 32767, which still fits the last segment.
        value = ~value;  // one's complement: -1 - value
    }
    const int segment = Segment(value);
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int code = segment << 4;
    // For 1000 the segment is 2 and the low bits 15: 0x2F ^ 0xD5 = 0xFA.
    code |= segment < 2 ? (value >> 4) & 0x0F : (value >> (segment + 3)) & 0x0F;
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t G711ULawCode(int16_t sample) {
    int value = sample;
    int mask = 0xFF;
    if (value < 0) {
        value = kULawBias - value;
        mask = 0x7F;
    } else {
        value += kULawBias;
    }
    const int segment = Segment(value);
    // Reached by loud samples: 32767 + 132 exceeds 0x7FFF and gives 0x80.
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    const int code = (segment << 4) | ((value >> (segment + 3)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}
