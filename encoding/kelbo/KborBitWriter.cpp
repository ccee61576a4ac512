#include "encoding/kelbo/KborBitWriter.h"

void KborBitWriter::Resize(size_t capacityBits) {
    m_capacityBits = capacityBits;
    // Whole words, and one more for the partial word stored behind the last full one.
    m_buffer.assign((capacityBits / 64 + 1) * 8, 0);
    Rewind();
}

const uint8_t* KborBitWriter::Data() const {
    if (m_pending > 0) StoreWord(m_bits / 64, m_word << (64 - m_pending));
    return m_buffer.data();
}
