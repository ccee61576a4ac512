/*
 * Packs AAC configuration bytes field by field through a small bit writer. The AudioSpecificConfig
 * is built first from rate and channels, then copied bit by bit into a StreamMuxConfig, where it
 * no longer starts on a byte boundary.
 */
#include "liveencoder/lib/aac/AacConfig.h"

namespace {

constexpr uint32_t kSamplingFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                               16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Most significant bit first, as the MPEG-4 audio syntax is written.
class AudioConfigBits {
public:
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            // A zero byte is added only when the last one is full, so unused trailing bits stay
            // zero.
            if (m_used % 8 == 0) m_bytes.push_back(0);
            if ((value >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_used % 8));
            ++m_used;
        }
    }
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_used = 0;
};

}  // namespace

int AacSamplingFrequencyIndex(uint32_t sampleRate) {
    // Stops at 13 entries, so a rate of 0 gives 15 instead of matching the zero filler.
    for (int i = 0; i < 13; ++i)
        if (kSamplingFrequencies[i] == sampleRate) return i;
    return 15;
}

// 44100 Hz stereo has index 4, so the bits 00010 0100 0010 000 give the bytes 0x12 0x10.
std::vector<uint8_t> MakeAudioSpecificConfig(uint32_t sampleRate, uint32_t channels) {
    const int index = AacSamplingFrequencyIndex(sampleRate);
    AudioConfigBits w;
    w.Put(2, 5);  // audioObjectType: AAC LC
    w.Put(static_cast<uint32_t>(index), 4);
    w.Put(channels & 15, 4);  // channelConfiguration
    w.Put(0, 1);              // frameLengthFlag: 1024 samples
    w.Put(0, 1);              // dependsOnCoreCoder
    w.Put(0, 1);              // extensionFlag
    return w.Take();
}

std::vector<uint8_t> MakeStreamMuxConfig(uint32_t channels, uint32_t sampleRate) {
    std::vector<uint8_t> asc = MakeAudioSpecificConfig(sampleRate, channels);
    return MakeStreamMuxConfigFromAsc(asc.data(), asc.size());
}

// 15 bits precede the config and 13 follow it: 2 config bytes make 44 bits, hence 6 bytes with 4
// padding bits.
std::vector<uint8_t> MakeStreamMuxConfigFromAsc(const uint8_t* asc, size_t size) {
    AudioConfigBits w;
    w.Put(0, 1);  // audioMuxVersion
    w.Put(1, 1);  // allStreamsSameTimeFraming
    w.Put(0, 6);  // numSubFrames
    w.Put(0, 4);  // numProgram
    w.Put(0, 3);  // numLayer
    for (size_t i = 0; i < size; ++i) w.Put(asc[i], 8);
    w.Put(0, 3);     // frameLengthType
    w.Put(0xFF, 8);  // latmBufferFullness
    w.Put(0, 1);     // otherDataPresent
    w.Put(0, 1);     // crcCheckPresent
    return w.Take();
}
