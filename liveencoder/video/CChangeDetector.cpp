/*
 * Moves the state of each block on by one picture: moving blocks are resent as their layer comes
 * round, then age, get one medium quantiser pass and fall idle. SetupBlocks has to size the state
 * array first.
 */
#include "liveencoder/video/CChangeDetector.h"

void CChangeDetector::SetupBlocks(int columns, int rows, uint8_t state) {
    m_blockColumns = columns;
    m_blockRows = rows;
    m_blockCount = columns * rows;
    m_blockStates.assign(static_cast<size_t>(m_blockCount), state);
    m_fillPosition = 0;
}

int CChangeDetector::AgeBlocks() {
    static constexpr int kLayers[4] = {0, 2, 1, 2};
    ++m_frameCounter;
    // Pictures 1, 2, 3, 4 get layers 2, 1, 2, 0.
    const int layer = kLayers[m_frameCounter % 4];
    for (uint8_t& state : m_blockStates) {
        const uint8_t t = state & 0x3F;
        if (t & 0x20) {
            const int age = (t & 0x1F) + 1;
            state = age >= 15 ? 0x80 : static_cast<uint8_t>(0x20 | age);
        } else if (t & 0x10) {
            const int n = t & 0x0F;
            if (layer == 0)
                state = n > 0 ? 0x60 : 0x20;
            else if (layer < n)
                state = static_cast<uint8_t>(0x50 | layer);
            else
                state = t;
        } else {
            state = t;
        }
    }
    // Steps of 3 modulo 8 visit all eight lines: 0, 3, 6, 1, 4, 7, 2, 5.
    m_scanLine = (m_scanLine + 3) % 8;
    if (layer == 0) {
        int set = 0;
        int k = m_fillPosition;
        for (; k < m_blockCount && set < 2; ++k) {
            if (!(m_blockStates[k] & 0x10)) {
                m_blockStates[k] = 0xC0;
                ++set;
            }
        }
        m_fillPosition = k < m_blockCount ? k : 0;
    }
    return layer;
}
