#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct RateLimits {
    int max, min, reset, middle;
};

RateLimits GetLimits(const KBOR_Codec& c) {
    RateLimits l{};
    c.GetRateLimits(l.max, l.min, l.reset, l.middle);
    return l;
}

std::vector<uint8_t> Grey(int w, int h) { return std::vector<uint8_t>(size_t(w) * h * 3, 128); }

// Codes one picture; returns the packet.
std::vector<uint8_t> Code(KBOR_Codec& codec, std::vector<uint8_t>& planes, int w, int h) {
    KBOR_Picture p;
    p.width = uint16_t(w);
    p.height = uint16_t(h);
    p.planes = planes.data();
    std::vector<uint8_t> out(size_t(codec.GetMaxOutputSize()));
    const int n = codec.EncodePicture(reinterpret_cast<char*>(out.data()), &p, nullptr);
    EXPECT_GT(n, 0);
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// The generated test picture at 10 pictures a second: a slowly changing gradient and a white
// 16x16 square bouncing 2 samples a picture, made as 4:2:0 and widened to 4:4:4 by repeating
// each chroma sample over 2x2, as the encoder nodes do.
class MovingPicture {
public:
    MovingPicture(int w, int h) : m_w(w), m_h(h), m_planes(size_t(w) * h * 3) {}

    std::vector<uint8_t>& Next() {
        const double t = m_frame++ * 0.1;
        const double s = std::sin(t / 3);
        const int ty = int(std::trunc(-50 * s)), tu = int(std::trunc(50 * s)), tv = int(std::trunc(-80 * s));
        std::vector<uint8_t> u(size_t(m_w / 2) * (m_h / 2)), v(u.size());
        for (int r = 0; r < m_h; ++r)
            for (int c = 0; c < m_w; ++c) {
                m_planes[size_t(r) * m_w + c] = uint8_t(c - ty);
                if (r % 2 == 0 && c % 2 == 0) {
                    u[size_t(r / 2) * (m_w / 2) + c / 2] = uint8_t(r - tu);
                    v[size_t(r / 2) * (m_w / 2) + c / 2] = uint8_t(std::abs(r + c - m_w / 2 - m_h / 2) - tv);
                }
            }
        m_x += m_dx * 2;
        m_y += m_dy * 2;
        if (m_x < 0) {
            m_x = 0;
            m_dx = -m_dx;
        }
        if (m_x > m_w - 16) {
            m_x = m_w - 16;
            m_dx = -m_dx;
        }
        if (m_y < 0) {
            m_y = 0;
            m_dy = -m_dy;
        }
        if (m_y > m_h - 16) {
            m_y = m_h - 16;
            m_dy = -m_dy;
        }
        for (int r = 0; r < 16; ++r) std::memset(&m_planes[size_t(m_y + r) * m_w + m_x], 255, 16);
        const size_t ps = size_t(m_w) * m_h;
        for (int r = 0; r < m_h; ++r)
            for (int c = 0; c < m_w; ++c) {
                m_planes[ps + size_t(r) * m_w + c] = u[size_t(r / 2) * (m_w / 2) + c / 2];
                m_planes[2 * ps + size_t(r) * m_w + c] = v[size_t(r / 2) * (m_w / 2) + c / 2];
            }
        return m_planes;
    }

private:
    int m_w, m_h;
    std::vector<uint8_t> m_planes;
    int m_frame = 0;
    int m_x = 0, m_y = 0, m_dx = 1, m_dy = 1;
};

}  // namespace

TEST(RateControl, SetupTables) {
    struct Case {
        bool q40;
        int fps, bps;
        int mode;
        RateLimits limits;
    } cases[] = {
        {false, 10, 2500, 1, {2582, 1675, 2065, 2383}},
        {false, 10, 1250, 2, {3964, 2750, 3171, 3698}},
        {true, 10, 2500, 1, {2582, 1675, 2065, 2383}},
        // The limited maximum lies below the minimum: both meet at the limit.
        {true, 10, 1250, 2, {2600, 2600, 2600, 2600}},
        {true, 10, 500, 2, {2600, 2600, 2600, 2600}},
        // A large budget: the maximum is not limited; the reset level keeps its floor.
        {false, 10, 20000, 1, {1372, 1400, 1098, 1379}},
        {true, 10, 20000, 1, {1372, 1400, 1600, 1379}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " " + std::to_string(c.bps) + (c.q40 ? " Q40" : " Q30"));
        KBOR_Q30_29 q30;
        KBOR_Q40_11 q40;
        KBOR_Codec& codec = c.q40 ? static_cast<KBOR_Codec&>(q40) : q30;
        codec.SetRateControl(c.fps, c.bps);
        EXPECT_EQ(codec.GetCodingMode(), c.mode);
        const RateLimits l = GetLimits(codec);
        EXPECT_EQ(l.max, c.limits.max);
        EXPECT_EQ(l.min, c.limits.min);
        EXPECT_EQ(l.reset, c.limits.reset);
        EXPECT_EQ(l.middle, c.limits.middle);
        EXPECT_EQ(codec.GetLevel(), 2400);  // the level itself is not changed
        EXPECT_EQ(codec.GetRateWindow(), c.fps);
    }
}

TEST(RateControl, WindowAndRefusedValues) {
    KBOR_Q30_29 codec;
    EXPECT_EQ(codec.GetRateWindow(), -1);
    codec.SetRateControl(150, 2500);
    EXPECT_EQ(codec.GetRateWindow(), 100);
    codec.SetRateControl(10, 2500);
    const RateLimits before = GetLimits(codec);
    codec.SetRateControl(0, 2500);
    codec.SetRateControl(10, 0);
    codec.SetRateControl(-5, -5);
    EXPECT_EQ(codec.GetRateWindow(), 10);
    EXPECT_EQ(GetLimits(codec).max, before.max);
}

TEST(RateControl, QualityLevelDerivesTriples) {
    KBOR_Q30_29 codec;
    codec.SetQualityLevel(1000);
    int a[3], b[3], c[3];
    codec.GetThresholds(a, b, c);
    EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{1000, 398, 148}));
    EXPECT_EQ(std::vector<int>(b, b + 3), (std::vector<int>{1500, 597, 222}));
    EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{240, 95, 35}));  // unchanged
    // SetThresholdsA of the interface stores the triple as given.
    codec.SetThresholdsA(7, 8, 9);
    codec.GetThresholds(a, b, c);
    EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{7, 8, 9}));
}

TEST(RateControl, StillPictureUnderBudgetLowersTheLevel) {
    // 817-byte key frame, then 27-byte delta frames. From the sixth frame on more than half
    // the window holds sizes and the average (6 frames: 1586, 7 frames: 1398 bytes a window)
    // is below the target, so the level falls: 2400 / 1.12187 = 2139, 2139 / 1.14693 = 1864.
    KBOR_Q30_29 codec;
    ASSERT_EQ(codec.InitEncoder(176, 144, 0, 0), 0);
    codec.SetRateControl(10, 2500);
    std::vector<uint8_t> grey = Grey(176, 144);
    const int levels[] = {2400, 2400, 2400, 2400, 2400, 2139, 1864};
    for (int i = 0; i < 7; ++i) {
        const std::vector<uint8_t> packet = Code(codec, grey, 176, 144);
        EXPECT_EQ(packet.size(), i == 0 ? 817u : 27u) << i;
        EXPECT_EQ(codec.GetLevel(), levels[i]) << "after frame " << i + 1;
    }
}

TEST(RateControl, OverBudgetSkipsButNeverThreeInARow) {
    // 100 bytes a second at 10 frames: 10 bytes a frame, so every coded frame is too big.
    KBOR_Q30_29 codec;
    ASSERT_EQ(codec.InitEncoder(176, 144, 0, 0), 0);
    codec.SetRateControl(10, 100);
    std::vector<uint8_t> grey = Grey(176, 144);
    std::string types;
    std::vector<int> levels;
    std::vector<uint8_t> reference;
    for (int i = 0; i < 7; ++i) {
        const std::vector<uint8_t> packet = Code(codec, grey, 176, 144);
        types += char('0' + packet[0]);
        levels.push_back(codec.GetLevel());
        if (packet[0] == 2) {
            EXPECT_EQ(packet.size(), 1u);
        }
        if (i == 0)
            reference.assign(codec.GetReferencePicture()->planes, codec.GetReferencePicture()->planes + grey.size());
        if (i == 1 || i == 2) {
            // A skipped frame leaves the picture and the reference as they were.
            EXPECT_EQ(std::vector<uint8_t>(codec.GetReferencePicture()->planes,
                                           codec.GetReferencePicture()->planes + grey.size()),
                      reference);
        }
    }
    // Delta frames raise the level by (t / 10 - 1) / 8 + 1 (t = 27, or 21 behind a skipped
    // frame); at 4565 the level term makes the key frame cheaper, which is skipped and the
    // average over the window pushes the level to the maximum.
    EXPECT_EQ(types, "0221220");
    EXPECT_EQ(levels, (std::vector<int>{2400, 2910, 3310, 3765, 4565, 35760, 35760}));
    EXPECT_EQ(codec.GetCounters().skippedFrames, 4);
}

TEST(RateControl, ResetRestartsWithAKeyFrame) {
    KBOR_Q30_29 codec;
    ASSERT_EQ(codec.InitEncoder(176, 144, 0, 0), 0);
    std::vector<uint8_t> grey = Grey(176, 144);
    Code(codec, grey, 176, 144);
    codec.ResetRateControl();  // rate control off: the level stays
    EXPECT_EQ(codec.GetLevel(), 2400);
    EXPECT_EQ(Code(codec, grey, 176, 144)[0], 0);
    codec.SetRateControl(10, 2500);
    codec.ResetRateControl();
    EXPECT_EQ(codec.GetLevel(), 2065);
    EXPECT_EQ(Code(codec, grey, 176, 144)[0], 0);
    EXPECT_EQ(Code(codec, grey, 176, 144)[0], 1);
}

namespace {

// 30 s of the moving picture at 10 pictures and 2500 bytes a second.
void CheckThirtySeconds(KBOR_Codec& codec, const char* label) {
    ASSERT_EQ(codec.InitEncoder(176, 144, 0, 0), 0);
    codec.SetRateControl(10, 2500);
    MovingPicture source(176, 144);
    long long total = 0;
    int run = 0, longestRun = 0;
    for (int i = 0; i < 300; ++i) {
        const std::vector<uint8_t> packet = Code(codec, source.Next(), 176, 144);
        total += long(packet.size());
        run = packet[0] == 2 ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
    }
    const double perSecond = double(total) / 30.0;
    EXPECT_NEAR(perSecond, 2500.0, 2500.0 * 0.3);
    EXPECT_LE(longestRun, 2);
    std::printf("%s: %.0f bytes/s, %d key, %d delta, %d skipped\n", label, perSecond, codec.GetCounters().keyFrames,
                codec.GetCounters().deltaFrames, codec.GetCounters().skippedFrames);
}

}  // namespace

TEST(RateControl, ThirtySecondsOfTheMovingPictureMeetTheTargetQ30) {
    KBOR_Q30_29 codec;
    CheckThirtySeconds(codec, "Q30");
}

TEST(RateControl, ThirtySecondsOfTheMovingPictureMeetTheTargetQ40) {
    KBOR_Q40_11 codec;
    CheckThirtySeconds(codec, "Q40");
}
