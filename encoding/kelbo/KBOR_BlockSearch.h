#pragma once

#include <cstddef>
#include <cstdint>

// What every block search of one delta frame reads: the picture being coded, the reference,
// their size, how many spiral positions are searched and the penalty of each position.
struct KBOR_SearchFrame {
    const uint8_t* current = nullptr;  // three full-size planes
    const uint8_t* reference = nullptr;
    int width = 0;
    int height = 0;
    int positions = 225;
    const int* penalty = nullptr;  // 225 entries
};

// The motion search of the Kelbo delta frames. For one 16x16 region (a macroblock, or the
// anchor of an edge block) it keeps the 4x4 sums of absolute differences of every offset it
// has computed, so that the 16x16, 8x8 and 4x4 searches of the region share them; the early
// stops only skip work, so sums computed ahead give exactly the decisions of the plain search.
// One object per analysis thread.
class KBOR_BlockSearch {
public:
    struct Result {
        int cost;
        int dx, dy;
    };
    enum class Kernel { Plain, Sse2, Avx2 };

    KBOR_BlockSearch();

    // The fastest kernel this processor runs; tests pick others with UseKernel.
    static Kernel BestKernel();
    // false when the processor (or the build) lacks that kernel; the kernel is unchanged then.
    bool UseKernel(Kernel kernel);
    Kernel CurrentKernel() const { return m_kernel; }

    // Forgets the sums: the next searches are inside the 16x16 region at (x0, y0). Searches of
    // 16x16 blocks need the region inside the picture; 8x8 and 4x4 blocks may be in a region
    // that reaches beyond it (the edge blocks).
    void Begin(const KBOR_SearchFrame& frame, int x0, int y0);
    // The search of a side x side block at (x, y) inside the region, luma limit T, chroma limit
    // and early-stop limit: best cost (T + 1 when nothing was taken) and offset.
    Result Search(int x, int y, int side, int lumaLimit, int chromaLimit, int stopLimit);

    // The same search computed directly, sample by sample, as the tests' yardstick.
    static Result Reference(const KBOR_SearchFrame& frame, int x, int y, int side, int lumaLimit, int chromaLimit,
                            int stopLimit);

private:
    struct Kernels {
        // The four 4x4 sums of a 16-wide, 4-high strip (left to right); returns their total.
        int (*sums16)(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t out[4]);
        // The 4 4x4 sums of an 8x8 block (top-left, top-right, bottom-left, bottom-right).
        void (*sums8)(const uint8_t* cur, const uint8_t* ref, size_t stride, uint16_t out[4]);
        int (*sad4)(const uint8_t* cur, const uint8_t* ref, size_t stride);
        // sums8 of the 8x8 block at cur against ref moved by each of the first n spiral offsets:
        // out[k][i] is 4x4 block k at offset i. Offsets whose valid[i] is 0 are left out (valid
        // null: all are inside the picture).
        void (*spiral8)(const uint8_t* cur, const uint8_t* ref, size_t stride, int n, const uint8_t* valid,
                        uint16_t* const out[4]);
        // The same for a 16x16 block: out[b][i] is 4x4 block b (raster order) at offset i.
        void (*spiral16)(const uint8_t* cur, const uint8_t* ref, size_t stride, int n, const uint8_t* valid,
                         uint16_t* const out[16]);
    };

    // Luma (plane 0) or U + V (plane 1) sums of offset i. Mask bit q: quadrant q is computed;
    // bit 4 + g: the strip of rows 4g to 4g + 3 is. The 16x16 luma sum stops after a strip once
    // it reaches limit (such a candidate is never taken).
    int Sum16(int plane, int i, int rx, int ry, int limit);
    static bool HasQuadrant(uint8_t mask, int q)
    {
        const int strips = 0x30 << ((q >> 1) * 2);
        return (mask & (1 << q)) || (mask & strips) == strips;
    }
    int Sum8(int plane, int i, int q, int rx, int ry);
    int Sum4(int plane, int i, int q, int k, int x, int y, int rx, int ry);
    // Whether the side x side block at (x, y) moved by offset i stays inside the picture.
    bool Valid(int x, int y, int side, int i) const;

    static constexpr int kRow = 240;  // 225 positions, padded for whole vector loads

    const int* m_spiralX;
    const int* m_spiralY;
    Kernel m_kernel = Kernel::Plain;
    Kernels m_k{};
    KBOR_SearchFrame m_frame;
    size_t m_stride = 0;
    size_t m_planeSize = 0;
    int m_x0 = 0, m_y0 = 0;
    bool m_inside = false;   // every offset of the region stays inside the picture
    uint8_t m_quadReady = 0;  // bit q: luma sums of quadrant q computed for every position
    uint8_t m_mask[2][225] = {};
    const int* m_penaltyFrom = nullptr;
    alignas(32) uint16_t m_penalty[kRow] = {};
    alignas(32) uint16_t m_cost[kRow] = {};
    // Per 4x4 block of the region (raster order), the sums of every position.
    alignas(32) uint16_t m_sums[2][16][kRow] = {};
};
