#pragma once
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/video/TimestampRing.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// MPEG-4 Visual, H.263 and MPEG-2 video over FFmpeg's encoders (send/receive). The codec's
// global header is the configuration (for MPEG-4 without its user data); each picture leaves as
// its elementary-stream bytes (malloc'd).
class CFfmpegVideoEncoder : public CVideoEncoder {
public:
    CFfmpegVideoEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime);
    ~CFfmpegVideoEncoder() override;

    uint16_t GetFrameType() override;  // set by Init: MPEG-4, H.263 or MPEG-2 video
    void StopEncoder() override;
    bool Init() override;
    bool HasEsConfig() override { return true; }
    // A copy of the global header; closes the encoder (it serves only for the header).
    bool GetEsConfig(std::vector<uint8_t>& header) override;
    bool EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride, bool wantKeyFrame,
                     uint64_t destinationTime, uint64_t sourceTime) override;
    bool GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp, uint64_t& presentationTime) override;
    bool GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) override;
    bool EncodeDelayedImage() override;

    const AVCodecContext* Context() const { return m_context; }
    uint32_t RingCapacity() const { return m_ring ? m_ring->Capacity() : 0; }

private:
    // Takes the next packet the codec has ready into the frame buffer; false when none.
    bool ReceivePacket();

    uint16_t m_frameType = 0;
    const AVCodec* m_codec = nullptr;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_picture = nullptr;
    AVPacket* m_packet = nullptr;
    uint8_t* m_frameBuffer = nullptr;  // malloc'd, the last picture's bytes
    int m_frameSize = 0;
    int64_t m_packetPts = 0;
    std::unique_ptr<TimestampRing> m_ring;
    uint64_t m_frameDuration = 0;  // µs
    bool m_bFrames = false;
    int m_bFrameCount = 0;
    bool m_opened = false;
    bool m_draining = false;
    std::deque<std::pair<int64_t, uint64_t>> m_sourceByPicture;  // picture number -> source time
    const uint8_t* m_lastPlanes[3] = {};
    int m_lastStrides[2] = {};
};
