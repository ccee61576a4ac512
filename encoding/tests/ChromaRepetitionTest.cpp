#include "encoding/nodes/ChromaRepetition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Bytes after the output that no routine may touch.
constexpr size_t kChromaGuard = 64;
constexpr uint8_t kChromaGuardByte = 0xA5;

std::vector<uint8_t> ChromaNoise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

using ChromaRoutine = void (*)(const uint8_t*, int, int, uint8_t*);

std::vector<uint8_t> RepeatedPlane(ChromaRoutine repeat, const std::vector<uint8_t>& src, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h + kChromaGuard, kChromaGuardByte);
    repeat(src.data(), w, h, out.data());
    return out;
}

// Widths whose half is below, at and past each 16-sample step, and the codecs' limits.
const std::vector<std::pair<int, int>> kChromaSizes = {{2, 2},   {8, 8},   {16, 16},  {24, 16},   {30, 4},   {32, 2},
                                                 {34, 6},  {62, 8},  {64, 16},  {66, 2},    {176, 144}, {352, 288},
                                                 {360, 8}, {704, 576}, {4088, 16}, {16, 4088}};

}  // namespace

// Hand-made: each sample of a 2 x 2 plane covers its own 2 x 2 square of a 4 x 4 plane.
TEST(ChromaRepetition, PlainRepeatsEachSampleOverItsSquare) {
    const std::vector<uint8_t> src = {1, 2, 3, 4};
    const std::vector<uint8_t> want = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
    std::vector<uint8_t> out = RepeatedPlane(&RepeatChromaPlain, src, 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), want);
    for (size_t i = 16; i < out.size(); ++i) ASSERT_EQ(out[i], kChromaGuardByte) << i;
}

#if defined(__SSE2__)
// The vector routine against the plain loop, byte for byte, over every tail length.
TEST(ChromaRepetition, Sse2MatchesPlain) {
    for (const auto& [w, h] : kChromaSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto src = ChromaNoise(static_cast<size_t>(w / 2) * (h / 2), static_cast<uint32_t>(w * 7919 + h));
        const auto plain = RepeatedPlane(&RepeatChromaPlain, src, w, h);
        ASSERT_EQ(RepeatedPlane(&RepeatChromaSse2, src, w, h), plain);
        for (size_t i = static_cast<size_t>(w) * h; i < plain.size(); ++i) ASSERT_EQ(plain[i], kChromaGuardByte) << i;
    }
}
#endif

// The whole picture: luma copied, U then V repeated, nothing written past the three planes.
TEST(ChromaRepetition, PictureHoldsLumaThenRepeatedChroma) {
    for (const auto& [w, h] : kChromaSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2);
        const auto in = ChromaNoise(luma + 2 * chroma, static_cast<uint32_t>(w + h * 31));
        std::vector<uint8_t> out(3 * luma + kChromaGuard, kChromaGuardByte);
        Planar420To444(in.data(), w, h, out.data());
        ASSERT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(luma), out.begin()));
        const std::vector<uint8_t> u(in.begin() + static_cast<long>(luma), in.begin() + static_cast<long>(luma + chroma));
        const std::vector<uint8_t> v(in.begin() + static_cast<long>(luma + chroma), in.end());
        const auto wantU = RepeatedPlane(&RepeatChromaPlain, u, w, h), wantV = RepeatedPlane(&RepeatChromaPlain, v, w, h);
        ASSERT_TRUE(std::equal(wantU.begin(), wantU.begin() + static_cast<long>(luma), out.begin() + static_cast<long>(luma)));
        ASSERT_TRUE(std::equal(wantV.begin(), wantV.begin() + static_cast<long>(luma), out.begin() + static_cast<long>(2 * luma)));
        for (size_t i = 3 * luma; i < out.size(); ++i) ASSERT_EQ(out[i], kChromaGuardByte) << i;
    }
}
