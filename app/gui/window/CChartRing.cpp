/*
 * Writes samples into a ring whose oldest entry gives way when it is full.
 */
#include "app/gui/window/CChartRing.h"

void CChartRing::PushChartSamples(int n, const int16_t* values) {
    if (n <= 0 || values == nullptr) return;
    // Of 600 values the first 88 are skipped.
    int first = n > kCapacity ? n - kCapacity : 0;
    for (int i = first; i < n; ++i) {
        samples[(start + count) % kCapacity] = values[i];
        if (count < kCapacity)
            ++count;
        else
            start = (start + 1) % kCapacity;
    }
}
