#pragma once
#include <string>

// The audio codec interface: fixed-size blocks of 16-bit PCM in, coded pages out, and the
// stream configuration bytes kept apart for the stream header.
class CAudioCodecBase {
public:
    CAudioCodecBase() = default;
    virtual ~CAudioCodecBase();
    CAudioCodecBase(const CAudioCodecBase&) = delete;
    CAudioCodecBase& operator=(const CAudioCodecBase&) = delete;

    // Number of configuration bytes (0 until the codec is open).
    virtual int GetHeaderBytes() = 0;
    // Size in bytes of one input block.
    virtual int GetFrameBytes() = 0;
    virtual int InitCodec(int sampleRate, int channels, int kbps, std::string options) = 0;
    // Encodes one block. The caller's output room must hold what the block produces; codecs
    // offer a growing form where they can. Writes the output size, the duration in ms of what
    // was written and the input bytes held back inside the codec.
    virtual int EncodeBlock(const void* pcm, int bytes, char* output, int* outputBytes, int* durationMs,
                            int* heldBackBytes) = 0;
    virtual int DecodeBlock(const void* input, int inputBytes, void* output, int* outputBytes) = 0;
    virtual std::string DescribeCodec() = 0;
    virtual void SetOptions(std::string options) = 0;
    virtual std::string GetOptions() = 0;

protected:
    std::string m_options;
};
