#pragma once
#include "liveencoder/audio/Resampler.h"

#include <cstdint>

// The fast filter loops of Resample: four outputs at a time, one per AVX2 lane, each lane's two
// wings summed tap by tap in the order of the plain loops, from coefficient rows made ahead
// (Resampler::rows). The results are the plain loops' doubles to the bit.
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

}  // namespace resampler_kernels
