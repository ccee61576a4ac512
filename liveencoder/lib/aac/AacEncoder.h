#pragma once
#include <cstdint>

// AAC LC encoding in the shape of the classic five-call encoder interface, over FFmpeg's native
// "aac" encoder: 16-bit interleaved PCM in, one raw AAC frame (no ADTS header) of 1024 samples
// per channel out per call, after the encoder's delay has filled. One handle per thread.

enum : unsigned int {
    FAAC_MPEG4 = 0,
    FAAC_MPEG2 = 1,
};
enum : unsigned int {
    FAAC_MAIN = 1,
    FAAC_LOW = 2,
};
enum : unsigned int {
    FAAC_INPUT_16BIT = 1,
};
enum : unsigned int {
    FAAC_OUTPUT_RAW = 0,
    FAAC_OUTPUT_ADTS = 1,
};

struct faacEncConfiguration {
    int version = 1;
    const char* name = "orvante aac";
    unsigned int mpegVersion = FAAC_MPEG4;
    unsigned int aacObjectType = FAAC_LOW;
    unsigned int allowMidside = 1;  // 0: no mid/side stereo coding
    unsigned int useLfe = 0;
    unsigned int useTns = 1;        // 0: no temporal noise shaping
    unsigned long bitRate = 64000;  // bit/s per channel
    unsigned int bandWidth = 0;     // Hz, 0: the encoder's choice
    unsigned long quantqual = 0;
    unsigned int outputFormat = FAAC_OUTPUT_RAW;
    unsigned int psymodelidx = 0;
    unsigned int inputFormat = FAAC_INPUT_16BIT;
};

struct AacEncoderState;
using faacEncHandle = AacEncoderState*;

// Null for a rate outside the 13 AAC sampling rates or channels outside 1-2. inputSamples
// receives the samples (all channels) one call takes, maxOutputBytes the largest frame.
faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes);

// The handle's configuration, which the caller may change and hand to faacEncSetConfiguration.
faacEncConfiguration* faacEncGetCurrentConfiguration(faacEncHandle handle);

// Opens the encoder with the configuration: 1 on success, 0 when it is refused (raw LC output
// and 16-bit input only) or the encoder cannot be opened. Only before the first frame.
int faacEncSetConfiguration(faacEncHandle handle, const faacEncConfiguration* config);

// Encodes samplesInput samples (all channels; one full frame, or fewer at the end, padded with
// silence). Returns the bytes of the frame written to output, 0 while the encoder's delay fills,
// or -1 on failure or a frame larger than bufferSize. A call with no samples drains: each such call
// returns one of the frames still held, and 0 when none is left.
int faacEncEncode(faacEncHandle handle, const int16_t* input, unsigned int samplesInput, uint8_t* output,
                  unsigned int bufferSize);

// Samples per channel that the encoder puts before the first input sample (its priming): the first
// frame it hands out starts that many samples before the input. 0 before the encoder is open.
unsigned int faacEncGetDelay(faacEncHandle handle);

// Releases the encoder; a null handle is ignored. Returns 0.
int faacEncClose(faacEncHandle handle);
