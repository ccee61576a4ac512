#pragma once
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/video/TimestampRing.h"
#include "liveencoder/lib/rtp/H264EncodedFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <x264.h>
}

// H.264 over x264: one thread, no lookahead, frame-rate driven rate control. Each picture
// leaves as an H264EncodedFrame: the NAL units as x264 gives them, each behind a 4-byte start
// code, with their table. The configuration header is the sprop text of the SPS and PPS.
class CX264VideoEncoder : public CVideoEncoder {
public:
    CX264VideoEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime);
    ~CX264VideoEncoder() override;

    uint16_t GetFrameType() override;  // FRAME_TYPE_H264
    void StopEncoder() override;
    bool Init() override;
    bool HasEsConfig() override { return true; }
    // "base64(SPS),base64(PPS)" and its terminating NUL; also becomes the profile's header.
    // Closes the encoder (it serves only for the header).
    bool GetEsConfig(std::vector<uint8_t>& header) override;
    bool EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride, bool wantKeyFrame,
                     uint64_t destinationTime, uint64_t sourceTime) override;
    bool GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp, uint64_t& presentationTime) override;
    bool GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) override;
    bool EncodeDelayedImage() override;
    FrameFreeFunction GetFrameFreeFunction() override;

    const x264_param_t& Parameters() const { return m_parameters; }
    uint32_t RingCapacity() const { return m_ring ? m_ring->Capacity() : 0; }

private:
    // Appends the NAL units behind 4-byte start codes; false when memory runs out.
    bool AppendNals(const x264_nal_t* nals, int count);
    void ReleaseFrame();

    x264_param_t m_parameters{};
    x264_t* m_encoder = nullptr;
    x264_picture_t m_pictureIn{};
    x264_picture_t m_pictureOut{};
    uint8_t* m_frameBuffer = nullptr;  // malloc'd; grows
    uint32_t m_frameCapacity = 0;
    uint32_t m_frameUsed = 0;
    std::vector<H264NalUnit> m_nals;
    std::unique_ptr<TimestampRing> m_ring;
    uint64_t m_frameDuration = 0;  // µs
    const uint8_t* m_lastPlanes[3] = {};
    int m_lastStrides[2] = {};
};
