#pragma once

#include <cstddef>
#include <cstdint>

// The two-level quantiser of the Kelbo codecs: a 4x4 luma block becomes one grey level (flat)
// or two levels with a choice per sample. Key frames, intra blocks and the intra error of delta
// frames all use it. Blocks are read from and written to a plane in place; samples are
// numbered in quadrant order (the top-left 2x2 quadrant first, each quadrant row by row).
class KBOR_BlockQuantiser {
public:
    struct Block {
        bool flat = true;
        int low = 0;  // the level of a flat block
        int high = 0;
        uint8_t quad[4] = {};   // 0 uniform low, 1 uniform high, 2 mixed
        uint16_t flags = 0;     // bit i: sample i (quadrant order) above the mean
        uint16_t highRows = 0;  // bit 4r + c: row r, column c is reconstructed at the high level
    };

    // shift: 4 for 16 levels (Q30), 3 for 32 (Q40); mode: the coding mode, 1 or 2.
    static Block Quantise(const uint8_t* block, size_t stride, int shift, int mode);
    // The same without vector instructions (the path of other processors).
    static Block QuantisePlain(const uint8_t* block, size_t stride, int shift, int mode);
    // Quantise for count blocks side by side from block (out[i]: the block 4 i samples right).
    // The fastest pass this processor runs, and each pass for the tests (AVX2 only where the
    // processor has it; SSE2 and AVX2 only in builds for processors with SSE2).
    static void QuantiseRow(const uint8_t* block, size_t stride, int count, int shift, int mode, Block* out);
    static void QuantiseRowPlain(const uint8_t* block, size_t stride, int count, int shift, int mode, Block* out);
#if defined(__SSE2__)
    static void QuantiseRowSse2(const uint8_t* block, size_t stride, int count, int shift, int mode, Block* out);
    static void QuantiseRowAvx2(const uint8_t* block, size_t stride, int count, int shift, int mode, Block* out);
#endif
    // The quantiser step by step from the 16 samples in quadrant order: the yardstick of the
    // tests.
    static Block Reference(const uint8_t samples[16], int shift, int mode);

    static void Reconstruct(const Block& b, int shift, uint8_t* block, size_t stride);
    // The same from the two sample values and the mask of the samples at the high one.
    static void Write(uint8_t low, uint8_t high, unsigned highRows, uint8_t* block, size_t stride);
    // Sum of absolute differences between the samples and the reconstruction.
    static int Error(const Block& b, int shift, const uint8_t* block, size_t stride);
    static int ErrorPlain(const Block& b, int shift, const uint8_t* block, size_t stride);

    // The pattern of a two-level block as written after its levels: one bit per quadrant when
    // the levels differ by one, else per quadrant 1 and the level bit, or 0 and its four flags.
    static void Pattern(const Block& b, uint32_t& bits, int& length);
    static int PatternBits(const Block& b);

    // t / k for 1 <= k <= 16 and 0 <= t <= 4080 (a sum of k samples), by an exact reciprocal.
    static int DivideSmall(int t, int k) { return int((uint32_t(t) * kReciprocal[k]) >> 16); }

private:
    // highSum and k1: sum and count of the samples above the mean, flagged in rasterFlags.
    static inline void Decide(int sum, int highSum, int k1, unsigned rasterFlags, int shift, int mode, Block& b);
    // The same from the two levels (equal when k1 is 0).
    static inline void DecideLevels(int low, int high, int k1, unsigned rasterFlags, int mode, Block& b);

    static constexpr uint32_t kReciprocal[17] = {0,    65536, 32768, 21846, 16384, 13108, 10923, 9363, 8192,
                                                 7282, 6554,  5958,  5462,  5042,  4682,  4370,  4096};
};
