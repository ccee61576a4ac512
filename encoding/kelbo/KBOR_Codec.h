#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/kelbo/HuffmanCodeBuilder.h"
#include "encoding/kelbo/KBOR_AnalysisPool.h"
#include "encoding/kelbo/KBOR_Base.h"
#include "encoding/kelbo/KBOR_BlockQuantiser.h"
#include "encoding/kelbo/KBOR_BlockSearch.h"
#include "encoding/kelbo/KborBitWriter.h"

// The points where the two Kelbo codecs differ; everything else is one implementation.
struct KBOR_Variant {
    const char* name;
    int codecId;
    int lumaShift;        // 4: 16 luma levels (Q30); 3: 32 levels (Q40)
    int flatLengthBits;   // width of the flat table's length fields
    int penaltyDivisor;   // spiral positions per 4-point step of the search penalty
    int choiceBitsPer64;  // key/delta choice: extra delta bits per 64 samples
    int choicePercent;    // key/delta choice: scale of the delta cost
    bool levelTerm;       // key/delta choice: a high level favours key frames
    bool adaptiveChroma;  // 4x4 search limits from each block's own intra estimate
    bool limitLevels;     // rate control keeps the level within fixed bounds
};

// The Kelbo block codec: key frames of block-truncated 4x4 blocks with per-frame Huffman codes,
// delta frames of motion-compensated quadtree blocks, and a rate control that steers the
// thresholds from the coded sizes.
class KBOR_Codec : public KBOR_Base {
public:
    // What the encoder did so far; tests read these to see that a sequence used every feature.
    struct Counters {
        int keyFrames = 0;
        int deltaFrames = 0;
        int skippedFrames = 0;
        int selectorUse[3][4] = {};  // per block size, delta frames sent with each selector value
        int wholeBlocks[3] = {};
        int movedBlocks[3] = {};  // whole blocks with a nonzero offset
        int splits[2] = {};       // 16x16 and 8x8 blocks that were split
        int intraBlocks = 0;
        int lengthLimited = 0;  // Huffman tables whose lengths had to be shortened
    };

    explicit KBOR_Codec(const KBOR_Variant& variant);
    ~KBOR_Codec() override;

    int InitEncoder(int width, int height, int, int) override;
    KBOR_Picture* CreatePicture(int width, int height, int) override { return NewPicture(width, height); }
    void DeletePicture(KBOR_Picture* picture) override { FreePicture(picture); }
    const char* GetCodecName() override { return m_variant.name; }
    int GetMaxOutputSize() override;
    KBOR_Picture* GetReferencePicture() override { return m_reference; }
    void ResetRateControl() override;
    int EncodePicture(char* output, KBOR_Picture* picture, int* out) override;
    void SetQualityLevel(int level) override;
    void SetSearchPositions(int positions) override;
    void SetKeyFrameInterval(int interval) override;
    void SetRateControl(int frameRate, int bytesPerSecond) override;
    void SetThresholdsA(int a0, int a1, int a2) override;
    void SetThresholdsB(int b0, int b1, int b2) override;
    void SetCodingMode(int mode) override { m_codingMode = mode; }
    void SetThresholdsC(int c0, int c1, int c2) override;
    int GetCodecId() override { return m_variant.codecId; }
    int GetHeaderSize() override { return 0; }
    const unsigned char* GetHeaderData() override { return nullptr; }
    void SetOptions(std::string) override {}

    // Threads of the delta-frame analysis (the rows of macroblocks, each with the key frame's
    // rows of blocks it covers, are shared among them; the coded bits do not depend on how).
    // 1 runs it on the caller's thread alone, n uses n threads (never more than the picture
    // has macroblock rows); 0 or less restores the default, one thread: helpers were measured
    // to cost more CPU than they take off the caller at every size tried (2 threads took 1.2 to
    // 1.6 times one thread's CPU a picture at CIF and at 704 x 576, 4 threads 1.6 to 2.0; a
    // helper woken only to go back to sleep cost 0.1 to 0.2 ms a picture on its own).
    void SetAnalysisThreads(int threads);
    // The set count, or 1 (the default).
    int GetAnalysisThreads() const;
    // Threads that code a picture of rows macroblock rows.
    int AnalysisWorkers(int rows) const;
    static int UsableProcessors();

    // The search kernel every analysis thread uses (the fastest the processor has unless set);
    // false, and nothing changed, when the processor lacks it. The bits do not depend on it.
    bool SetSearchKernel(KBOR_BlockSearch::Kernel kernel);

    // Read-only views for tests and tools.
    const Counters& GetCounters() const { return m_counters; }
    int GetLevel() const { return m_a[0]; }
    int GetCodingMode() const { return m_codingMode; }
    void GetThresholds(int a[3], int b[3], int c[3]) const;
    // Level maximum, minimum, reset and middle level of the rate control.
    void GetRateLimits(int& maximum, int& minimum, int& reset, int& middle) const;
    int GetSearchPositions() const { return m_searchPositions; }
    // Frames per rate-control window (-1 while rate control is off).
    int GetRateWindow() const { return m_window; }
    // Bits of the last key and delta coding (-1 when that coding did not run).
    int LastKeyBits() const { return m_lastKeyBits; }
    int LastDeltaBits() const { return m_lastDeltaBits; }
    // The spiral search order (225 offsets).
    static const int* SpiralX();
    static const int* SpiralY();

    // A delta frame's whole block (bit 1 and its offset in the scheme, 0 to 3) and intra 4x4
    // block (bit 0 and its data, levels of levelBits bits): in one or two writes from tables,
    // and written piece by piece as the yardstick the tests hold them to.
    static void WriteWhole(KborBitWriter& w, int scheme, int dx, int dy);
    static void WriteWholePlain(KborBitWriter& w, int scheme, int dx, int dy);
    static void WriteIntra(KborBitWriter& w, int levelBits, int uStep, int vStep, const KBOR_BlockQuantiser::Block& q);
    static void WriteIntraPlain(KborBitWriter& w, int levelBits, int uStep, int vStep,
                                const KBOR_BlockQuantiser::Block& q);

private:
    // One 4x4 luma block after the two-level quantiser. Offsets (-7 ... 7) and steps (-3 ... 3)
    // are bytes, which keeps a macroblock's tree small.
    using Quant = KBOR_BlockQuantiser::Block;
    struct Block4 {
        bool intra = false;
        int8_t dx = 0, dy = 0;
        int8_t uStep = 0, vStep = 0;
        Quant q;
    };
    struct Block8 {
        bool split = false;
        int8_t dx = 0, dy = 0;
        Block4 child[4];
    };
    struct Block16 {
        bool split = false;
        int8_t dx = 0, dy = 0;
        Block8 child[4];
    };
    struct KeyTable {
        int n = 0;
        int lengthBits = 0;
        int codes[32] = {};
        int lengths[32] = {};
    };
    // A 4x4 block of a delta frame coded on its own, worked out once before its search.
    struct Intra4 {
        Quant q;
        int uStep = 0, vStep = 0;
        uint8_t uValue = 0, vValue = 0;  // reconstructed chroma samples
        int bits = 0;                    // intra data bits
        int lumaError = 0;
        int chromaError = 0;  // U and V together (adaptive chroma only)
    };

    void FreeAll();
    int PlaneSize() const { return m_width * m_height; }

    static void WritePattern(KborBitWriter& w, const Quant& q);

    // The key frame's blocks and codes; returns its size in bits. In parts: the predictors
    // each row of blocks starts with, the blocks of one group of rows (the groups are
    // independent), and the codes from the groups' symbol counts. Only a key frame that is sent
    // has its bits and reconstruction made (WriteKey).
    int EncodeKey(const uint8_t* src);
    struct KeyPredictors {
        int u = 0, v = 0, low = 0, high = 0, flat = 0;
    };
    struct KeyCounts {
        int low[32] = {}, high[32] = {}, flat[32] = {};
        long long fixedBits = 0;  // every bit but the Huffman codes
    };
    static constexpr int kKeyRowsPerGroup = 4;
    int KeyRowGroups() const;
    void KeyRowStarts(const uint8_t* src);
    void KeyRows(const uint8_t* src, int group);
    int KeyCodes();
    void WriteKey();
    // With keyRows, runs the key frame's groups of rows too: each macroblock row's own group
    // first, the rest beside the analysis. Without, the intra blocks quantise their own source.
    int EncodeDelta(const uint8_t* src, bool keyRows);
    // The key frame's rows on their own, after a delta frame that ran without them.
    void KeyPass(const uint8_t* src);
    double KeyDeltaRule(int deltaBits, int keyBits) const;
    int KeyBitsBound() const;

    // Delta frame analysis; every analysis thread has its own search.
    template <int side>
    void CopyFromReference(int x, int y, int dx, int dy);
    void AnalyseMacroblock(KBOR_BlockSearch& search, int x, int y, Block16& b);
    void AnalyseBlock8(KBOR_BlockSearch& search, int x, int y, int lumaLimit, int chromaLimit, Block8& b);
    void AnalyseBlock4(KBOR_BlockSearch& search, int x, int y, int lumaLimit, int chromaLimit, const Intra4& intra,
                       Block4& b);
    void AnalyseRows(int h16, int w16, bool edgeColumn, bool keyRows);
    void PrepareAnalysis(int rows);
    // The intra coding of the 4x4 block at (x, y) against the delta reconstruction as coded so
    // far, its bits and its errors; IntraWrite puts it into the delta reconstruction.
    Intra4 IntraPrepare(int x, int y) const;
    void IntraWrite(int x, int y, const Intra4& intra);
    // The U and V levels an intra block at (x, y) steps from: its left or upper neighbour's in
    // the delta reconstruction.
    void IntraPredictors(int x, int y, int predictor[2]) const;
    void CountOffset(int size, int dx, int dy);
    void WriteBlock8(KborBitWriter& w, const Block8& b) const;
    void CountBlock8(const Block8& b);

    void RunRateControl(int& size, int& type, bool requested);

    KBOR_Variant m_variant;
    bool m_open = false;
    bool m_keyRequest = true;
    int m_searchPositions = 225;
    int m_width = 0;
    int m_height = 0;
    int m_a[3] = {};
    int m_c[3] = {};
    // The reference holds the current reconstruction between pictures; the chosen coding's
    // picture trades places with it, so no picture is copied.
    KBOR_Picture* m_reference = nullptr;
    KBOR_Picture* m_keyRecon = nullptr;
    KBOR_Picture* m_deltaRecon = nullptr;
    KborBitWriter m_keyBits;
    KborBitWriter m_deltaBits;
    // Per 4x4 block, what the key frame's analysis found for the source block, which its
    // writing and a delta frame's intra coding read again: the quantisation and chroma levels.
    std::vector<Quant> m_sourceQuant;
    std::vector<uint8_t> m_sourceLevelU, m_sourceLevelV;
    KeyTable m_keyTables[3];                   // low, high and flat symbols
    std::vector<KeyPredictors> m_keyRowStart;  // per row of blocks
    std::vector<KeyCounts> m_keyCounts;        // per group of rows
    std::vector<Block16> m_macroblocks;
    std::vector<Block8> m_edgeBlocks;
    int m_b[3] = {};
    int m_codingMode = 2;
    HuffmanCodeBuilder m_huffman;
    const uint8_t* m_src = nullptr;  // picture being coded
    int m_schemeBits[3][4] = {};
    int m_penalty[225] = {};  // search penalty of each spiral position
    int m_selector[3] = {};   // offset scheme per block size (0 P, 1 F, 2 R, 3 T)
    int m_keyFrameInterval = 0;
    int m_deltaFrames = 0;
    bool m_keyBeside = true;     // the key frame's rows run within the delta analysis
    bool m_keyRowsDone = false;  // this picture's key rows have been coded

    // Rate control.
    int m_window = -1;
    int m_bytesPerSecond = 0;
    int m_levelMax = 0, m_levelMin = 0, m_levelReset = 0, m_levelMiddle = 0;
    int m_ring[100] = {};
    int m_ringPos = 0;
    int m_lastType = -1;
    int m_prevType = -1;

    Counters m_counters;
    Counters m_frameCounts;  // delta statistics of the frame being coded
    int m_lastKeyBits = -1;
    int m_lastDeltaBits = -1;

    // Threaded analysis: the pool (when more than one thread), one search per worker, and per
    // macroblock row a flag set once its first macroblock is done (an intra block at the next
    // row's top-left corner predicts its chroma from it).
    int m_analysisThreads = 0;
    int m_poolWanted = 0;
    KBOR_BlockSearch::Kernel m_searchKernel = KBOR_BlockSearch::BestKernel();
    std::vector<std::unique_ptr<KBOR_BlockSearch>> m_searches;
    std::unique_ptr<std::atomic<int>[]> m_rowStarted;
    int m_rowCount = 0;
    std::unique_ptr<KBOR_AnalysisPool> m_pool;  // last: its threads are joined first
};
