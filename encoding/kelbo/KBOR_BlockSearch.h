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
// anchor of an edge block) it computes, once, the luma sums of absolute differences of every
// 4x4 block of the region at every offset, and from them those of the 8x8 quadrants and of the
// whole block, laid out by offset row and column; the same tables for chroma (U + V) follow the
// first time a search needs them. Every 16x16, 8x8 and 4x4 search of the region reads them.
// The plain search takes, in spiral order, a position whose cost is below the best so far and
// whose chroma is below the limit; without an early stop its result is therefore the cheapest
// position whose chroma passes, the first in spiral order among equal costs, which is the
// cheapest by luma alone whenever that one's chroma passes. Where the early stop could act,
// the plain order is followed exactly. One object per analysis thread.
class KBOR_BlockSearch {
public:
    // Eight bytes, so that it comes back in one register.
    struct Result {
        int cost;
        int16_t dx, dy;
    };
    enum class Kernel { Plain, Sse2, Avx2, Avx512 };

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

    // Offset rows of the luma tables: row (dy + 7), column (dx + 7); column 15 (dx = 8) is
    // never a position.
    static constexpr int kRow = 240;

private:
    // The region's samples of one plane as the kernels read them: the 16x16 block, and the
    // reference around it (7 samples beyond on every side, 30 rows of 32), zero outside the
    // picture.
    static constexpr int kWindowRows = 30, kWindowStride = 32;
    // Each table padded to 256 entries: whole 512-bit rows are read, and they start on a cache
    // line (a 512-bit read across two lines costs two).
    static constexpr int kTableRow = kRow + 16;
    struct alignas(64) Sums {
        uint16_t blocks[16][kTableRow];  // 4x4 blocks in raster order
        uint16_t quads[4][kTableRow];    // 8x8 quadrants: top-left, top-right, bottom-left, bottom-right
        uint16_t total[kTableRow];       // the 16x16 block; chroma totals stop at 65535
    };
    // A plane's reference around the region: the sample at the region's (-7, -7) and the
    // distances to the next row and to the next plane.
    struct Window {
        const uint8_t* at;
        size_t stride;
        size_t planeStep;
    };
    struct Kernels {
        // U + V sum of absolute differences of a side x side block (side 16, 8 or 4) of the
        // region's chroma (U rows, then V rows, stride 16) against the reference.
        int (*chroma)(const uint8_t* block, const uint8_t* ref, size_t stride, size_t planeSize, int side);
        // Every table of one plane of the region from its block (16 x 16, stride 16) and window.
        void (*sums)(const uint8_t* block, const Window& window, Sums& out);
        // The same for U + V: block and window are U's; V's block follows U's, its window is a
        // plane step further.
        void (*twoPlanes)(const uint8_t* block, const Window& window, Sums& out);
    };

    // The region's samples and luma tables; its chroma tables, made only when a search needs them.
    void ComputeLuma();
    void ChromaBlock();
    void ComputeChroma();
    // The costs of a search into m_cost (chroma is read when its limit is 1 to 65535) and the
    // lowest, 0xFFFF when no position is left; first is the first spiral position at that cost
    // where the kernel finds it on the way, else -1. Then that position, found when need be.
    int LowestCost(const uint16_t* row, const uint16_t* chroma, int chromaLimit, int dxLo, int dxHi, int dyLo, int dyHi,
                   int& first);
    int FirstAtLowest(int lowest, int first) const;
    int ChromaOf(int i, int x, int y, int side);
    Result Taken(int cost, int i) const { return {cost, int16_t(m_spiralX[i]), int16_t(m_spiralY[i])}; }
    // The search by the plain order over costs laid out by spiral position; chroma is checked
    // here unless the costs already leave out the positions whose chroma fails.
    Result SpiralOrder(int x, int y, int side, bool chromaChecked, int lumaLimit, int chromaLimit, int stopLimit);

    const int* m_spiralX;
    const int* m_spiralY;
    Kernel m_kernel = Kernel::Plain;
    Kernels m_k{};
    KBOR_SearchFrame m_frame;
    size_t m_stride = 0;
    size_t m_planeSize = 0;
    int m_x0 = 0, m_y0 = 0;
    bool m_lumaReady = false;
    bool m_chromaReady = false;
    bool m_chromaBlockReady = false;  // m_block's U and V
    const int* m_penaltyFrom = nullptr;
    int m_positionsFrom = -1;
    // Penalty by offset row and column; 0xFFFF where no position is searched.
    // Both padded to whole 512-bit rows.
    alignas(64) uint16_t m_penalty[kRow + 16] = {};
    alignas(64) uint16_t m_cost[kRow + 16] = {};
    alignas(32) uint16_t m_spiralCost[kRow] = {};
    alignas(32) uint8_t m_block[3][16 * 16] = {};  // Y, U, V
    alignas(32) uint8_t m_window[3][kWindowRows * kWindowStride] = {};
    Window m_windowAt{};  // the region's reference window: in the picture, or m_window
    Sums m_luma{};
    Sums m_chroma{};
};
