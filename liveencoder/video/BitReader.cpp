/*
 * Extracts bit fields one bit at a time: the position's upper bits pick the byte, its low three
 * the bit.
 */
#include "liveencoder/video/BitReader.h"

uint32_t BitReader::GetBits(uint32_t n) {
    if (m_error) return 0;
    if (n > 32 || n > m_length - m_position) {
        m_error = kErrorRange;
        return 0;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        value = (value << 1) | ((m_buffer[m_position >> 3] >> (7 - (m_position & 7))) & 1u);
        ++m_position;
    }
    return value;
}
