#pragma once
#include "liveencoder/audio/Resampler.h"

#include <cstdint>

// The fast path of Resample: the filter loops take eight outputs at a time, one per AVX2 lane
// (two vectors), each lane's two wings summed tap by tap in the order of the plain loops, from
// coefficient rows made ahead (Resampler::rows); the samples are converted four at a time. The
// results are the plain path's to the bit.
namespace resampler_kernels {

// True when the processor runs these loops (x86-64 with AVX2).
bool Available();

// Builds r's coefficient rows (r.rows, r.rowKeys, r.steps) for its mode; false when out of memory.
bool PrepareRows(Resampler& r);

// Y[0 .. n-1] for the outputs at accumulator a, a + M, ... (exact mode).
void FilterExact(Resampler& r, const double* X, double* Y, int n, int64_t a);

// Y[0 .. n-1] for the outputs at t, t + step, ... (interpolated mode); t is advanced by step
// once per output, as the plain loop advances it.
void FilterInterpolated(Resampler& r, const double* X, double* Y, int n, double& t, double step);

// X[i] := input[i x stride] / 65536 for i < k (input null: zeros).
void LoadSamples(const int16_t* input, int stride, int k, double* X);

// output[i x stride] := Y[i] x 65536 as float, limited to 16 bits and truncated, for i < n.
void StoreSamples(const double* Y, int n, int16_t* output, int stride);

}  // namespace resampler_kernels
