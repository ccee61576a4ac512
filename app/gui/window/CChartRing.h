#pragma once
#include <cstdint>

// One chart series: up to 512 signed 16-bit samples kept as a ring, the oldest at start.
struct CChartRing {
    static constexpr int kCapacity = 512;

    int key = 0;  // the node id of a statistics series, else 0
    int count = 0;
    int start = 0;
    int16_t samples[kCapacity] = {};

    // Appends at most the last 512 of the n samples; on overflow the oldest are dropped.
    void PushChartSamples(int n, const int16_t* values);
    void Clear() { count = start = 0; }
    // The i-th sample counted from the oldest held.
    int16_t At(int i) const { return samples[(start + i) % kCapacity]; }
};
