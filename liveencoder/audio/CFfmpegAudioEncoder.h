#pragma once
// In: FRAME_TYPE_PCM16 CMediaFrame at the source format
// Out: AMR (FRAME_TYPE_AMR_NB/WB), MPEG audio layer II (FRAME_TYPE_MP3) or G.711 (FRAME_TYPE_ALAW/ULAW) frames
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/audio/CRawAudioEncoder.h"

#include <memory>
#include <vector>

// The "ffmpeg" audio encoder: by audioEncoding "AMR" (narrow band at 8000 Hz, else wide band at
// 16000 Hz, mono), "MP3" (layer II, 16000 to 48000 Hz, 1152 samples per frame), "ALAW" and
// "ULAW" (8000 Hz mono). The codec's byte stream is cut into frames by the frame parsers.
class CFfmpegAudioEncoder : public CAudioEncoder {
public:
    CFfmpegAudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t sourceChannels,
                        uint32_t sourceSampleRate, uint16_t payloadSize);
    ~CFfmpegAudioEncoder() override;

    uint16_t GetFrameType() override { return m_frameType; }
    void StopEncoder() override;
    uint32_t GetSamplesPerFrame() override { return m_samplesPerFrame; }
    uint32_t GetEncoderDelay() override { return m_encoder ? m_encoder->GetDelay() : 0; }
    bool Init() override;
    bool EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) override;
    bool GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) override;

    // The bit rate the codec runs at (bit/s), 0 before Init.
    uint32_t GetBitRate() const { return m_encoder ? m_encoder->GetBitRate() : 0; }

private:
    std::unique_ptr<CRawAudioEncoder> m_encoder;
    uint16_t m_frameType = 0;
    uint32_t m_samplesPerFrame = 0;
    uint32_t m_maxEncodedFrame = 0;
    std::vector<uint8_t> m_bytes;  // the codec's output not yet cut into frames
};
