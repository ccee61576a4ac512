/*
 * Holds the coded stream near m_bytesPerSecond by skipping frames and moving the quality level.
 * Sizes enter a ring of m_window slots; the new frame is first held against its own share of the
 * budget, then the ring's average against the whole. A skip reaches the caller as size 1 and type
 * 2. Requested frames are recorded but never adjusted.
 */
#include "encoding/kelbo/KBOR_Codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- rate control ----------------------------------------------------------------------------

void KBOR_Codec::RunRateControl(int& size, int& type, bool requested) {
    if (m_window == -1) return;
    m_ring[m_ringPos] = size;
    if (!requested) {
        const int window = m_window;
        const long long bps = m_bytesPerSecond;
        int idx = m_ringPos - window >= 0 ? m_ringPos - window : m_ringPos;
        long long sum = 0;
        int n = 0;
        for (int k = 0; k < window; ++k) {
            sum += m_ring[idx];
            if (m_ring[idx] != 0) ++n;
            if (++idx >= window) idx = 0;
        }
        // With no sizes in the window (it shrank below the position) there is no average.
        if (n > 0) {
            // Empty slots count as average ones: 4 sizes totalling 800 in a window of 10 give
            // 2000.
            const long long average = window * sum / n;
            const bool codedAsDelta = type == 1;
            const bool twoSkipped = m_lastType == 2 && m_prevType == 2;
            if (m_lastType != -1) {
                const long long perFrame = bps / window;
                long long t = size;
                if (m_a[0] > m_levelMiddle) t += (m_a[0] - m_levelMiddle) / 4;
                if (m_lastType == 2) t = t * 204 / 256;
                if (2 * perFrame < t && !twoSkipped) {
                    // The slot gets 1 because 0 marks an empty one and would not be counted in n.
                    m_ring[m_ringPos] = 1;
                    size = 1;
                    type = 2;
                }
                if (perFrame * 400 / 256 < t && codedAsDelta) {
                    // With perFrame 200 and t 600 the factor is 1.25, so level 20 becomes 25. This
                    // also runs for a delta frame skipped just above, since codedAsDelta was taken
                    // earlier.
                    const double level = ((double(t) / double(perFrame) - 1) * 0.125 + 1) * m_a[0];
                    SetQualityLevel(level >= m_levelMax ? m_levelMax : int(level));
                }
            }
            if (n > window / 2) {
                const int level = m_a[0];
                int newLevel = level;
                if (bps * 282 / 256 < average) {
                    // A budget of 2000 against an average of 3000 gives u = 1.25.
                    const double u = double(average - bps) / double(bps) * 0.5 + 1;
                    const double scaled = u * level;
                    if (u > 1.1 || scaled > m_levelMax) {
                        const long long compared = m_lastType == 2 ? (long long)size * 204 / 256 : size;
                        if (bps / window < compared && type != 2 && !twoSkipped) {
                            m_ring[m_ringPos] = 1;
                            size = 1;
                            type = 2;
                        }
                    }
                    newLevel = scaled >= m_levelMax ? m_levelMax : int(scaled);
                } else if (average < bps * 230 / 256) {
                    // A budget of 2000 against an average of 500 gives a divisor of 1.25, so level
                    // 25 drops to 20.
                    newLevel = int(level / (double(bps - average) / double(bps) / 3 + 1));
                    newLevel = std::max(newLevel, m_levelMin);
                }
                SetQualityLevel(newLevel);
            }
        }
    }
    if (++m_ringPos >= m_window) m_ringPos = 0;
}
