#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Collects a frame's bits, most significant bit first, into a buffer sized once for the
// largest frame the syntax allows. Writing beyond that size is refused (the overflow flag is
// set and the bits are dropped), so a wrong bound can never corrupt memory.
class KborBitWriter {
public:
    KborBitWriter() = default;
    explicit KborBitWriter(size_t capacityBits) { Resize(capacityBits); }

    void Resize(size_t capacityBits);
    void Rewind() {
        m_bits = 0;
        m_pending = 0;
        m_word = 0;
        m_overflow = false;
    }

    // Writes the low `count` bits of value (count 0..32), the highest of them first.
    void Put(uint32_t value, int count) {
        if (count <= 0) return;
        if (m_bits + size_t(count) > m_capacityBits) {
            m_overflow = true;
            return;
        }
        m_bits += size_t(count);
        const uint64_t v = value & ((uint64_t(1) << count) - 1);
        const int free = 64 - m_pending;
        if (count < free) {
            m_word = (m_word << count) | v;
            m_pending += count;
            return;
        }
        // count >= free: free is at most 32 here, so both shifts are defined.
        const int rest = count - free;
        StoreWord((m_bits - size_t(rest)) / 64 - 1, (m_word << free) | (v >> rest));
        m_word = v & ((uint64_t(1) << rest) - 1);
        m_pending = rest;
    }
    void PutBit(int bit) { Put(uint32_t(bit & 1), 1); }

    size_t BitCount() const { return m_bits; }
    size_t ByteCount() const { return (m_bits + 7) / 8; }
    bool Overflowed() const { return m_overflow; }
    // Packed bits; the unused low bits of the last byte are zero.
    const uint8_t* Data() const;

private:
    // Full words go to the buffer as they fill; the partial word is stored when Data is read.
    void StoreWord(size_t index, uint64_t word) const {
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(m_buffer.data() + index * 8, &word, 8);
    }

    mutable std::vector<uint8_t> m_buffer;
    size_t m_capacityBits = 0;
    size_t m_bits = 0;
    uint64_t m_word = 0;  // the pending bits, right-aligned
    int m_pending = 0;    // 0..63
    bool m_overflow = false;
};
