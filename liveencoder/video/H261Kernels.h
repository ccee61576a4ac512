#pragma once
#include <cstdint>

// Inner loops of the H.261 coder: each fast kernel beside the plain one it must match to the bit.
namespace h261 {

// Transmission order of the coefficients (raster index of the k-th).
inline constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The first 19 AC levels are coded as they are; beyond them a level of magnitude up to the
// threshold (luma 1, chroma 2) is dropped.
inline constexpr int kKeptLevels = 19;

// Bit k (1 .. 63) set where the k-th AC coefficient in transmission order is coded: nonzero,
// and beyond the first 19 above the threshold. The DC (bit 0) is never set.
uint64_t CodedCoefficientsPlain(const int16_t* coefficients, bool chroma);
// The same mask from eight-coefficient SIMD compares.
uint64_t CodedCoefficientsFast(const int16_t* coefficients, bool chroma);

// The largest magnitude of the AC coefficients of `count` blocks of 64.
int LargestAcPlain(const int16_t (*blocks)[64], int count);
int LargestAcFast(const int16_t (*blocks)[64], int count);

// The change test of 16 pixels of a row against the pixels last sent: bit q (0 .. 3) set where
// the sums of pixels 4q .. 4q + 3 differ by 24 or more.
unsigned ChangedQuartersPlain(const uint8_t* picture, const uint8_t* reference);
// The same bits from one SIMD pass over the 16 pixels.
unsigned ChangedQuartersFast(const uint8_t* picture, const uint8_t* reference);

// Whether this build and processor run the AVX2 kernels.
bool HaveAvx2();
// The forward transform (CH261Encoder::ForwardDct's operations, in eight AVX lanes, unfused);
// only where HaveAvx2().
void ForwardDctAvx2(const uint8_t* pixels, int stride, const float* scale, int16_t* out);

}  // namespace h261
