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

    // The rate a requested bit rate moves to, for both kinds: the next narrow-band mode rate above
    // it (a mode rate itself moves one up below 10200: 4750 gives 5150, 7950 gives 10200, 10200
    // gives 12200), 4750 at the least and 12200 at the most.
    static uint32_t LadderBitRate(uint32_t request);
    // The mode rate sent for a request: narrow band the ladder's rate; wide band the wide-band mode
    // nearest to the ladder's rate (the lower of two as near).
    static uint32_t ModeBitRate(uint32_t request, bool wideBand);

private:
    bool m_wideBand;
    uint32_t m_bitRate;
    int m_mode;
    void* m_state = nullptr;
};
