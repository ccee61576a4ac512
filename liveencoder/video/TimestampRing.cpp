/*
 * Keeps a fixed circular buffer in which Push and Pop move two indices and a count, and a push
 * onto a full ring also moves the read index.
 */
#include "liveencoder/video/TimestampRing.h"

void TimestampRing::Push(uint64_t value) {
    const auto n = static_cast<uint32_t>(m_entries.size());
    m_entries[m_write] = value;
    m_write = (m_write + 1) % n;
    if (m_count == n)
        m_read = m_write;  // the oldest was overwritten
    else
        ++m_count;
}

uint64_t TimestampRing::Pop() {
    if (m_count == 0) return 0;
    const uint64_t value = m_entries[m_read];
    m_read = (m_read + 1) % static_cast<uint32_t>(m_entries.size());
    --m_count;
    return value;
}

uint64_t TimestampRing::FindNear(uint64_t value, uint64_t frameDuration) const {
    const auto half = static_cast<int64_t>(frameDuration / 2);
    const auto n = static_cast<uint32_t>(m_entries.size());
    for (uint32_t k = 0, i = m_read; k < m_count; ++k, i = (i + 1) % n) {
        // Unsigned subtraction wraps, so value 100 against entry 103 gives -3. Both bounds are
        // strict.
        const auto d = static_cast<int64_t>(value - m_entries[i]);
        if (-half < d && d < half) return m_entries[i];
    }
    return 0;
}
