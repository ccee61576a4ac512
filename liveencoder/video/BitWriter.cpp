/*
 * Stores bit fields by setting single bits; n of 0 writes nothing, and bits of value above n are
 * ignored.
 */
#include "liveencoder/video/BitWriter.h"

void BitWriter::PutBits(uint32_t value, uint32_t n) {
    if (m_error) return;
    if (n > 32 || n > m_limit - m_position) {
        m_error = kErrorRange;
        return;
    }
    for (uint32_t i = n; i-- > 0;) {
        if ((value >> i) & 1u) m_buffer[m_position >> 3] |= static_cast<uint8_t>(0x80u >> (m_position & 7));
        ++m_position;
    }
}
