#pragma once
#include <cstddef>
#include <cstdint>

// How late an encoder runs against the clock. Its media times keep step while an encoder slower
// than real time falls behind: its queue grows, and only the clock shows it. Lateness is measured
// from the last frame taken with nothing queued behind it (a source that pauses or runs ahead is
// not late), or from the first frame coded after Reset. Not thread-safe: one owner.
class CLatenessClock {
public:
    // A new run: the next frame coded anchors the measure.
    void Reset() { m_anchored = false; }

    // µs by which the frame coded now (monotonic µs), elapsed µs of media into the run, comes
    // after where the clock puts it; queued frames wait behind it.
    int64_t Late(int64_t now, int64_t elapsed, size_t queued) {
        if (!m_anchored || queued == 0 || now - m_anchor < elapsed - m_anchorElapsed) {
            m_anchored = true;
            m_anchor = now;
            m_anchorElapsed = elapsed;
        }
        return (now - m_anchor) - (elapsed - m_anchorElapsed);
    }

private:
    bool m_anchored = false;
    int64_t m_anchor = 0;         // monotonic µs
    int64_t m_anchorElapsed = 0;  // media µs
};
