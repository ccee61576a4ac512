#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

// Planar 4:2:0 test pictures: a gradient background with a bright square moving across it,
// so that motion search and intra prediction both have work.
inline std::vector<uint8_t> H264TestPicture(int width, int height, int frame) {
    std::vector<uint8_t> pic(static_cast<size_t>(width) * height * 3 / 2);
    const int sq = 32;
    const int sx = (frame * 3) % (width - sq);
    const int sy = (frame * 2) % (height - sq);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v = 40 + (x + y) / 3 + ((x / 8 + y / 8) % 2) * 12;
            if (x >= sx && x < sx + sq && y >= sy && y < sy + sq) v = 220;
            pic[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
        }
    uint8_t* u = pic.data() + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            const bool in = 2 * x >= sx && 2 * x < sx + sq && 2 * y >= sy && 2 * y < sy + sq;
            u[y * (width / 2) + x] = static_cast<uint8_t>(in ? 90 : 128 + x / 4);
            v[y * (width / 2) + x] = static_cast<uint8_t>(in ? 200 : 128 - y / 4);
        }
    return pic;
}

// PSNR of two equally sized byte buffers; 99 for identical ones.
inline double H264Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sse = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    if (sse == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}
