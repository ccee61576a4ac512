#pragma once
// In: FRAME_TYPE_PCM16 CMediaFrame at the source format
// Out: FRAME_TYPE_AAC CMediaFrame, one raw AAC LC frame of 1024 samples each
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/lib/aac/AacEncoder.h"

#include <deque>
#include <vector>

// AAC LC through the five-call AAC interface: mid/side, LFE and TNS off, raw frames, the
// profile's bit rate shared by the channels. The flush call drains the encoder's delay line.
class CFaacAudioEncoder : public CAudioEncoder {
public:
    CFaacAudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t sourceChannels, uint32_t sourceSampleRate,
                      uint16_t payloadSize);
    ~CFaacAudioEncoder() override;

    uint16_t GetFrameType() override { return FRAME_TYPE_AAC; }
    void StopEncoder() override;
    uint32_t GetSamplesPerFrame() override { return m_samplesPerFrame; }
    uint32_t GetEncoderDelay() override { return faacEncGetDelay(m_handle); }
    bool Init() override;
    bool EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) override;
    bool GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) override;

private:
    faacEncHandle m_handle = nullptr;
    uint32_t m_samplesPerFrame = 1024;
    unsigned long m_maxOutputBytes = 0;
    std::vector<uint8_t> m_output;              // one call's output
    std::deque<std::vector<uint8_t>> m_frames;  // frames not yet handed over
};
