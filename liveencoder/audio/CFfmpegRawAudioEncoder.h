#pragma once
#include "liveencoder/audio/CRawAudioEncoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// MPEG audio layer II ("mp2"), A-law ("pcm_alaw") and u-law ("pcm_mulaw") through FFmpeg's
// send/receive calls on interleaved 16-bit input. Opened and closed under the codec lock.
class CFfmpegRawAudioEncoder : public CRawAudioEncoder {
public:
    CFfmpegRawAudioEncoder() = default;
    ~CFfmpegRawAudioEncoder() override;

    // Opens the encoder named; the MPEG audio bit rate is raised to the next one the format has.
    bool Open(const char* name, uint32_t sampleRate, uint32_t channels, uint32_t bitRate, std::string& error);
    bool Encode(const int16_t* samples, uint32_t samplesPerChannel, std::vector<uint8_t>& out) override;
    void Flush(std::vector<uint8_t>& out) override;
    uint32_t GetBitRate() const override { return m_bitRate; }
    // What the library reports as its priming (initial_padding).
    uint32_t GetDelay() const override;

    // Layer II bit rates (bit/s): the lowest at or above the request for the rate's MPEG version,
    // the highest for a request above them all.
    static uint32_t Mp2BitRate(uint32_t request, uint32_t sampleRate);

private:
    bool Receive(std::vector<uint8_t>& out);

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint32_t m_channels = 0;
    uint32_t m_bitRate = 0;
    bool m_flushed = false;
};
