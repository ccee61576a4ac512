#pragma once
#include "engine/base/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A growable byte buffer with explicit little-endian appends, for building Kel stream records.
class KelByteWriter {
public:
    void U8(uint8_t v) { m_bytes.push_back(v); }
    void U16(uint16_t v) { AppendLE16(m_bytes, v); }
    void U32(uint32_t v) { AppendLE32(m_bytes, v); }
    void Zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
    void Bytes(const void* p, size_t n) {
        if (n == 0) return;
        const auto* b = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    void Text(const std::string& s) { Bytes(s.data(), s.size()); }

    // Room for n more bytes at the end; returns their start (valid until the next append).
    uint8_t* Extend(size_t n) {
        size_t at = m_bytes.size();
        m_bytes.resize(at + n);
        return m_bytes.data() + at;
    }

    size_t Size() const { return m_bytes.size(); }
    uint8_t* Data() { return m_bytes.data(); }
    const uint8_t* Data() const { return m_bytes.data(); }
    const std::vector<uint8_t>& Vector() const { return m_bytes; }
    void Clear() { m_bytes.clear(); }

private:
    std::vector<uint8_t> m_bytes;
};
