#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The block states of conditional replenishment: one byte per 16 x 16 block.
//   0x40, 0x80, 0xC0 with nothing below 0x40 set .. a state above 63 is sent, at the low (0x40),
//   medium (0x80) or high (0xC0) quantiser;
//   0x10 | layer ......... motion, to be sent again as the layers come round;
//   0x20 | age ........... ageing: sent once more at the medium quantiser when the age reaches 15;
//   0 .................... idle.
class CChangeDetector {
public:
    // Advances the frame counter and the scan line, ages every block and, every fourth picture,
    // marks up to two background blocks for the high quantiser. Returns the layer of this picture.
    int AgeBlocks();

protected:
    void SetupBlocks(int columns, int rows, uint8_t state);

    uint32_t m_frameCounter = 0;
    int m_blockColumns = 0;
    int m_blockRows = 0;
    int m_scanLine = 0;  // 0..7: the block lines s and s + 8 are compared
    int m_blockCount = 0;
    std::vector<uint8_t> m_blockStates;
    int m_fillPosition = 0;  // background refresh goes on from here
};
