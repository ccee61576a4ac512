#pragma once
#include <cstdint>
#include <memory>
#include <vector>

// A plain-function interface to the H.264 encoding core: configure with "name=value" lines,
// hand in planar YUV 4:2:0 pictures from memory, receive each coded picture as a list of NAL
// units framed with 4-byte Annex B start codes. One encoder per process; not thread-safe.

struct H264NalUnit {
    std::unique_ptr<uint8_t[]> data;  // start code included
    int size = 0;
    std::unique_ptr<H264NalUnit> next;
};

struct H264Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed planes
};

struct H264EncoderPrivate;

struct H264EncoderHandle {
    H264EncoderHandle();
    ~H264EncoderHandle();
    H264EncoderHandle(const H264EncoderHandle&) = delete;
    H264EncoderHandle& operator=(const H264EncoderHandle&) = delete;

    std::unique_ptr<H264NalUnit> nalList;  // rebuilt by every H264EncodeFrame
    int frameType = 0;                     // 0 I, 1 P, 2 B, 5 SI, 6 SP; 3/4 an I planned picture coded as P/B
    int framesAdvanced = 0;                // input frame number now coded minus the one before
    H264Picture reconstructed;
    int sliceBits = 0;
    int headerBits = 0;  // parameter sets written with the picture
    int pictureBits = 0;
    std::unique_ptr<H264EncoderPrivate> priv;
};

// A new handle with the defaults loaded, or null when one exists already in the process.
H264EncoderHandle* H264Create();

// With text "name=value": 0 accepted, -2 bad or unknown key, -3 bad value (parameter unchanged).
// With null: finishes the configuration and starts the encoder; 0, or -3 when refused.
int H264SetParameter(H264EncoderHandle* handle, const char* text);

// Queues picture (may be null) and codes the frame due next: 0 first picture, 1 later ones,
// -1 not ready, -16 the due frame is not queued, -4 coding failed.
int H264EncodeFrame(H264EncoderHandle* handle, const uint8_t* picture);

// Releases everything and lets the next H264Create succeed. Null is ignored.
void H264Destroy(H264EncoderHandle* handle);
