#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/tests/KborTestDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Sequences coded by the encoder and decoded by the test decoder: after every frame the decoder's
// picture must equal the encoder's reconstruction byte for byte.
namespace {

using Codec = KborTestDecoder::Codec;

// Sanitizer builds run the same scene shortened: the encoder's search makes full-length runs
// too slow there, and memory checks need every path, not every frame. The codec has no threads,
// so the thread checker gets one frame per stretch.
#if defined(__SANITIZE_THREAD__)
#define KBOR_SANITIZER 2
#elif defined(__SANITIZE_ADDRESS__)
#define KBOR_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KBOR_SANITIZER 2
#elif __has_feature(address_sanitizer)
#define KBOR_SANITIZER 1
#endif
#endif
#if !defined(KBOR_SANITIZER)
constexpr int kUnit = 19;
#elif KBOR_SANITIZER == 2
constexpr int kUnit = 1;
#else
constexpr int kUnit = 4;
#endif
constexpr bool kFullLength = kUnit == 19;

// A scripted scene of 16 units of frames (304 at full length; three full-size planes each):
// moving square, pans, motion that differs per 8x8 and per 4x4 block, a still picture, a scene
// cut, noise and a fast pan.
class Scene {
public:
    Scene(int width, int height) : m_w(width), m_h(height), m_frame(size_t(width) * height * 3) {}

    static constexpr int kFrames = 16 * kUnit;

    const std::vector<uint8_t>& Next() {
        const int n = m_n++;
        const int u = kUnit;
        if (n < 2 * u) {
            Texture(0, 0, 0);
            Square(8 + 2 * n, 12 + n, 24);
        } else if (n < 3 * u) {
            Texture(n - 2 * u, 0, 1);  // slow pan
        } else if (n < 4 * u) {
            Texture(3 * (n - 3 * u), 3 * (n - 3 * u), 1);  // pan by (3, 3) per frame
        } else if (n < 10 * u) {
            // Six stretches of block-wise motion, each starting from fresh texture.
            const int stretch = (n - 4 * u) / u;
            if ((n - 4 * u) % u == 0)
                Texture(7 * stretch, 5 * stretch, 2 + stretch % 2);
            else
                MoveBlocks(stretch);
        } else if (n < 12 * u) {
            if (n == 10 * u) Texture(11, 3, 2);  // then held still
        } else if (n == 12 * u) {
            Texture(0, 0, 4);  // scene cut
        } else if (n < 13 * u) {
            Noise();
        } else {
            const int k = n - 13 * u;
            Texture(6 * k, -5 * k, 4);  // fast pan by (6, -5)
            Square(140 - 3 * k % 120, 30, 16);
        }
        return m_frame;
    }

    // Frames of the noise stretch, where the picture is no picture.
    static bool IsNoise(int n) { return n > 12 * kUnit && n < 13 * kUnit; }

private:
    uint8_t& At(int plane, int x, int y) { return m_frame[size_t(plane) * m_w * m_h + size_t(y) * m_w + x]; }

    static uint8_t Clip(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

    // A smooth coloured texture seen through a window at (ox, oy); built from one-dimensional
    // tables so that a frame costs few sine calls.
    void Texture(int ox, int oy, int kind) {
        std::vector<double> su(m_w), cv(m_h), sb(m_w + 2 * m_h), sc(m_w + 3 * m_h);
        for (int x = 0; x < m_w; ++x) su[x] = std::sin((x + ox) / (5.0 + kind));
        for (int y = 0; y < m_h; ++y) cv[y] = std::cos((y + oy) / (4.0 + kind));
        for (int t = 0; t < m_w + 2 * m_h; ++t) sb[t] = std::sin((t + ox + 2 * oy) / (9.0 + kind));
        for (int t = 0; t < m_w + 3 * m_h; ++t) sc[t] = kind == 4 ? 30 * std::sin((t + ox + 3 * oy) / 6.0) : 0;
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x) {
                const double a = su[x] * cv[y];
                const double b = sb[x + 2 * y];
                At(0, x, y) = Clip(128 + 70 * a + 40 * b + sc[x + 3 * y]);
                At(1, x, y) = Clip(128 + 60 * b - 20 * kind);
                At(2, x, y) = Clip(128 + 50 * a + 15 * kind);
            }
    }

    void Square(int x0, int y0, int side) {
        for (int y = std::max(0, y0); y < std::min(m_h, y0 + side); ++y)
            for (int x = std::max(0, x0); x < std::min(m_w, x0 + side); ++x) {
                At(0, x, y) = 235;
                At(1, x, y) = 60;
                At(2, x, y) = 210;
            }
    }

    // Each block takes its content from the previous frame at its own offset, so that its best
    // match there is that offset. Stretches 0-3 vary the offset per 8x8 block (patterns that
    // favour each offset scheme), 4-5 per 4x4 block.
    void MoveBlocks(int stretch) {
        static const int patterns[6][4][2] = {
            {{1, 0}, {-1, 0}, {0, 1}, {0, -1}},    // short words: pair scheme
            {{4, 1}, {0, 0}, {4, 1}, {0, 0}},      // three-bit scheme
            {{6, 5}, {-6, -5}, {5, -6}, {-5, 6}},  // raw scheme
            {{0, 0}, {0, 0}, {0, 0}, {2, 1}},      // mostly still: flag scheme
            {{1, 0}, {0, 1}, {-1, 0}, {0, 0}},    {{4, 1}, {0, 0}, {-3, -1}, {0, 0}},
        };
        const int block = stretch < 4 ? 8 : 4;
        const std::vector<uint8_t> prev = m_frame;
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x) {
                const int bx = x / block, by = y / block;
                const int* d = patterns[stretch][(bx & 1) + 2 * (by & 1)];
                // Move every other macroblock column only with the 4x4 patterns, so that whole
                // 8x8 blocks also occur.
                const bool still = block == 4 && (x / 16) % 3 == 2;
                const int sx = still ? x : x + d[0], sy = still ? y : y + d[1];
                const bool inside = sx >= 0 && sy >= 0 && sx < m_w && sy < m_h;
                for (int p = 0; p < 3; ++p)
                    At(p, x, y) = prev[size_t(p) * m_w * m_h + size_t(inside ? sy : y) * m_w + (inside ? sx : x)];
            }
    }

    void Noise() {
        for (uint8_t& b : m_frame) {
            m_seed = m_seed * 1103515245u + 12345u;
            b = uint8_t(m_seed >> 16);
        }
    }

    int m_w, m_h;
    int m_n = 0;
    uint32_t m_seed = 1;
    std::vector<uint8_t> m_frame;
};

double LumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

struct Case {
    Codec codec;
    int width;
    int height;
    int bytesPerSecond;
};

std::string Name(const Case& c) {
    return std::string(c.codec == Codec::Q30 ? "Q30 " : "Q40 ") + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

void RoundTrip(const Case& c) {
    SCOPED_TRACE(Name(c));
    std::unique_ptr<KBOR_Codec> enc;
    if (c.codec == Codec::Q30)
        enc = std::make_unique<KBOR_Q30_29>();
    else
        enc = std::make_unique<KBOR_Q40_11>();
    ASSERT_EQ(enc->InitEncoder(c.width, c.height, 0, 0), 0);
    enc->SetRateControl(10, c.bytesPerSecond);
    KBOR_Picture* pic = enc->CreatePicture(c.width, c.height, 0);
    ASSERT_NE(pic, nullptr);
    const size_t frameBytes = size_t(c.width) * c.height * 3;
    const size_t lumaBytes = size_t(c.width) * c.height;
    // Room beyond the reported maximum: the syntax allows more than it.
    std::vector<char> out(size_t(enc->GetMaxOutputSize()) * 2 + 4096);

    KborTestDecoder dec(c.codec, c.width, c.height);
    Scene scene(c.width, c.height);
    double psnrSum = 0;
    int psnrFrames = 0;
    double psnrMin = 99;
    int overMax = 0;
    int skippedRun = 0, longestSkippedRun = 0;
    int flips = 0, flipsRefused = 0, flipsUnnoticed = 0;
    int keyUncounted = 0;  // delta frames chosen without the key frame's pass
    for (int n = 0; n < Scene::kFrames; ++n) {
        // Callers may tune the codec between pictures; the stream must stay decodable.
        if (n == 5 * kUnit + 3) enc->SetKeyFrameInterval(-1);
        if (n == 7 * kUnit + 3) enc->ResetRateControl();
        if (n == 11 * kUnit) enc->SetRateControl(10, c.bytesPerSecond / 2);
        if (n == 14 * kUnit) enc->SetRateControl(10, c.bytesPerSecond);
        const std::vector<uint8_t>& frame = scene.Next();
        std::memcpy(pic->planes, frame.data(), frameBytes);
        const int size = enc->EncodePicture(out.data(), pic, nullptr);
        ASSERT_GT(size, 0) << "frame " << n;
        ASSERT_LE(size_t(size), out.size()) << "frame " << n;
        if (size > enc->GetMaxOutputSize()) ++overMax;
        const uint8_t* packet = reinterpret_cast<const uint8_t*>(out.data());
        if (n % 7 == 3 && size > 1) {
            // One flipped bit behind the type byte: the decoder must refuse it or show another
            // picture than the encoder's.
            KborTestDecoder other = dec;
            std::vector<uint8_t> bad(packet, packet + size);
            const size_t bit = (size_t(n) * 7919u) % (size_t(size - 1) * 8);
            bad[1 + bit / 8] ^= uint8_t(0x80u >> (bit % 8));
            const bool decoded = other.Decode(bad);
            if (!decoded) ++flipsRefused;
            if (decoded && std::memcmp(enc->GetReferencePicture()->planes, other.Picture().data(), frameBytes) == 0)
                ++flipsUnnoticed;
            ++flips;
        }
        ASSERT_TRUE(dec.Decode(packet, size_t(size)))
            << "frame " << n << " type " << int(out[0]) << ": " << dec.Error();
        const KBOR_Picture* ref = enc->GetReferencePicture();
        ASSERT_EQ(ref->width, c.width);
        ASSERT_EQ(ref->height, c.height);
        if (std::memcmp(ref->planes, dec.Picture().data(), frameBytes) != 0) {
            size_t i = 0;
            while (ref->planes[i] == dec.Picture()[i]) ++i;
            const size_t plane = i / lumaBytes, x = i % lumaBytes % c.width, y = i % lumaBytes / c.width;
            FAIL() << "frame " << n << " type " << int(out[0]) << ": first difference in plane " << plane << " at ("
                   << x << ", " << y << "): encoder " << int(ref->planes[i]) << ", decoder " << int(dec.Picture()[i]);
        }
        if (enc->LastKeyBits() < 0) ++keyUncounted;
        skippedRun = out[0] == 2 ? skippedRun + 1 : 0;
        longestSkippedRun = std::max(longestSkippedRun, skippedRun);
        if (out[0] != 2 && !Scene::IsNoise(n)) {
            const double p = LumaPsnr(frame.data(), dec.Picture().data(), lumaBytes);
            psnrSum += p;
            psnrMin = std::min(psnrMin, p);
            ++psnrFrames;
        }
    }
    enc->DeletePicture(pic);

    const KborDecodeCounts& d = dec.Counts();
    const KBOR_Codec::Counters& e = enc->GetCounters();
    if (std::getenv("KBOR_ROUNDTRIP_VERBOSE")) {
        std::printf("%s: key %d delta %d skipped %d; whole %d %d %d moved %d %d %d split %d %d intra %d+%d edge %d\n",
                    Name(c).c_str(), d.keyFrames, d.deltaFrames, d.skippedFrames, d.wholeBlocks[0], d.wholeBlocks[1],
                    d.wholeBlocks[2], d.movedBlocks[0], d.movedBlocks[1], d.movedBlocks[2], d.splitBlocks[0],
                    d.splitBlocks[1], d.intraFlatBlocks, d.intraTwoLevelBlocks, d.edgeBlocks);
        for (int s = 0; s < 3; ++s)
            std::printf("  size %d selectors %d %d %d %d\n", s, d.selectorUse[s][0], d.selectorUse[s][1],
                        d.selectorUse[s][2], d.selectorUse[s][3]);
        std::printf("  psnr mean %.2f min %.2f over %d frames; over reported maximum %d; longest skipped run %d\n",
                    psnrSum / psnrFrames, psnrMin, psnrFrames, overMax, longestSkippedRun);
        std::printf("  flipped bits %d: refused %d, unnoticed %d\n", flips, flipsRefused, flipsUnnoticed);
    }

    // The decoder saw what the encoder says it made, with and without the key frame's pass.
    EXPECT_GT(keyUncounted, 0);
    EXPECT_EQ(d.keyFrames, e.keyFrames);
    EXPECT_EQ(d.deltaFrames, e.deltaFrames);
    EXPECT_EQ(d.skippedFrames, e.skippedFrames);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(d.wholeBlocks[s], e.wholeBlocks[s]) << "size " << s;
        EXPECT_EQ(d.movedBlocks[s], e.movedBlocks[s]) << "size " << s;
    }
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(d.selectorUse[s][k], e.selectorUse[s][k]) << "size " << s << " scheme " << k;
    EXPECT_EQ(d.splitBlocks[0], e.splits[0]);
    EXPECT_EQ(d.splitBlocks[1], e.splits[1]);
    EXPECT_EQ(d.intraFlatBlocks + d.intraTwoLevelBlocks, e.intraBlocks);
    EXPECT_EQ(d.keyFrames + d.deltaFrames + d.skippedFrames, Scene::kFrames);
    EXPECT_LE(longestSkippedRun, 2);
    // Every corrupted packet was refused or decoded to another picture.
    EXPECT_GT(flips, Scene::kFrames / 10);
    EXPECT_EQ(flipsUnnoticed, 0);

    // The pictures are pictures.
    EXPECT_GT(psnrSum / psnrFrames, 26.0);
    EXPECT_GT(psnrMin, 20.0);

    if (!kFullLength) return;
    // And the sequence exercised every element of the syntax.
    EXPECT_GE(d.keyFrames, 2);  // the first frame and the scene cut at least
    EXPECT_GT(d.deltaFrames, 200);
    EXPECT_GT(d.skippedFrames, 0);
    EXPECT_GT(d.keyTwoLevelBlocks, 0);
    EXPECT_GT(d.keyOneStepBlocks, 0);
    EXPECT_GT(d.keyMixedQuadrants, 0);
    EXPECT_GT(d.intraFlatBlocks, 0);
    EXPECT_GT(d.intraTwoLevelBlocks, 0);
    EXPECT_GT(d.splitBlocks[0], 0);
    EXPECT_GT(d.splitBlocks[1], 0);
    for (int s = 0; s < 3; ++s) EXPECT_GT(d.movedBlocks[s], 0) << "size " << s;
    EXPECT_GT(d.selectorUse[0][0], 0);
    EXPECT_GT(d.selectorUse[0][1], 0);
    for (int s = 1; s < 3; ++s)
        for (int k = 0; k < 4; ++k) EXPECT_GT(d.selectorUse[s][k], 0) << "size " << s << " scheme " << k;
    if (c.width % 16 || c.height % 16) {
        EXPECT_GT(d.edgeBlocks, 0);
    }
}

}  // namespace

TEST(KborRoundTrip, Q30Qcif) { RoundTrip({Codec::Q30, 176, 144, 40000}); }
TEST(KborRoundTrip, Q30OddWidthAndHeight) { RoundTrip({Codec::Q30, 168, 120, 40000}); }
TEST(KborRoundTrip, Q40Qcif) { RoundTrip({Codec::Q40, 176, 144, 40000}); }
TEST(KborRoundTrip, Q40OddWidthAndHeight) { RoundTrip({Codec::Q40, 168, 120, 40000}); }

// Q40 on a CIF picture whose low-level symbols have counts 1, 1, 2, 3, 5, ... : the builder's
// codes would be 16 bits long and must be limited to fit their 4-bit length fields.
TEST(KborRoundTrip, Q40LimitsLongHuffmanCodes) {
    const int w = 352, h = 288;
    KBOR_Q40_11 enc;
    ASSERT_EQ(enc.InitEncoder(w, h, 0, 0), 0);
    KBOR_Picture* pic = enc.CreatePicture(w, h, 0);
    ASSERT_NE(pic, nullptr);
    // Symbols -8 .. +8 with Fibonacci counts, the largest (and the rest of the blocks) on 0.
    std::vector<int> symbols;
    const int order[17] = {8, -8, 7, -7, 6, -6, 5, -5, 4, -4, 3, -3, 2, -2, 1, -1, 0};
    int a = 1, b = 1;
    for (int i = 0; i < 17; ++i) {
        for (int k = 0; k < a; ++k) symbols.push_back(order[i]);
        const int next = a + b;
        a = b;
        b = next;
    }
    while (symbols.size() < size_t(w / 4 * (h / 4))) symbols.push_back(0);
    // Spread the rare symbols over the picture.
    for (size_t i = 0; i < symbols.size(); ++i) std::swap(symbols[i], symbols[(i * 2654435761u) % symbols.size()]);
    // Every block two-level: low level L on the left half, high level 31 on the right; the low
    // predictor follows the previous block of the row, and the first block of the row above.
    std::memset(pic->planes + w * h, 128, size_t(2) * w * h);
    size_t next = 0;
    int rowStart = 15;
    for (int by = 0; by < h / 4; ++by) {
        int pred = rowStart;
        for (int bx = 0; bx < w / 4; ++bx) {
            int L = pred + symbols[next++];
            if (L < 0) L += 31;
            if (L > 30) L -= 31;
            pred = L;
            if (bx == 0) rowStart = L;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    pic->planes[(by * 4 + r) * w + bx * 4 + c] = uint8_t(c < 2 ? 8 * L + 4 : 252);
        }
    }
    std::vector<char> out(size_t(enc.GetMaxOutputSize()) * 2 + 4096);
    KborTestDecoder dec(Codec::Q40, w, h);
    for (int n = 0; n < 2; ++n) {
        const int size = enc.EncodePicture(out.data(), pic, nullptr);
        ASSERT_GT(size, 0);
        ASSERT_TRUE(dec.Decode(reinterpret_cast<const uint8_t*>(out.data()), size_t(size))) << n << ": " << dec.Error();
        EXPECT_EQ(std::memcmp(enc.GetReferencePicture()->planes, dec.Picture().data(), size_t(3) * w * h), 0) << n;
    }
    EXPECT_EQ(dec.Counts().keyTwoLevelBlocks, w / 4 * (h / 4));
    EXPECT_GT(enc.GetCounters().lengthLimited, 0);
    enc.DeletePicture(pic);
}

// Pictures at the edges of the value ranges: saturated chroma (level 16 or 32 reconstructs as 0),
// black and white, and blocks with one stray sample in every quadrant, coded as a key frame and
// then as delta frames of the same and of a shifted copy.
TEST(KborRoundTrip, ExtremePictures) {
    const int w = 56, h = 40;
    enum Kind { kWhite, kBlack, kStray, kStripes };
    auto make = [&](Kind kind, int shift, std::vector<uint8_t>& f) {
        uint32_t seed = 7;
        f.assign(size_t(3) * w * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x0 = 0; x0 < w; ++x0) {
                const int x = (x0 + shift) % w;
                seed = seed * 1103515245u + 12345u;
                uint8_t Y = 0, U = 0, V = 0;
                switch (kind) {
                case kWhite:
                    Y = U = V = 255;
                    break;
                case kBlack:
                    break;
                case kStray: {
                    const bool stray = x % 2 == 0 && y % 2 == 0;
                    const bool highQuadrant = (x / 2 + y / 2) % 2 != 0;
                    Y = (highQuadrant != stray) ? uint8_t(200 + (x / 4) % 50) : uint8_t(10 + (y / 4) * 5 % 60);
                    U = (x / 4) % 2 ? 255 : 0;
                    V = (x / 4) % 2 ? 0 : 255;
                    break;
                }
                case kStripes:
                    Y = (x / 2) % 2 ? 255 : 0;
                    U = uint8_t(seed >> 24);
                    V = uint8_t(x * 5);
                    break;
                }
                f[size_t(y) * w + x0] = Y;
                f[size_t(w) * h + size_t(y) * w + x0] = U;
                f[size_t(2) * w * h + size_t(y) * w + x0] = V;
            }
    };
    for (Codec codec : {Codec::Q30, Codec::Q40})
        for (Kind kind : {kWhite, kBlack, kStray, kStripes}) {
            SCOPED_TRACE(std::string(codec == Codec::Q30 ? "Q30 " : "Q40 ") + std::to_string(int(kind)));
            std::unique_ptr<KBOR_Codec> enc;
            if (codec == Codec::Q30)
                enc = std::make_unique<KBOR_Q30_29>();
            else
                enc = std::make_unique<KBOR_Q40_11>();
            ASSERT_EQ(enc->InitEncoder(w, h, 0, 0), 0);
            KBOR_Picture* pic = enc->CreatePicture(w, h, 0);
            ASSERT_NE(pic, nullptr);
            std::vector<char> out(size_t(enc->GetMaxOutputSize()) * 2 + 4096);
            KborTestDecoder dec(codec, w, h);
            std::vector<uint8_t> f;
            for (int shift : {0, 0, 2, 5, 5}) {
                make(kind, shift, f);
                std::memcpy(pic->planes, f.data(), f.size());
                const int size = enc->EncodePicture(out.data(), pic, nullptr);
                ASSERT_GT(size, 0);
                EXPECT_LE(size, enc->GetMaxOutputSize());
                ASSERT_TRUE(dec.Decode(reinterpret_cast<const uint8_t*>(out.data()), size_t(size))) << dec.Error();
                ASSERT_EQ(std::memcmp(enc->GetReferencePicture()->planes, dec.Picture().data(), f.size()), 0)
                    << "shift " << shift << " type " << int(out[0]);
            }
            if (kind == kWhite) {
                // Luma 255 is level 15 (31); chroma 255 is the top level, shown as 0.
                EXPECT_EQ(dec.Picture()[0], codec == Codec::Q30 ? 248 : 252);
                EXPECT_EQ(dec.Picture()[size_t(w) * h + size_t(w) * h - 1], 0);
            }
            enc->DeletePicture(pic);
        }
}
