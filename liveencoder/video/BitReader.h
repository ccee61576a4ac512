#pragma once
#include <cstdint>

// Reads bits most significant first. A read past the length, or of more than 32 bits, sets the
// error 5 and gives 0; the error stays, so a caller checks once after a run of reads.
class BitReader {
public:
    static constexpr int kErrorRange = 5;

    BitReader(const uint8_t* buffer, uint32_t bitLength) : m_buffer(buffer), m_length(bitLength) {}

    uint32_t GetBits(uint32_t n);
    uint32_t Position() const { return m_position; }
    int Error() const { return m_error; }

private:
    const uint8_t* m_buffer;
    uint32_t m_length;
    uint32_t m_position = 0;
    int m_error = 0;
};
