#include "encoding/kelbo/KborBitWriter.h"

#include <algorithm>

void KborBitWriter::Resize(size_t capacityBits)
{
    m_capacityBits = capacityBits;
    m_buffer.assign((capacityBits + 7) / 8 + 4, 0);
    Rewind();
}

void KborBitWriter::Rewind()
{
    // Only the bytes already touched need clearing.
    std::fill(m_buffer.begin(), m_buffer.begin() + std::min(m_buffer.size(), (m_bits + 7) / 8), uint8_t(0));
    m_bits = 0;
    m_overflow = false;
}

void KborBitWriter::Put(uint32_t value, int count)
{
    if (count <= 0)
        return;
    if (m_bits + size_t(count) > m_capacityBits) {
        m_overflow = true;
        return;
    }
    while (count > 0) {
        const size_t byte = m_bits >> 3;
        const int free = 8 - int(m_bits & 7);
        const int take = std::min(free, count);
        const uint32_t chunk = (value >> (count - take)) & ((1u << take) - 1);
        m_buffer[byte] = uint8_t(m_buffer[byte] | (chunk << (free - take)));
        m_bits += size_t(take);
        count -= take;
    }
}
