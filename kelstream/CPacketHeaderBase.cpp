#include "kelstream/CPacketHeaderBase.h"

#include <cmath>

uint16_t CPacketHeaderBase::FindFrameRateRatio(double rate) {
    double best = 999.9;
    uint16_t result = 0;
    for (int i = 0; i <= 255; ++i) {
        double previous = 9999.0;
        for (int j = 1; j <= 255; ++j) {
            double error = std::fabs(static_cast<double>(i) / j - rate);
            if (error + 0.00001 < best) {
                best = error;
                result = static_cast<uint16_t>((i << 8) | j);
                if (error < 0.00001) return result;
            }
            // i / j falls as j grows, so once the error grows the rest of this i is worse.
            if (previous + 0.0001 < error) break;
            previous = error;
        }
    }
    return result;
}
