/*
 * Draws numbered test pictures in the layouts a capture device delivers and reads the number back
 * from a luma plane. One function computes a pixel's Y, U and V from its position and the frame
 * number; the drawing code packs those values into each layout. The low 16 bits of the number
 * appear as a row of black and white blocks, so drawer and reader must agree on the block size,
 * which depends on the width alone.
 */
#include "sources/capture/SimulatedPicture.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int kBits = 16;

// A twentieth of the width, which leaves a margin beside the 16 bits, held to 2..16 pixels: width
// 160 gives 8, and 640 gives 16 rather than 32.
int BlockSize(int width) { return std::max(2, std::min(16, width / (kBits + 4))); }

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

struct Pixel {
    uint8_t y, u, v;
};

Pixel At(int x, int y, int width, int height, int64_t frame) {
    const int bs = BlockSize(width);
    if (y >= bs && y < 2 * bs && x >= bs && x < bs * (kBits + 1)) {
        int bit = (x - bs) / bs;
        // Bit 15 is the leftmost block: frame 5 lights only blocks 13 and 15, counted from 0.
        bool on = ((frame >> (kBits - 1 - bit)) & 1) != 0;
        return {static_cast<uint8_t>(on ? 235 : 16), 128, 128};
    }
    // The gradient moves with the frame and repeats after 64 frames. The shift is at most 126, so
    // the sum below stays under width + height + 128 and luma under 222.
    int shift = static_cast<int>(frame % 64) * 2;
    int yy = 32 + ((x + y + shift) * 190) / std::max(1, width + height + 128);
    int u = 48 + (x * 160) / std::max(1, width);
    int v = 48 + (y * 160) / std::max(1, height);
    return {Clamp(yy), Clamp(u), Clamp(v)};
}

// Limited-range BT.601, as the packed RGB devices deliver it.
void ToBgr(const Pixel& p, uint8_t* out) {
    // Fixed point with 8 fraction bits, where 128 rounds the shift: with neutral chroma, luma 16
    // gives 0 and 235 gives (298 * 219 + 128) >> 8 = 255.
    int c = p.y - 16, d = p.u - 128, e = p.v - 128;
    out[2] = Clamp((298 * c + 409 * e + 128) >> 8);
    out[1] = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
    out[0] = Clamp((298 * c + 516 * d + 128) >> 8);
}

// The line of the first plane; 0 for a given line shorter than the picture's.
int Line(CaptureSubtype s, int width, int lineBytes) {
    const int tight = CaptureTightLineBytes(s, width);
    if (lineBytes <= 0) return tight;
    return lineBytes < tight ? 0 : lineBytes;
}
}  // namespace

int CaptureTightLineBytes(CaptureSubtype subtype, int width) {
    if (width <= 0 || width > 65536) return 0;
    switch (subtype) {
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
    case CaptureSubtype::UYVY:
        return width * 2;
    case CaptureSubtype::RGB24:
        return width * 3;
    default:
        return width;
    }
}

size_t CaptureSampleSize(CaptureSubtype subtype, int width, int height, int lineBytes) {
    if (width <= 0 || height <= 0) return 0;
    size_t line = static_cast<size_t>(Line(subtype, width, lineBytes));
    if (line == 0) return 0;
    size_t h = static_cast<size_t>(height);
    switch (subtype) {
    case CaptureSubtype::I420:
    case CaptureSubtype::IYUV:
    case CaptureSubtype::YV12:
        // Chroma sizes round down and follow the padded line: a tight 640x480 needs 307200 + 2 *
        // 320 * 240 = 460800 bytes, and 5x5 needs 25 + 2 * 2 * 2 = 33.
        return line * h + 2 * (line / 2) * (h / 2);
    case CaptureSubtype::NV12:
        return line * h + line * (h / 2);
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
    case CaptureSubtype::UYVY:
    case CaptureSubtype::RGB24:
        return line * h;
    default:
        return 0;
    }
}

void DrawSimulatedFrame(CaptureSubtype s, int w, int h, int lineBytes, bool bottomUp, int64_t frame,
                        std::vector<uint8_t>& out) {
    // The zero fill leaves padding bytes at 0. An empty buffer means a size or subtype without a
    // sample, and nothing is drawn.
    out.assign(CaptureSampleSize(s, w, h, lineBytes), 0);
    if (out.empty()) return;
    const int line = Line(s, w, lineBytes);
    uint8_t* base = out.data();
    switch (s) {
    case CaptureSubtype::I420:
    case CaptureSubtype::IYUV:
    case CaptureSubtype::YV12:
    case CaptureSubtype::NV12: {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) base[y * line + x] = At(x, y, w, h, frame).y;
        uint8_t* c1 = base + static_cast<size_t>(line) * h;
        if (s == CaptureSubtype::NV12) {
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x) {
                    // Chroma is the value at the top left pixel of each 2x2 block, not an average.
                    Pixel p = At(2 * x, 2 * y, w, h, frame);
                    c1[y * line + 2 * x] = p.u;
                    c1[y * line + 2 * x + 1] = p.v;
                }
            break;
        }
        const int cl = line / 2;
        uint8_t* c2 = c1 + static_cast<size_t>(cl) * (h / 2);
        uint8_t* u = s == CaptureSubtype::YV12 ? c2 : c1;
        uint8_t* v = s == CaptureSubtype::YV12 ? c1 : c2;
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                Pixel p = At(2 * x, 2 * y, w, h, frame);
                u[y * cl + x] = p.u;
                v[y * cl + x] = p.v;
            }
        break;
    }
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
    case CaptureSubtype::UYVY: {
        const bool uyvy = s == CaptureSubtype::UYVY;
        for (int y = 0; y < h; ++y) {
            // A pair shares the chroma of its left pixel; the right one gives only its luma.
            for (int x = 0; x + 1 < w; x += 2) {
                Pixel a = At(x, y, w, h, frame);
                Pixel b = At(x + 1, y, w, h, frame);
                uint8_t* p = base + static_cast<size_t>(y) * line + 2 * x;
                if (uyvy) {
                    p[0] = a.u;
                    p[1] = a.y;
                    p[2] = a.v;
                    p[3] = b.y;
                } else {
                    p[0] = a.y;
                    p[1] = a.u;
                    p[2] = b.y;
                    p[3] = a.v;
                }
            }
            if (w % 2 != 0) {
                // An odd line ends in half a pair: the last pixel and its first chroma byte.
                Pixel a = At(w - 1, y, w, h, frame);
                uint8_t* p = base + static_cast<size_t>(y) * line + 2 * (w - 1);
                p[0] = uyvy ? a.u : a.y;
                p[1] = uyvy ? a.y : a.u;
            }
        }
        break;
    }
    case CaptureSubtype::RGB24:
        for (int y = 0; y < h; ++y) {
            int row = bottomUp ? h - 1 - y : y;
            for (int x = 0; x < w; ++x) ToBgr(At(x, y, w, h, frame), base + static_cast<size_t>(row) * line + 3 * x);
        }
        break;
    default:
        break;
    }
}

int ReadSimulatedFrameNumber(const uint8_t* luma, int width, int height, int stride) {
    const int bs = BlockSize(width);
    // Smaller pictures cannot hold every block: at width 33 the block size is 2, but the margin
    // and 16 blocks need 34 pixels.
    if (luma == nullptr || height < 2 * bs || width < bs * (kBits + 1)) return -1;
    int value = 0;
    const int y = bs + bs / 2;
    for (int bit = 0; bit < kBits; ++bit) {
        // Each block is sampled near its centre, away from edges that scaling may blur: at width
        // 640 the first sample is x = 24, y = 24. Frame 65536 reads as 0 again.
        int x = bs + bit * bs + bs / 2;
        value = (value << 1) | (luma[static_cast<size_t>(y) * stride + x] > 128 ? 1 : 0);
    }
    return value;
}
