#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The codec libraries behind CFfmpegAudioEncoder, behind one small interface: interleaved 16-bit
// PCM in, the codec's byte stream out (MPEG audio frames, AMR storage-format frames with their
// header byte, G.711 bytes). One encoder per thread.
class CRawAudioEncoder {
public:
    enum class Codec { Mp2, ALaw, ULaw, AmrNb, AmrWb };

    virtual ~CRawAudioEncoder() = default;

    // Encodes samplesPerChannel samples (one frame of the codec) and appends what the codec gives.
    // False on a codec failure.
    virtual bool Encode(const int16_t* samples, uint32_t samplesPerChannel, std::vector<uint8_t>& out) = 0;
    // Appends what the codec still holds at the end of the stream.
    virtual void Flush(std::vector<uint8_t>&) {}
    // Samples per channel that the codec's output lags its input by (priming or look-ahead).
    virtual uint32_t GetDelay() const { return 0; }
    // The bit rate in use (bit/s), after the codec has chosen the nearest it takes.
    virtual uint32_t GetBitRate() const = 0;

    // An open encoder, or null with the reason in error ("Couldn't find audio codec" when the
    // library has no such encoder, "Couldn't open ffmpeg codec" when it refuses the format).
    static std::unique_ptr<CRawAudioEncoder> Create(Codec codec, uint32_t sampleRate, uint32_t channels,
                                                    uint32_t bitRate, std::string& error);
};
