#pragma once
#include <cstdint>
#include <vector>

// Source timestamps of pictures handed to an encoder and not yet paired with its output, in
// input order. A push onto a full ring overwrites the oldest entry.
class TimestampRing {
public:
    explicit TimestampRing(uint32_t capacity) : m_entries(capacity ? capacity : 1, 0) {}

    void Push(uint64_t value);
    // The oldest entry (0 when empty).
    uint64_t Pop();
    // The first entry from the oldest on within half a frame duration of value, or 0.
    uint64_t FindNear(uint64_t value, uint64_t frameDuration) const;
    uint32_t Capacity() const { return static_cast<uint32_t>(m_entries.size()); }
    uint32_t Count() const { return m_count; }

private:
    std::vector<uint64_t> m_entries;
    uint32_t m_write = 0;
    uint32_t m_read = 0;
    uint32_t m_count = 0;
};
