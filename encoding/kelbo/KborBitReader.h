#pragma once

#include <cstddef>
#include <cstdint>

// Reads bits most significant first from a byte buffer. Reading past the end yields zero bits
// and sets the overrun flag, so a decoder can check once per frame instead of per call.
class KborBitReader {
public:
    KborBitReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // The next `count` bits (0..32) as a number, the first bit read as its highest bit.
    uint32_t Get(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | GetBit();
        return value;
    }

    uint32_t GetBit() {
        if (m_pos >= m_size * 8) {
            m_overrun = true;
            ++m_pos;
            return 0;
        }
        const uint32_t bit = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u;
        ++m_pos;
        return bit;
    }

    // Bits read so far (including any read past the end).
    size_t Position() const { return m_pos; }
    size_t SizeBits() const { return m_size * 8; }
    bool Overrun() const { return m_overrun; }

    // True when every bit from the current position to the end of the buffer is zero.
    bool RestIsZero() const {
        for (size_t p = m_pos; p < m_size * 8; ++p)
            if ((m_data[p >> 3] >> (7 - (p & 7))) & 1u) return false;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_overrun = false;
};
