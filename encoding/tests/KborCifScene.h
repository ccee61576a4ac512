#pragma once
// A synthetic CIF-style scene for the Kelbo codecs, made with integer arithmetic only so that
// every build makes the same pictures: a test card with moving parts for the first half, then
// a zooming fractal. Pictures are three full-size planes (Y, U, V), as the codecs read them.
#include <cstdint>
#include <vector>

namespace kbor_scene {

inline void TestCard(int w, int h, int frame, uint8_t* out) {
    const size_t ps = size_t(w) * h;
    uint8_t* py = out;
    uint8_t* pu = out + ps;
    uint8_t* pv = out + 2 * ps;
    static const uint8_t barY[8] = {235, 210, 170, 145, 106, 81, 41, 16};
    static const uint8_t barU[8] = {128, 16, 166, 54, 202, 90, 240, 128};
    static const uint8_t barV[8] = {128, 146, 16, 34, 222, 240, 110, 128};
    uint32_t noise = 0x9e3779b9u * uint32_t(frame + 1);
    // A box moving a few samples per frame, a disc on a circle-ish path and a scrolling ramp.
    const int boxX = (frame * 3) % (w - 48), boxY = h / 2 + ((frame * 2) % 40) - 20;
    const int discX = w / 2 + ((frame * 5) % 120) - 60, discY = h / 3 + ((frame * 7) % 50) - 25;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t at = size_t(y) * w + x;
            int Y, U, V;
            if (y < h * 2 / 3) {
                const int bar = x * 8 / w;
                Y = barY[bar];
                U = barU[bar];
                V = barV[bar];
            } else {
                Y = ((x + frame * 4) * 2) & 255;  // ramp scrolling 4 samples per frame
                U = 128 + ((y - h * 2 / 3) & 31);
                V = 128 - ((x >> 3) & 31);
            }
            if ((x % 32 == 0 || y % 32 == 0) && y < h * 2 / 3) Y = 255 - Y;  // a grid over the bars
            if (x >= boxX && x < boxX + 48 && y >= boxY && y < boxY + 32) {
                Y = ((x - boxX) / 4 + (y - boxY) / 4) & 1 ? 40 : 220;
                U = 90;
                V = 200;
            }
            const int ddx = x - discX, ddy = y - discY;
            if (ddx * ddx + ddy * ddy < 400) {
                Y = 128 + ddx * 3;
                U = 200;
                V = 60 + ddy * 2;
            }
            noise = noise * 1664525u + 1013904223u;
            Y += int(noise >> 29) - 4;  // a little sensor noise
            py[at] = uint8_t(Y < 0 ? 0 : (Y > 255 ? 255 : Y));
            pu[at] = uint8_t(U < 0 ? 0 : (U > 255 ? 255 : U));
            pv[at] = uint8_t(V < 0 ? 0 : (V > 255 ? 255 : V));
        }
    }
}

// The fractal zooms by about 2 % per frame towards a point on the set's edge.
inline void Fractal(int w, int h, int frame, uint8_t* out) {
    const size_t ps = size_t(w) * h;
    constexpr int kShift = 28;
    const int64_t one = int64_t(1) << kShift;
    const int64_t centreX = -int64_t(0.743643887 * double(one)), centreY = int64_t(0.131825904 * double(one));
    int64_t scale = (int64_t(3) << kShift) / w;  // per sample at frame 0
    for (int f = 0; f < frame; ++f) scale = scale * 50 / 51;
    const int64_t limit = int64_t(4) << kShift;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int64_t cx = centreX + (x - w / 2) * scale, cy = centreY + (y - h / 2) * scale;
            int64_t zx = 0, zy = 0;
            int n = 0;
            for (; n < 64; ++n) {
                const int64_t xx = (zx * zx) >> kShift, yy = (zy * zy) >> kShift;
                if (xx + yy > limit) break;
                zy = ((zx * zy) >> (kShift - 1)) + cy;
                zx = xx - yy + cx;
            }
            const size_t at = size_t(y) * w + x;
            out[at] = uint8_t(n >= 64 ? 16 : 40 + n * 3);
            out[ps + at] = uint8_t(128 + ((n * 5) & 63) - 32);
            out[2 * ps + at] = uint8_t(n >= 64 ? 128 : 96 + ((n * 9) & 63));
        }
    }
}

// Frame k of a scene of total frames: the test card for the first half, the fractal after.
inline void Frame(int w, int h, int k, int total, std::vector<uint8_t>& out) {
    out.resize(size_t(w) * h * 3);
    if (k < total / 2)
        TestCard(w, h, k, out.data());
    else
        Fractal(w, h, k - total / 2, out.data());
}

}  // namespace kbor_scene
