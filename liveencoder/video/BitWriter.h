#pragma once
#include <cstdint>

// Writes bits most significant first into bytes the caller has zeroed (bits are ORed in).
// A write past the limit, or of more than 32 bits at once, sets the error 5 and writes nothing;
// the error stays until the writer is made again, so a caller checks once at the end.
class BitWriter {
public:
    static constexpr int kErrorRange = 5;

    BitWriter(uint8_t* buffer, uint32_t bitLimit) : m_buffer(buffer), m_limit(bitLimit) {}

    void PutBits(uint32_t value, uint32_t n);
    uint32_t Position() const { return m_position; }
    int Error() const { return m_error; }

private:
    uint8_t* m_buffer;
    uint32_t m_position = 0;
    uint32_t m_limit;
    int m_error = 0;
};
