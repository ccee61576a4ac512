#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Collects a frame's bits, most significant bit first, into a buffer sized once for the
// largest frame the syntax allows. Writing beyond that size is refused (the overflow flag is
// set and the bits are dropped), so a wrong bound can never corrupt memory.
class KborBitWriter {
public:
    KborBitWriter() = default;
    explicit KborBitWriter(size_t capacityBits) { Resize(capacityBits); }

    void Resize(size_t capacityBits);
    void Rewind();

    // Writes the low `count` bits of value (count 0..32), the highest of them first.
    void Put(uint32_t value, int count);
    void PutBit(int bit) { Put(uint32_t(bit & 1), 1); }

    size_t BitCount() const { return m_bits; }
    size_t ByteCount() const { return (m_bits + 7) / 8; }
    bool Overflowed() const { return m_overflow; }
    // Packed bits; the unused low bits of the last byte are zero.
    const uint8_t* Data() const { return m_buffer.data(); }

private:
    std::vector<uint8_t> m_buffer;
    size_t m_capacityBits = 0;
    size_t m_bits = 0;
    bool m_overflow = false;
};
