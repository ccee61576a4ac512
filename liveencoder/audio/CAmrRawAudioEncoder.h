#pragma once
#include "liveencoder/audio/CRawAudioEncoder.h"

// AMR narrow band through opencore-amrnb (160 samples at 8000 Hz) and wide band through
// vo-amrwbenc (320 samples at 16000 Hz), mono, no DTX. Each frame is written in the storage
// format: one header byte (frame type << 3 | quality bit) and the speech bits.
class CAmrRawAudioEncoder : public CRawAudioEncoder {
public:
    CAmrRawAudioEncoder(bool wideBand, uint32_t bitRate);
    ~CAmrRawAudioEncoder() override;

    bool IsOpen() const { return m_state != nullptr; }
    bool Encode(const int16_t* samples, uint32_t samplesPerChannel, std::vector<uint8_t>& out) override;
    uint32_t GetBitRate() const override { return m_bitRate; }
    // Both speech coders look 5 ms ahead of the frame they code: 40 samples at 8000 Hz, 80 at
    // 16000 Hz.
    uint32_t GetDelay() const override { return m_wideBand ? 80 : 40; }

    // The mode rate for a requested bit rate: the lowest mode at or above it, the highest mode
    // for any request above that. Narrow band 4750 to 12200, wide band 6600 to 23850.
    static uint32_t ModeBitRate(uint32_t request, bool wideBand);

private:
    bool m_wideBand;
    uint32_t m_bitRate;
    int m_mode;
    void* m_state = nullptr;
};
