#pragma once
#include "liveencoder/video/CChangeDetector.h"
#include "liveencoder/video/CH261Encoder.h"

#include <cstdint>
#include <vector>

// The live encoder's H.261 encoder: CIF or QCIF, intra macroblocks sent by conditional
// replenishment (changed blocks, aged blocks, background refresh), a quantiser adapted to the
// bit rate, and each picture handed over as a list of RFC 4587 packets.
class CH261FrameEncoder : public CH261Encoder, public CChangeDetector {
public:
    explicit CH261FrameEncoder(CVideoProfile* profile = nullptr, uint16_t payloadSize = 1460,
                               CMediaCodec* nextCodec = nullptr, bool realTime = true);
    ~CH261FrameEncoder() override;

    // Setup with the profile's videoH261Quality, videoH261QualityAdjFrames, videoBitRate,
    // videoFrameRate, its size and the codec's payload size.
    bool Init() override;

    // The coder's settings; false (and nothing coded afterwards) for a geometry other than CIF or
    // QCIF or a rounded frame rate outside 1..255.
    bool Setup(int quality, int qualityAdjustFrames, uint32_t bitRateKbps, double frameRate, int width, int height,
               uint16_t payloadSize);

    // Codes one picture; destinationTime (µs) drives the rate control and TR.
    bool EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride, bool wantKeyFrame,
                     uint64_t destinationTime, uint64_t sourceTime) override;
    // The packet list of the last picture (the caller owns it: FreeH261PacketList), length 0,
    // both times the picture's source time.
    bool GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp, uint64_t& presentationTime) override;
    bool GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) override;

    const std::vector<uint8_t>& BlockStates() const { return m_blockStates; }

    // The forward transform with eight rows (then eight columns) in SIMD lanes: the same float
    // operations in the same order as ForwardDct, so the same coefficients to the bit. AVX2 where
    // the processor has it, SSE2 otherwise.
    static void ForwardDctFast(const uint8_t* pixels, int stride, const float* scale, int16_t* out);
    // The SSE2 one (the plain transform where there is no SSE2).
    static void ForwardDctSse2(const uint8_t* pixels, int stride, const float* scale, int16_t* out);
    // ForwardDct itself, the reference of the fast one.
    static void ForwardDctPlain(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
        ForwardDct(pixels, stride, scale, out);
    }

protected:
    bool SetGeometry(int width, int height) override;
    void CodeMacroblock(int address, const uint8_t* picture, int lumaOffset, int chromaOffset, uint8_t state) override;

private:
    void AdaptQuantiser(int64_t now);
    void MarkChangedBlocks(const uint8_t* picture, uint8_t mark);

    bool m_hasGeometry = false;
    std::vector<uint8_t> m_reference;  // the pixels last sent for each block
    int64_t m_lastCheckTime = 0;
    uint8_t m_framesSinceCheck = 0;
    uint8_t m_checkInterval = 0;
    int64_t m_targetBitRate = 0;  // bits/s
    uint8_t m_frameRate = 0;
    int64_t m_bitsPerFrame = 0;
    bool m_replenisherInitialised = false;
    uint64_t m_timestamp = 0;
};
