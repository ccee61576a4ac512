#include "encoding/kelbo/KBOR_Codec.h"

#include "encoding/kelbo/KBOR_CodecTables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using kbor::Tables;

const int* KBOR_Codec::SpiralX() { return Tables().spiralX; }
const int* KBOR_Codec::SpiralY() { return Tables().spiralY; }

KBOR_Codec::KBOR_Codec(const KBOR_Variant& variant) : m_variant(variant) {
    Tables();
    for (int i = 0; i < 225; ++i) m_penalty[i] = 4 * ((i - 1) / m_variant.penaltyDivisor);
    SetThresholdsA(2400, 956, 356);
    SetThresholdsB(3600, 1434, 534);
    m_c[0] = m_a[0] / 10;
    m_c[1] = m_a[1] / 10;
    m_c[2] = m_a[2] / 10;
}

KBOR_Codec::~KBOR_Codec() { FreeAll(); }

void KBOR_Codec::FreeAll() {
    FreePicture(m_reference);
    FreePicture(m_keyRecon);
    FreePicture(m_deltaRecon);
    m_reference = m_keyRecon = m_deltaRecon = nullptr;
}

int KBOR_Codec::InitEncoder(int width, int height, int, int) {
    if (m_open) return -2;
    if (width < 16 || height < 16 || width % 8 || height % 8 || width >= 4096 || height >= 4096) return -1;
    m_width = width;
    m_height = height;
    m_reference = CreatePicture(width, height, 0);
    m_keyRecon = CreatePicture(width, height, 0);
    m_deltaRecon = CreatePicture(width, height, 0);
    if (!m_reference || !m_keyRecon || !m_deltaRecon) {
        FreeAll();
        return -3;
    }
    // Cleared so that every stream starts from the same state.
    const size_t bytes = size_t(PlaneSize()) * 3;
    for (KBOR_Picture* p : {m_reference, m_keyRecon, m_deltaRecon}) std::memset(p->planes, 0, bytes);
    try {
        const size_t bits = size_t(GetMaxOutputSize() - 1) * 8;
        m_keyBits.Resize(bits);
        m_deltaBits.Resize(bits);
        const size_t blocks = size_t(width / 4) * size_t(height / 4);
        m_sourceQuant.assign(blocks, Quant());
        m_sourceLevelU.assign(blocks, 0);
        m_sourceLevelV.assign(blocks, 0);
        m_keyRowStart.assign(size_t(height / 4), KeyPredictors());
        m_keyCounts.assign(size_t(KeyRowGroups()), KeyCounts());
        m_macroblocks.assign(size_t(width / 16) * size_t(height / 16), Block16());
        m_edgeBlocks.assign(size_t(height / 16) + size_t(width / 8) + 1, Block8());
    } catch (const std::bad_alloc&) {
        FreeAll();
        return -3;
    }
    m_keyRequest = true;
    m_open = true;
    m_keyFrameInterval = 0;
    return 0;
}

int KBOR_Codec::GetMaxOutputSize() {
    if (!m_open && !m_reference) return -1;
    // The largest frame the syntax allows: a key frame of two-level blocks with mixed quadrants
    // and the longest codes the length fields can carry (delta frames stay below it).
    const int levels = 256 >> m_variant.lumaShift;
    const int nLowHigh = levels - 1;
    const int maxLenLowHigh = std::min(15, nLowHigh - 1);
    const int maxLenFlat = std::min((1 << m_variant.flatLengthBits) - 1, levels - 1);
    const long long tableBits =
        2LL * nLowHigh * (4 + maxLenLowHigh) + 1LL * levels * (m_variant.flatLengthBits + maxLenFlat);
    const long long blockBits = 8 + 1 + 2 * maxLenLowHigh + 20;
    const long long blocks = (long long)(m_width / 4) * (m_height / 4);
    return int((blocks * blockBits + tableBits + 7) / 8 + 1);
}

void KBOR_Codec::SetSearchPositions(int positions) {
    if (unsigned(positions) <= 225u) m_searchPositions = positions;
}

void KBOR_Codec::SetKeyFrameInterval(int interval) {
    if (interval == -1)
        m_keyRequest = true;
    else if (interval > 0)
        m_keyFrameInterval = interval;
}

void KBOR_Codec::SetThresholdsA(int a0, int a1, int a2) {
    m_a[0] = a0;
    m_a[1] = a1;
    m_a[2] = a2;
}

void KBOR_Codec::SetThresholdsB(int b0, int b1, int b2) {
    m_b[0] = b0;
    m_b[1] = b1;
    m_b[2] = b2;
}

void KBOR_Codec::SetThresholdsC(int c0, int c1, int c2) {
    m_c[0] = c0;
    m_c[1] = c1;
    m_c[2] = c2;
}

void KBOR_Codec::GetThresholds(int a[3], int b[3], int c[3]) const {
    for (int i = 0; i < 3; ++i) {
        a[i] = m_a[i];
        b[i] = m_b[i];
        c[i] = m_c[i];
    }
}

void KBOR_Codec::GetRateLimits(int& maximum, int& minimum, int& reset, int& middle) const {
    maximum = m_levelMax;
    minimum = m_levelMin;
    reset = m_levelReset;
    middle = m_levelMiddle;
}

void KBOR_Codec::SetQualityLevel(int level) {
    // 64-bit products: tiny budgets allow levels whose products overflow an int.
    const long long l = level;
    SetThresholdsA(level, int((l * 102) >> 8), int((l * 38) >> 8));
    const long long b = (l * 384) >> 8;
    SetThresholdsB(int(b), int((b * 102) >> 8), int((b * 38) >> 8));
}

void KBOR_Codec::SetRateControl(int frameRate, int bytesPerSecond) {
    // Both values divide; without them rate control stays as it was.
    if (frameRate < 1 || bytesPerSecond <= 0) return;
    m_window = frameRate > 100 ? 100 : frameRate;
    m_bytesPerSecond = bytesPerSecond;
    const double c = double(bytesPerSecond) * 8.0 * 10.0 / m_window / 1024;
    SetCodingMode(c > 18.0 ? 1 : 2);
    const double g = 15.0 / c - 1.0;
    const double f = g * 0.6 + 1.0;
    m_levelMax = int(3000 * f);
    m_levelMin = std::max(int(2000 * (g * 0.7 + 1.0)), 1400);
    m_levelReset = int(2400 * f);
    if (m_variant.limitLevels) {
        m_levelReset = std::max(m_levelReset, 1600);
        if (m_levelMax > 2600) {
            m_levelMax = 2600;
            if (m_levelMax < m_levelMin) {
                // Otherwise the level would be forced above the limit while under budget.
                m_levelMin = m_levelMax;
                m_levelReset = std::min(m_levelReset, m_levelMax);
            }
        }
    }
    m_levelMiddle = m_levelMin + (m_levelMax - m_levelMin) * 200 / 256;
}

void KBOR_Codec::ResetRateControl() {
    if (m_window != -1) SetQualityLevel(m_levelReset);
    m_keyRequest = true;
    m_ringPos = 0;
    std::fill(std::begin(m_ring), std::end(m_ring), 0);
    m_lastType = -1;
    m_prevType = -1;
}

// ---- one picture -----------------------------------------------------------------------------

// The key-or-delta rule's value: above 1 chooses the key frame.
double KBOR_Codec::KeyDeltaRule(int deltaBits, int keyBits) const {
    const long long t = ((long long)deltaBits + (long long)(PlaneSize() / 64) * m_variant.choiceBitsPer64) *
                        m_variant.choicePercent / 100;
    double r = double(t) / double(keyBits);
    if (m_keyFrameInterval > 0) r += double(m_deltaFrames) / double(m_keyFrameInterval);
    if (m_variant.levelTerm && m_a[0] > 2600) r += (double(m_a[0]) / 2600.0 - 1.0) * 0.95;
    return r;
}

// No key frame is smaller: every block takes at least two chroma step bits, its kind bit and
// one code bit, and the three tables their length fields.
int KBOR_Codec::KeyBitsBound() const {
    const int levels = 256 >> m_variant.lumaShift;
    return (m_width / 4) * (m_height / 4) * 4 + 2 * (levels - 1) * 4 + levels * m_variant.flatLengthBits;
}

int KBOR_Codec::EncodePicture(char* output, KBOR_Picture* picture, int*) {
    if (!m_open) return -1;
    if (!output || !picture || !picture->planes || picture->width != m_width || picture->height != m_height) return -1;
    const bool requested = m_keyRequest;
    int keyBits = 0;
    int type = 0;
    m_lastDeltaBits = -1;
    if (requested) {
        keyBits = EncodeKey(picture->planes);
        m_deltaFrames = 0;
    } else {
        // The key frame's rows are coded within the delta analysis, which reuses what they
        // found, unless the last picture's choice needed no key frame: then they wait until the
        // delta frame's size shows whether this one does.
        const bool keyBeside = m_keyBeside;
        if (keyBeside) KeyRowStarts(picture->planes);
        const int deltaBits = EncodeDelta(picture->planes, keyBeside);
        m_lastDeltaBits = deltaBits;
        // The rule's value falls as the key frame grows: at the key frame's least size a value
        // of at most 1 chooses the delta frame whatever the key frame would be.
        const bool decided = KeyDeltaRule(deltaBits, KeyBitsBound()) <= 1.0;
        m_keyBeside = !decided;
        if (decided) {
            keyBits = -1;
        } else {
            if (!keyBeside) KeyPass(picture->planes);
            keyBits = KeyCodes();
        }
        if (!decided && KeyDeltaRule(deltaBits, keyBits) > 1.0) {
            m_deltaFrames = 0;
        } else {
            type = 1;
            ++m_deltaFrames;
        }
    }
    m_lastKeyBits = keyBits;
    if (type == 0) {
        WriteKey();
        m_lastKeyBits = int(m_keyBits.BitCount());  // what the counting above must have given
    }
    const KborBitWriter& chosen = type == 0 ? m_keyBits : m_deltaBits;
    if (chosen.Overflowed()) return -1;  // cannot happen: the writers hold the largest frame the syntax allows
    output[0] = char(type);
    std::memcpy(output + 1, chosen.Data(), chosen.ByteCount());
    int size = int(chosen.ByteCount()) + 1;

    RunRateControl(size, type, requested);
    m_prevType = m_lastType;
    m_lastType = type;

    if (type == 2) {
        // The reference still holds the last coded picture.
        output[0] = 2;
        ++m_counters.skippedFrames;
        size = 1;
    } else {
        std::swap(m_reference, type == 0 ? m_keyRecon : m_deltaRecon);
        if (type == 0) {
            ++m_counters.keyFrames;
        } else {
            ++m_counters.deltaFrames;
            for (int s = 0; s < 3; ++s) {
                m_counters.wholeBlocks[s] += m_frameCounts.wholeBlocks[s];
                m_counters.movedBlocks[s] += m_frameCounts.movedBlocks[s];
                for (int k = 0; k < 4; ++k) m_counters.selectorUse[s][k] += m_frameCounts.selectorUse[s][k];
            }
            m_counters.splits[0] += m_frameCounts.splits[0];
            m_counters.splits[1] += m_frameCounts.splits[1];
            m_counters.intraBlocks += m_frameCounts.intraBlocks;
        }
    }
    m_keyRequest = false;
    return size;
}
