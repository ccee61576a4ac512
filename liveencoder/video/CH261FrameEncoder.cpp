/*
 * Codes CIF or QCIF pictures by conditional replenishment: a block is coded again when its pixels
 * have moved away from what was last sent, or when its ageing state calls for it. Setup has to
 * succeed first. Then EncodeImage copies each picture in, lets AdaptQuantiser settle the
 * quantiser, updates the block states and the reference picture, and calls the base's
 * EncodePicture, for which CodeMacroblock transforms and writes one macroblock. GetEncodedImage
 * then takes the finished packet list. The block states are the link between change detection and
 * coding: above 63 means the block is coded and its reference pixels are replaced.
 */
#include "liveencoder/video/CH261FrameEncoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/H261Kernels.h"
#include "liveencoder/video/H261Packets.h"
#include "liveencoder/video/YuvPlanes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CH261FrameEncoder::CH261FrameEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec,
                                     bool realTime)
    : CH261Encoder(profile, payloadSize, nextCodec, realTime) {}

// The node thread calls this class's overrides, so it has to end here, while they and the members
// they use still exist.
CH261FrameEncoder::~CH261FrameEncoder() { StopNodeThread(); }

bool CH261FrameEncoder::Init() {
    CVideoProfile* p = GetVideoProfile();
    if (!p) return false;
    const int32_t kbps = p->GetIntegerValue(VideoVar::videoBitRate);
    return Setup(p->GetIntegerValue(VideoVar::videoH261Quality),
                 p->GetIntegerValue(VideoVar::videoH261QualityAdjFrames), kbps > 0 ? static_cast<uint32_t>(kbps) : 0u,
                 p->GetFloatValue(VideoVar::videoFrameRate), static_cast<int>(p->GetWidth()),
                 static_cast<int>(p->GetHeight()), GetPayloadSize());
}

bool CH261FrameEncoder::Setup(int quality, int qualityAdjustFrames, uint32_t bitRateKbps, double frameRate, int width,
                              int height, uint16_t payloadSize) {
    // Cleared first and set only at the end of SetGeometry, so that after a failed Setup
    // EncodeImage refuses every picture.
    m_hasGeometry = false;
    // The medium quantiser is half the low one; for a quality of 1 the half is 0, which SetQuant
    // clamps to 1.
    SetQuant(quality, quality / 2);
    m_targetBitRate = static_cast<int64_t>(bitRateKbps) * 1000;
    // Rounds half up, so 29.97 becomes 30 and 0.4 becomes 0. Infinity and NaN are mapped to 0 and
    // so fail the range test too, which keeps m_frameRate within its eight bits and usable as a
    // divisor.
    const double rounded = std::isfinite(frameRate) ? std::trunc(frameRate + 0.5) : 0.0;
    if (rounded < 1.0 || rounded > 255.0) {
        std::fprintf(stderr, "CH261FrameEncoder: H.261 bad frame rate: %g\n", frameRate);
        return false;
    }
    m_frameRate = static_cast<uint8_t>(rounded);
    m_bitsPerFrame = m_targetBitRate / m_frameRate;
    // An interval of 0 or 1 makes AdaptQuantiser measure at every picture after the first.
    m_checkInterval = static_cast<uint8_t>(std::clamp(qualityAdjustFrames, 0, 255));
    m_packetPayloadSize = payloadSize;
    return SetGeometry(width, height);
}

bool CH261FrameEncoder::SetGeometry(int width, int height) {
    bool cif;
    if (width == 352 && height == 288)
        cif = true;
    else if (width == 176 && height == 144)
        cif = false;
    else {
        std::fprintf(stderr, "CH261FrameEncoder: H.261 bad geometry: %dx%d\n", width, height);
        return false;
    }
    SetupGob(cif);
    m_width = width;
    m_height = height;
    m_lumaSize = width * height;
    m_hasGeometry = true;
    return true;
}

// Measures the bit rate over m_checkInterval pictures and moves the low quantiser by a step that
// depends on the miss. With an interval of 3, picture 1 starts the clock, pictures 2 and 3 only
// count, and picture 4 measures and starts the next interval.
void CH261FrameEncoder::AdaptQuantiser(int64_t now) {
    if (m_framesSinceCheck == 0) {
        m_lastCheckTime = now;
        m_framesSinceCheck = 1;
        return;
    }
    if (m_framesSinceCheck < m_checkInterval) {
        ++m_framesSinceCheck;
        return;
    }
    const int64_t elapsed = (now - m_lastCheckTime) / 1000;  // ms
    // With less than a millisecond between checks there is no rate to compute; the step is
    // skipped, but a new interval still begins below.
    if (elapsed != 0 && m_frameRate > 0) {
        const int64_t rate = static_cast<int64_t>(m_bytesSinceCheck) * 8 * 1000 / elapsed;
        // The miss is expressed in bits per frame. For example 25000 bytes in 500 ms are 400000
        // bits/s; against 256000 at 15 frames/s, e is 9600, more than half of the 17066 bits a
        // frame may take, so the step is 6.
        const int64_t e = std::llabs(m_targetBitRate - rate) / m_frameRate;
        int step = 0;
        // The steps are uneven: too low a rate refines the quantiser by at most 2 and only beyond
        // a quarter of a frame's bits, while too high a rate coarsens it by up to 6 and reacts to
        // any e above 0. A target of 0 makes every such excess a step of 6.
        if (rate < m_targetBitRate) {
            if (e > m_bitsPerFrame / 2)
                step = -2;
            else if (e > m_bitsPerFrame / 4)
                step = -1;
        } else if (rate > m_targetBitRate) {
            if (e > m_bitsPerFrame / 2)
                step = 6;
            else if (e > m_bitsPerFrame / 4)
                step = 4;
            else if (e > m_bitsPerFrame / 5)
                step = 3;
            else if (e > m_bitsPerFrame / 8)
                step = 2;
            else if (e > 0)
                step = 1;
        }
        if (step != 0) {
            // The sum is formed as int, so 1 - 2 is clamped to 1 and does not wrap in the uint8_t.
            const int low = std::clamp(static_cast<int>(m_quantLow) + step, 1, 31);
            SetQuant(low, low / 2);
        }
    }
    m_lastCheckTime = now;
    m_bytesSinceCheck = 0;
    m_framesSinceCheck = 1;
}

// Compares two luma lines per block, s and s + 8, with the reference and writes mark into the
// states of changed blocks. The mark replaces whatever state the block had, so this has to run
// after AgeBlocks.
void CH261FrameEncoder::MarkChangedBlocks(const uint8_t* picture, uint8_t mark) {
    const int s = m_scanLine;
    const int rows = m_blockRows, columns = m_blockColumns;
    // Bit q of the result: quarter q of the 16 pixels at (x0, y) changed.
    auto quarters = [&](int y, int x0) {
        const size_t at = static_cast<size_t>(y) * m_width + x0;
        return h261::ChangedQuartersFast(picture + at, m_reference.data() + at);
    };
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            // The quarters at the block's left and right edges also mark the neighbour there.
            const unsigned top = quarters(i * 16 + s, j * 16), bottom = quarters(i * 16 + s + 8, j * 16);
            auto markAt = [&](int r, int c) { m_blockStates[static_cast<size_t>(r) * columns + c] = mark; };
            // Below 4, line s lies near the block's top edge, so a change there also marks the row
            // above; otherwise line s + 8 lies near the bottom edge and the row below is marked.
            // With s = 2 the lines are 2 and 10, with s = 6 they are 6 and 14.
            if (s < 4) {
                if (i > 0) {
                    // Bit 0 is the leftmost quarter and bit 3 (value 8) the rightmost; only these
                    // reach the diagonal and side neighbours, and the bounds on i and j keep the
                    // marks inside the map.
                    if ((top & 1) && j > 0) markAt(i - 1, j - 1);
                    if (top) markAt(i - 1, j);
                    if ((top & 8) && j < columns - 1) markAt(i - 1, j + 1);
                }
            } else if (i < rows - 1) {
                if ((bottom & 1) && j > 0) markAt(i + 1, j - 1);
                if (bottom) markAt(i + 1, j);
                if ((bottom & 8) && j < columns - 1) markAt(i + 1, j + 1);
            }
            if (((top | bottom) & 1) && j > 0) markAt(i, j - 1);
            if (top | bottom) markAt(i, j);
            if (((top | bottom) & 8) && j < columns - 1) markAt(i, j + 1);
        }
    }
}

// The unnamed flag is the key frame request; it has no effect here, as all macroblocks are intra
// coded anyway. The picture is copied before anything else, so the caller's planes are not needed
// after the return.
bool CH261FrameEncoder::EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride,
                                    bool, uint64_t destinationTime, uint64_t sourceTime) {
    if (!m_hasGeometry || !y || !u || !v) return false;
    m_timestamp = sourceTime;
    const size_t pictureSize = static_cast<size_t>(m_lumaSize) * 3 / 2;
    // The buffer is made at the first picture and again after StopEncoder has released it.
    if (m_picture.size() != pictureSize) m_picture.assign(pictureSize, 0);
    uint8_t* py = m_picture.data();
    uint8_t* pu = py + m_lumaSize;
    uint8_t* pv = pu + m_lumaSize / 4;
    CopyYuvPlanes(y, u, v, yStride, uvStride, py, pu, pv, m_width, m_width / 2, m_width, m_height);

    // Has to come before EncodePicture, so that a changed quantiser and its scale tables hold for
    // the whole picture.
    AdaptQuantiser(static_cast<int64_t>(destinationTime));

    // The first picture has nothing to be compared with, so it becomes the reference whole. 0x50
    // is 80, above the threshold of 63.
    if (!m_replenisherInitialised) {
        m_reference = m_picture;
        SetupBlocks(m_width / 16, m_height / 16, 0x50);
        m_replenisherInitialised = true;
    } else {
        const int layer = AgeBlocks();
        // OR-ing the layer into 0x50 can only add bits, so the mark stays above 63 whatever
        // AgeBlocks returns.
        MarkChangedBlocks(py, static_cast<uint8_t>(0x50 | layer));
        const int columns = m_blockColumns;
        const int cw = m_width / 2;
        uint8_t* ry = m_reference.data();
        uint8_t* ru = ry + m_lumaSize;
        uint8_t* rv = ru + m_lumaSize / 4;
        for (int k = 0; k < m_blockCount; ++k) {
            // Blocks that are not coded keep their old reference. If they were updated too, a slow
            // change could creep into the reference a little per picture and never be seen as one.
            if (m_blockStates[k] <= 63) continue;
            // In CIF, with 22 columns, block 25 is column 3 of row 1: its luma starts at 16 * 352
            // + 48 = 5680 and its chroma at 8 * 176 + 24 = 1432.
            const int bx = k % columns, by = k / columns;
            for (int r = 0; r < 16; ++r) {
                const size_t at = static_cast<size_t>(by * 16 + r) * m_width + bx * 16;
                std::memcpy(ry + at, py + at, 16);
            }
            for (int r = 0; r < 8; ++r) {
                const size_t at = static_cast<size_t>(by * 8 + r) * cw + bx * 8;
                std::memcpy(ru + at, pu + at, 8);
                std::memcpy(rv + at, pv + at, 8);
            }
        }
    }
    // TR counts 29.97 Hz periods of the destination time.
    const auto tr = static_cast<uint32_t>((destinationTime * 3 + 50050) / 100100);
    EncodePicture(py, m_blockStates.data(), tr);
    return true;
}

// The data is a linked packet list and not a run of bytes, hence the length of 0. Without a list
// the result is false and ForwardEncodedImage creates no frame.
bool CH261FrameEncoder::GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp,
                                        uint64_t& presentationTime) {
    H261Packet* list = TakePacketList();
    data = list;
    length = 0;
    timestamp = presentationTime = m_timestamp;
    return list != nullptr;
}

// Returns the source pixels last sent for each block, without the loss of the transform and
// quantiser, so it is not what a decoder shows. Before the first picture there is no reference and
// the call fails.
bool CH261FrameEncoder::GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) {
    if (m_reference.empty()) return false;
    const uint8_t* ry = m_reference.data();
    CopyYuvPlanes(ry, ry + m_lumaSize, ry + m_lumaSize * 5 / 4, m_width, m_width / 2, y, u, v, m_width, m_width / 2,
                  m_width, m_height);
    return true;
}

void CH261FrameEncoder::CodeMacroblock(int address, const uint8_t* picture, int lumaOffset, int chromaOffset,
                                       uint8_t state) {
    int q;
    // ScaleTable also sets q. The quantiser is part of the scale, so the transforms below deliver
    // levels and no separate division follows.
    const float* scale = ScaleTable(state, q);
    int16_t blocks[6][64];
    const uint8_t* y = picture + lumaOffset;
    const int w = m_width;
    // ForwardDctFast's choice, made once for the six blocks.
    const auto dct = h261::HaveAvx2() ? &h261::ForwardDctAvx2 : &ForwardDctSse2;
    // The order is the one H.261 sends: four luma blocks from top left to bottom right, then the
    // two chroma blocks, whose planes follow the luma at m_lumaSize and m_lumaSize * 5 / 4.
    dct(y, w, scale, blocks[0]);
    dct(y + 8, w, scale, blocks[1]);
    dct(y + 8 * w, w, scale, blocks[2]);
    dct(y + 8 * w + 8, w, scale, blocks[3]);
    dct(picture + m_lumaSize + chromaOffset, w / 2, scale, blocks[4]);
    dct(picture + m_lumaSize * 5 / 4 + chromaOffset, w / 2, scale, blocks[5]);

    if (q < 8) {
        // Levels beyond 127 would need a coarser quantiser: halve them until they fit.
        const int m = h261::LargestAcFast(blocks, 6);
        if (m >= 128) {
            // Finds the smallest shift that brings the largest level below 128 and coarsens q by
            // the same factor. With q = 3 and m = 300 the shift is 2: q becomes 12 and 300 becomes
            // 75. The loop leaves out index 0, as the intra DC has a fixed step that q does not
            // change.
            int sh = 1;
            while (m >= (128 << sh)) ++sh;
            q = std::min(q << sh, 31);
            for (auto& b : blocks)
                for (int i = 1; i < 64; ++i) b[i] = static_cast<int16_t>(b[i] >> sh);
        }
    }
    // Written only now because MQUANT must carry the q the levels were finally scaled for; the
    // block bits have to follow the header directly.
    CodeMacroblockHeader(address, q);
    for (int k = 0; k < 6; ++k) CodeBlockFast(blocks[k], k >= 4);
}

#if defined(__SSE2__)
namespace {

// Inlined whole, so that the block stays in registers as far as they go.
#define ORV_H261_INLINE inline __attribute__((always_inline))

// The base's one-dimensional transform over d[0 .. 7] in four lanes, expression for expression;
// each operation is the scalar one in every lane, never fused, so a lane gives the bits the
// scalar transform gives.
ORV_H261_INLINE void Dct1dLanes(__m128* d) {
    // All eight inputs are read into sums and differences before any d is overwritten. The sums
    // lead to outputs 0, 2, 4 and 6, the differences to 1, 3, 5 and 7.
    const __m128 tmp0 = _mm_add_ps(d[0], d[7]), tmp7 = _mm_sub_ps(d[0], d[7]);
    const __m128 tmp1 = _mm_add_ps(d[1], d[6]), tmp6 = _mm_sub_ps(d[1], d[6]);
    const __m128 tmp2 = _mm_add_ps(d[2], d[5]), tmp5 = _mm_sub_ps(d[2], d[5]);
    const __m128 tmp3 = _mm_add_ps(d[3], d[4]), tmp4 = _mm_sub_ps(d[3], d[4]);

    __m128 tmp10 = _mm_add_ps(tmp0, tmp3), tmp13 = _mm_sub_ps(tmp0, tmp3);
    __m128 tmp11 = _mm_add_ps(tmp1, tmp2), tmp12 = _mm_sub_ps(tmp1, tmp2);
    d[0] = _mm_add_ps(tmp10, tmp11);
    d[4] = _mm_sub_ps(tmp10, tmp11);
    // The first of five multiplications. The outputs are off from a true DCT by a fixed factor per
    // coefficient, which the scale table makes good.
    const __m128 z1 = _mm_mul_ps(_mm_add_ps(tmp12, tmp13), _mm_set1_ps(0.70710677f));
    d[2] = _mm_add_ps(tmp13, z1);
    d[6] = _mm_sub_ps(tmp13, z1);

    tmp10 = _mm_add_ps(tmp4, tmp5);
    tmp11 = _mm_add_ps(tmp5, tmp6);
    tmp12 = _mm_add_ps(tmp6, tmp7);
    // z5 is shared by z2 and z4, which makes the rotation of tmp10 and tmp12 cost three
    // multiplications in place of four. Regrouping these terms would change the rounding and break
    // the match with ForwardDct.
    const __m128 z5 = _mm_mul_ps(_mm_sub_ps(tmp10, tmp12), _mm_set1_ps(0.38268343f));
    const __m128 z2 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.5411961f), tmp10), z5);
    const __m128 z4 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.306563f), tmp12), z5);
    const __m128 z3 = _mm_mul_ps(tmp11, _mm_set1_ps(0.70710677f));
    const __m128 z11 = _mm_add_ps(tmp7, z3), z13 = _mm_sub_ps(tmp7, z3);
    d[5] = _mm_add_ps(z13, z2);
    d[3] = _mm_sub_ps(z13, z2);
    d[1] = _mm_add_ps(z11, z4);
    d[7] = _mm_sub_ps(z11, z4);
}

// Row y of the block is {lo[y], hi[y]}; afterwards row j holds what column j held: the four
// 4 x 4 quarters are transposed in place and the two off the diagonal swap.
ORV_H261_INLINE void Transpose(__m128* lo, __m128* hi) {
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    _MM_TRANSPOSE4_PS(lo[4], lo[5], lo[6], lo[7]);
    _MM_TRANSPOSE4_PS(hi[4], hi[5], hi[6], hi[7]);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // Row 1, column 6 starts in hi[1], lane 2; the transposed quarter has it in hi[2], lane 1,
        // and this swap puts it in lo[6], lane 1, which is row 6, column 1.
        const __m128 t = hi[i];
        hi[i] = lo[4 + i];
        lo[4 + i] = t;
    }
}

#undef ORV_H261_INLINE

}  // namespace

void CH261FrameEncoder::ForwardDctFast(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
    if (h261::HaveAvx2())
        h261::ForwardDctAvx2(pixels, stride, scale, out);
    else
        ForwardDctSse2(pixels, stride, scale, out);
}

void CH261FrameEncoder::ForwardDctSse2(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
    __m128 lo[8], hi[8];  // columns 0 .. 3 and 4 .. 7 of each row
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) {
        // Zero-extends eight bytes to 16 and then 32 bits; the conversion to float is exact. The
        // loads and stores need no alignment of pixels, scale or out.
        const __m128i p = _mm_unpacklo_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + static_cast<ptrdiff_t>(y) * stride)), zero);
        lo[y] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(p, zero));
        hi[y] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(p, zero));
    }
    // Lanes are rows: the row transforms run side by side, four at a time, then the columns
    // likewise.
    Transpose(lo, hi);
    Dct1dLanes(lo);
    Dct1dLanes(hi);
    Transpose(lo, hi);
    Dct1dLanes(lo);
    Dct1dLanes(hi);
#pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) {
        const float* s = scale + 8 * y;
        // Truncation toward zero, then the int16 range (the plain path's trunc and clamp).
        const __m128i a = _mm_cvttps_epi32(_mm_mul_ps(lo[y], _mm_loadu_ps(s)));
        const __m128i b = _mm_cvttps_epi32(_mm_mul_ps(hi[y], _mm_loadu_ps(s + 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), _mm_packs_epi32(a, b));
    }
}
#else
// Without SSE2 both names lead to the plain transform, so CodeMacroblock can take the address of
// ForwardDctSse2 in either build.
void CH261FrameEncoder::ForwardDctFast(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
    ForwardDct(pixels, stride, scale, out);
}
void CH261FrameEncoder::ForwardDctSse2(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
    ForwardDct(pixels, stride, scale, out);
}
#endif
