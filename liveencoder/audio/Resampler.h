#pragma once
#include <cstdint>
#include <memory>
#include <vector>

// Band-limited windowed-sinc sample-rate converter for one channel of 16-bit PCM. A
// Kaiser-windowed low-pass prototype is tabulated once; each output sample is the sum of two
// filter wings over the input history. Small upsampling ratios L/M (M <= L <= 511) run in exact
// polyphase mode with L phases, every other ratio interpolates the table linearly.
// Used by one encoder thread only; all state lives in one fixed block, nothing is allocated per call.
struct Resampler {
    static constexpr int kBlockSize = 8192;  // doubles shared by the input and output buffers
    static constexpr int kZeroCrossings = 23;
    // Zeros after the block: the fast path's rows are padded to whole vectors, and a padding tap
    // may read up to three doubles past the last sample (times a zero coefficient).
    static constexpr int kBlockPadding = 4;

    double factor = 1.0;   // output rate / input rate
    double rollOff = 0.8;  // pass band edge as a fraction of the lower Nyquist frequency
    double beta = 16.0;    // Kaiser window parameter
    bool exact = false;    // polyphase mode
    int32_t L = 1;         // output rate / gcd
    int32_t M = 1;         // input rate / gcd
    int32_t Npc = 128;     // filter phases per zero crossing
    int32_t Nwing = 0;     // coefficients of one wing
    int32_t nonZero = 0;   // non-zero coefficients of the wing
    int32_t dh = 0;        // table step per input sample, 16.16 (interpolated mode)
    int32_t T = 0;         // taps per wing
    int32_t Xoff = 0;      // history kept before the current input position
    int32_t Xread = 0;     // where the next input sample goes
    int32_t Xp = 0;        // current input index
    double time = 0;       // current position in input samples (interpolated mode)
    int64_t phase = 0;     // current position in 1/L input samples (exact mode)
    int32_t Xsize = 0;
    int32_t Ysize = 0;

    // filter[0] is the entry before coefficient 0; Coefficient(i) reads coefficient i.
    std::vector<double> filter;
    // X (Xsize entries) followed by Y (Ysize entries) and the padding; samples are scaled by 1/65536.
    std::vector<double> block;

    double Coefficient(int i) const { return filter[static_cast<size_t>(i) + 1]; }

    // The fast path's coefficient rows, made once: a row holds one output's left wing, last tap
    // first, and then its right wing, each padded with zeros to rowTaps (a multiple of four).
    // Exact mode: one row per phase. Interpolated mode: rowSlots rows for the output phases met
    // so far, each with the table positions of its two wings in rowKeys, and eight spare rows.
    int32_t rowTaps = 0;
    int32_t rowSlots = 0;
    std::vector<double> rows;
    int32_t rowFirst = 0;  // where in rows the first row starts
    std::vector<int32_t> rowKeys;
    std::vector<double> steps;  // interpolated mode: each coefficient beside the step to the next
    bool simd = false;  // the processor runs the fast path
};

// A converter from inputRate to outputRate, or null when the rates are equal, not positive, or
// a pair the filter construction or the buffer size refuses.
std::unique_ptr<Resampler> ResamplerCreate(uint32_t outputRate, uint32_t inputRate);

// Converts up to inputCount samples (null input: zeros) into at most outputCount samples, both
// read and written every stride-th element. On return inputCount holds the samples consumed and
// outputCount those produced. 0 on success; -1 (with an error line) when the output room is too
// small for the converter to make progress.
// Runs eight outputs at a time in SIMD lanes where the processor has AVX2; the result is that of
// ResamplePlain to the bit.
int Resample(Resampler& r, const int16_t* input, int16_t* output, int& inputCount, int& outputCount, int stride);
// The same conversion one product at a time, the reference of the fast path.
int ResamplePlain(Resampler& r, const int16_t* input, int16_t* output, int& inputCount, int& outputCount, int stride);

// Builds one wing of the low-pass prototype into c (Nwing + 1 entries from c[0], plus c[-1]).
// Returns the number of non-zero coefficients, or -1 (Nwing above 10240), -2 (roll-off outside
// (0, 1]) or -4 (no coefficient).
int MakeResamplerFilter(double* c, int32_t Nwing, int32_t Npc, double rollOff, double beta);
