#pragma once
// In: FRAME_TYPE_PCM16 CMediaFrame at the source format
// Out: FRAME_TYPE_ALAW or FRAME_TYPE_ULAW CMediaFrame of 160 bytes (20 ms at 8000 Hz)
#include "liveencoder/audio/CAudioEncoder.h"

#include <vector>

// The "g711" audio encoder: A-law or u-law ("ULAW") by arithmetic, 8000 Hz mono.
class CG711AudioEncoder : public CAudioEncoder {
public:
    CG711AudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t sourceChannels, uint32_t sourceSampleRate,
                      uint16_t payloadSize);
    ~CG711AudioEncoder() override;

    uint16_t GetFrameType() override { return m_ulaw ? FRAME_TYPE_ULAW : FRAME_TYPE_ALAW; }
    void StopEncoder() override;
    uint32_t GetSamplesPerFrame() override { return 160; }
    bool Init() override;
    bool EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) override;
    bool GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) override;

private:
    bool m_ulaw = false;
    bool m_open = false;
    std::vector<uint8_t> m_output;
};
