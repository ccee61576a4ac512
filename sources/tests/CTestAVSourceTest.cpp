/*
 * Drives a generated video and audio source with a hand-moved clock and compares its output with
 * values worked out independently here: timestamps, sizes, gradient pixels, a bouncing square and
 * sound samples. The source's worker makes the packets due by the clock and sends them to a
 * collecting node, which keeps copies. A test therefore configures, starts, moves the clock, waits
 * for the expected counts, stops, and then inspects the copies. The sound generators are also
 * called directly, without a thread, and a small node that reacts to text commands is tested last.
 */
#include "sources/CTestAVSource.h"

#include "engine/core/CMediaPacket.h"
#include "engine/base/ThreadUtils.h"
#include "sources/CTemplate.h"
#include "testsupport/CaptureNode.h"
#include "testsupport/ManualClock.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Time moves only when the test sets it; sleeps are short real pauses.
constexpr int64_t kClockBase = 5000000000;
ManualClockOptions SourceClock() {
    // The clock reaches a source through SetClock, so a test can run a second source on a clock of
    // its own beside the fixture's. The start value is far from zero, which shows that timestamps
    // count from the start of a run and not from the clock's own origin.
    ManualClockOptions o;
    o.sleep = ManualClockOptions::Sleep::Tick;
    o.install = false;
    o.monotonic = kClockBase;
    return o;
}

struct Packet {
    int type;
    int format;
    int size;
    double timestamp;
    double duration;
    int count;
    int width;
    int height;
    std::vector<uint8_t> bytes;
};

// Copies the fields and the bytes out of the message, so a test can read them after the media
// packet itself is gone. A message without data gives no packet.
std::optional<Packet> PacketOf(const CMessage& msg) {
    auto* p = static_cast<CMediaPacket*>(msg.data);
    if (p == nullptr) return std::nullopt;
    return Packet{msg.type,     p->format,   p->size,
                  p->timestamp, p->duration, p->count,
                  p->width,     p->height,   std::vector<uint8_t>(p->data, p->data + p->size)};
}

class Collector : public BasicCaptureNode<Packet> {
public:
    // Stopped here, the most derived class, before any part of it is torn down.
    ~Collector() override { StopWorker(); }
    Collector() : BasicCaptureNode<Packet>(&PacketOf) {}
    const char* GetName() override { return "collector"; }

    // Copies each matching packet with its bytes, in order of arrival. The counting and last-time
    // helpers below look at the stored list in place instead, which matters because the wait loops
    // call them again and again.
    std::vector<Packet> Video() { return Select(true); }
    std::vector<Packet> Audio() { return Select(false); }
    size_t Count() { return Size(); }
    size_t VideoCount() {
        return With([](const auto& all) { return Count(all, true); });
    }
    size_t AudioCount() {
        return With([](const auto& all) { return Count(all, false); });
    }
    double LastVideoTime() {
        return With([](const auto& all) { return LastTime(all, true); });
    }
    double LastAudioTime() {
        return With([](const auto& all) { return LastTime(all, false); });
    }

private:
    std::vector<Packet> Select(bool video) {
        std::vector<Packet> out;
        for (const Packet& p : Items())
            if (IsVideo(p) == video) out.push_back(p);
        return out;
    }
    // The format's video bit alone decides; whatever lacks it counts as audio.
    static bool IsVideo(const Packet& p) { return (p.format & MEDIA_FORMAT_VIDEO_BIT) != 0; }
    static size_t Count(const std::vector<Packet>& all, bool video) {
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const Packet& p) { return IsVideo(p) == video; }));
    }
    // Searches from the newest packet backwards. The -1 for "none yet" lies below the times the
    // tests wait for, so a condition such as "later than 99.9" stays false until a packet has
    // come.
    static double LastTime(const std::vector<Packet>& all, bool video) {
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (IsVideo(*it) == video) return it->timestamp;
        return -1.0;
    }
};

class TestSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is set before any test starts the source. Links are made from both ends: the
        // sink lies downstream, while the monitor is an input of the source and receives what the
        // source sends upstream.
        source.SetClock(&clock);
        source.AddOutput(&sink);
        sink.AddInput(&source);
        source.AddInput(&monitor);
        monitor.AddOutput(&source);
    }
    void TearDown() override { source.Stop(); }

    // Moves the clock and waits until the source has delivered the given totals.
    bool StepTo(double seconds, size_t pictures, size_t chunks) {
        // One microsecond short of the step, so a picture stamped exactly at the step is still in
        // the future. For 1.0 s the clock reads 0.999999 s: pictures 0 to 24 (0.96 s) and chunks 0
        // to 9 (0.9 s) are due, which gives 25 and 10.
        clock.SetMonotonic(kClockBase + static_cast<int64_t>(seconds * 1e6) - 1);
        // The counts are totals since the sink was made, not per step, and more than asked also
        // passes. Exact numbers can be checked only after Drain. The result is returned so that
        // the test body itself can assert on it.
        return WaitFor([&] { return sink.VideoCount() >= pictures && sink.AudioCount() >= chunks; });
    }
    void Drain() {
        // Stopping comes first so that no new packets enter the queues while they empty. A queue
        // count of zero does not yet mean that the last message has been handled, hence the pause
        // after the wait.
        source.Stop();
        WaitFor([&] { return source.QueuedCount() == 0 && sink.QueuedCount() == 0 && monitor.QueuedCount() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a message in hand finishes
    }

    // The source is declared last, so it is destroyed first: its worker forwards to the others.
    ManualClock clock{SourceClock()};
    Collector monitor;
    Collector sink;
    CTestAVSource source;
};

TEST_F(TestSourceTest, StartBeforeConfigureDoesNothing) {
    // Start without a configuration reports success but leaves the source idle; the posted start
    // message must have no effect either.
    EXPECT_EQ(source.Start(), 0);
    EXPECT_FALSE(source.IsRunning());
    source.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    clock.SetMonotonic(kClockBase + 2000000);
    // There is no event to wait for when nothing should happen, so the test gives the source real
    // time in which a wrong packet could appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_STREQ(source.GetName(), "Generated video and audio");
}

TEST_F(TestSourceTest, OneSecondHoldsTwentyFivePicturesAndTenChunks) {
    source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    source.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    // The posted start is handled on another thread. The clock must not move before it has taken
    // hold, because the run counts its time from there.
    ASSERT_TRUE(WaitFor([&] { return source.IsRunning(); }));
    // A second start during a run is refused with -1, and the counts below show that the run goes
    // on undisturbed.
    EXPECT_EQ(source.Start(), -1);
    ASSERT_TRUE(StepTo(1.0, 25, 10));
    ASSERT_TRUE(StepTo(2.0, 50, 20));
    Drain();
    auto video = sink.Video();
    auto audio = sink.Audio();
    ASSERT_EQ(video.size(), 50u);
    ASSERT_EQ(audio.size(), 20u);
    for (size_t k = 0; k < video.size(); ++k) {
        EXPECT_EQ(video[k].type, MSG_MEDIA);
        EXPECT_EQ(video[k].format, MEDIA_FORMAT_YUV420P);
        // 176 * 144 luma bytes are 25344, and two quarter-size chroma planes add 12672.
        EXPECT_EQ(video[k].size, 38016);
        EXPECT_EQ(video[k].width, 176);
        EXPECT_EQ(video[k].height, 144);
        EXPECT_EQ(video[k].count, 1);
        EXPECT_NEAR(video[k].timestamp, 0.04 * k, 1e-9);
        EXPECT_EQ(video[k].duration, 0.0);
    }
    for (size_t k = 0; k < audio.size(); ++k) {
        EXPECT_EQ(audio[k].format, MEDIA_FORMAT_PCM_STEREO_48000);
        // A tenth of a second at 48000 Hz, two channels of two bytes: 4800 * 4 = 19200.
        EXPECT_EQ(audio[k].size, 19200);
        EXPECT_NEAR(audio[k].timestamp, 0.1 * k, 1e-9);
        EXPECT_DOUBLE_EQ(audio[k].duration, 0.1);
    }
    // Every packet also went upstream as monitoring.
    EXPECT_EQ(monitor.Count(), 70u);
}

TEST_F(TestSourceTest, FirstPictureFollowsTheGradient) {
    source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    source.Start();
    // All pictures of one pass share the gradient of the clock time at that pass. Picture 0 has
    // timestamp 0 but is drawn with the s of 0.499999 s, as are the other twelve.
    ASSERT_TRUE(StepTo(0.5, 13, 5));
    Drain();
    // t = 0.499999 s: s = sin(t / 3) = 0.16590, trunc(50 s) = 8, trunc(-80 s) = -13.
    const std::vector<uint8_t> pic = sink.Video()[0].bytes;
    const uint8_t* Y = pic.data();
    const uint8_t* U = Y + 176 * 144;
    const uint8_t* V = U + 88 * 72;
    EXPECT_EQ(Y[175], 175 + 8);
    EXPECT_EQ(Y[143 * 176 + 100], 100 + 8);
    EXPECT_EQ(U[0], 256 - 8);            // 0 - 8, modulo 256
    EXPECT_EQ(U[71 * 88], 142 - 8);      // row 142
    EXPECT_EQ(V[0], 160 + 13);           // |0 + 0 - 88 - 72| + 13
    EXPECT_EQ(V[36 * 88 + 44], 0 + 13);  // row 72, column 88: the centre
    // The square moves by 2 in each direction before it is drawn, so the first picture has it at
    // (2, 2) and not at the origin. It covers 2 to 17, and (18, 18) shows the gradient again: 18 +
    // 8 = 26.
    EXPECT_EQ(Y[2 * 176 + 2], 255);      // the square starts at (2, 2)
    EXPECT_EQ(Y[17 * 176 + 17], 255);
    EXPECT_EQ(Y[18 * 176 + 18], 18 + 8);
}

// Where the white square lies, from the pixels: its top-left corner, or -1 when it is not a
// 16 x 16 block.
std::pair<int, int> FindSquare(const std::vector<uint8_t>& pic, int w, int h) {
    // Takes the bounding box of the pixels with value 255 in the luma plane. This needs a gradient
    // that never reaches 255 itself: in the bounce test s stays positive up to 6.5 s, so the
    // highest value is 175 + 50 = 225. Without white pixels maxX stays -1 and the size check
    // fails.
    int minX = w, minY = h, maxX = -1, maxY = -1;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (pic[static_cast<size_t>(r) * w + c] == 255) {
                minX = std::min(minX, c);
                maxX = std::max(maxX, c);
                minY = std::min(minY, r);
                maxY = std::max(maxY, r);
            }
    if (maxX - minX != 15 || maxY - minY != 15) return {-1, -1};
    return {minX, minY};
}

bool IsNoise(const std::vector<uint8_t>& chunk) {
    // The start values lie outside the 16-bit range, so the first sample replaces both. An empty
    // chunk leaves hi far below 3000 and is not taken for noise.
    int lo = 1 << 20, hi = -(1 << 20);
    for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
        // Samples are stored low byte first; the cast to int16_t restores the sign.
        int v = static_cast<int16_t>(chunk[i] | (chunk[i + 1] << 8));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The tone swings below zero and stays under 2048 + 30000 / 32; the click is 0..4095.
    return lo >= 0 && hi <= 4095 && hi > 3000;
}

TEST_F(TestSourceTest, SquareBouncesOffEveryEdgeAndEachBounceClicks) {
    source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    source.Start();
    // Steps of half a second stay under the three-second backlog limit, so no picture is dropped
    // as it would be in one jump to 6.5 s. Waiting in each step also fixes which pictures and
    // chunks are made in the same pass, on which the click positions below depend.
    for (int step = 1; step <= 13; ++step) {
        double t = 0.5 * step;
        ASSERT_TRUE(StepTo(t, static_cast<size_t>(std::ceil(t / 0.04)), static_cast<size_t>(std::ceil(t / 0.1))));
    }
    Drain();
    auto video = sink.Video();
    auto audio = sink.Audio();
    // The clock ends just before 6.5 s: 6.5 / 0.04 = 162.5 gives pictures 0 to 162, and 6.5 / 0.1
    // gives chunks 0 to 64.
    ASSERT_EQ(video.size(), 163u);
    ASSERT_EQ(audio.size(), 65u);

    int x = 0, y = 0, dx = 1, dy = 1;
    std::vector<int> bouncePictures;
    for (size_t k = 0; k < video.size(); ++k) {
        x += 2 * dx;
        y += 2 * dy;
        bool bounce = false;
        // Only overshooting an edge is a bounce; touching it is not. Picture 63 has y = 128
        // exactly, picture 64 would reach 130, is put back to 128 and turns round, so two pictures
        // in a row show the same y.
        if (x < 0) {
            x = 0;
            dx = -dx;
            bounce = true;
        }
        if (x > 160) {
            x = 160;
            dx = -dx;
            bounce = true;
        }
        if (y < 0) {
            y = 0;
            dy = -dy;
            bounce = true;
        }
        if (y > 128) {
            y = 128;
            dy = -dy;
            bounce = true;
        }
        if (bounce) bouncePictures.push_back(static_cast<int>(k));
        EXPECT_EQ(FindSquare(video[k].bytes, 176, 144), std::make_pair(x, y)) << "picture " << k;
    }
    // From the top, y passes 128 at picture 64 and falls below 0 at 64 + 65 = 129. From the left,
    // x passes 160 at picture 80 and falls below 0 at 80 + 81 = 161.
    EXPECT_EQ(bouncePictures, (std::vector<int>{64, 80, 129, 161}));
    EXPECT_EQ(FindSquare(video[160].bytes, 176, 144).first, 0);
    EXPECT_EQ(FindSquare(video[80].bytes, 176, 144).first, 176 - 16);
    EXPECT_EQ(FindSquare(video[64].bytes, 176, 144).second, 144 - 16);

    // Steps of 0.5 s: the bounce of picture 64 (2.56 s) is made in the pass at 3.0 s, whose
    // first chunk is 2.5 s; likewise 80 -> chunk 30, 129 -> 50, 161 -> 60.
    std::vector<int> noisy;
    for (size_t k = 0; k < audio.size(); ++k)
        if (IsNoise(audio[k].bytes)) noisy.push_back(static_cast<int>(k));
    EXPECT_EQ(noisy, (std::vector<int>{25, 30, 50, 60}));
}

// The gradient by its per-pixel rule, with the square at (x, y).
std::vector<uint8_t> PlainPicture(int w, int h, bool yuv, double s, int x, int y) {
    // Starts as zeros. For an odd size some bytes belong to no plane: 33 x 17 gives 841 bytes, of
    // which 561 are luma and 2 * 16 * 8 = 256 chroma, so the last 24 stay zero and are compared as
    // well.
    std::vector<uint8_t> pic(yuv ? static_cast<size_t>(w) * h * 3 / 2 : static_cast<size_t>(w) * h * 3);
    const int cw = w / 2, ch = h / 2;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The offsets are truncated towards zero before they are subtracted, and the results
            // wrap modulo 256 when stored. Rounding down instead would differ by one whenever the
            // product is negative and not whole.
            int yv = c - static_cast<int>(std::trunc(-50.0 * s));
            int uv = r - static_cast<int>(std::trunc(50.0 * s));
            int vv = std::abs(r + c - w / 2 - h / 2) - static_cast<int>(std::trunc(-80.0 * s));
            bool square = r >= y && r < y + 16 && c >= x && c < x + 16;
            if (yuv) {
                pic[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(square ? 255 : yv & 0xFF);
                // Chroma is taken from the top-left pixel of each 2 x 2 block, without averaging.
                // With width 33, column 32 is even but 32 / 2 = 16 is outside the 16 chroma
                // columns, so it is skipped. The white square changes luma only.
                if (r % 2 == 0 && c % 2 == 0 && r / 2 < ch && c / 2 < cw) {
                    size_t ci = static_cast<size_t>(w) * h + static_cast<size_t>(r / 2) * cw + c / 2;
                    pic[ci] = static_cast<uint8_t>(uv & 0xFF);
                    pic[ci + static_cast<size_t>(cw) * ch] = static_cast<uint8_t>(vv & 0xFF);
                }
            } else {
                uint8_t* px = &pic[(static_cast<size_t>(r) * w + c) * 3];
                px[0] = static_cast<uint8_t>(square ? 255 : yv & 0xFF);
                px[1] = static_cast<uint8_t>(square ? 255 : uv & 0xFF);
                px[2] = static_cast<uint8_t>(square ? 255 : vv & 0xFF);
            }
        }
    return pic;
}

TEST_F(TestSourceTest, PicturesEqualThePerPixelRule) {
    struct Case {
        int width, height, videoFormat;
        double seconds;  // of the pass that makes the pictures
    };
    // Odd sizes leave a last column and row without chroma; the times give s of both signs.
    const Case cases[] = {
        {176, 144, MEDIA_FORMAT_YUV420P, 0.3},  {33, 17, MEDIA_FORMAT_YUV420P, 0.5},
        {31, 19, MEDIA_FORMAT_RGB24, 0.2},      {40, 36, MEDIA_FORMAT_YUV420P, 10.3},
        {24, 20, MEDIA_FORMAT_RGB24_ALT, 11.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width * 1000 + c.height);
        ManualClock manual{SourceClock()};
        Collector out;
        CTestAVSource src;  // destroyed first
        src.AddOutput(&out);
        src.SetClock(&manual);
        src.Configure(c.width, c.height, c.videoFormat, MEDIA_FORMAT_PCM_MONO_8000);
        ASSERT_EQ(src.Start(), 0);
        const int64_t offset = static_cast<int64_t>(c.seconds * 1e6) - 1;
        manual.SetMonotonic(kClockBase + offset);
        // Five pictures are enough for the comparison, and each of the cases has at least that
        // many due.
        const size_t count = std::min<size_t>(5, static_cast<size_t>(std::ceil(c.seconds / 0.04)));
        ASSERT_TRUE(WaitFor([&] { return out.VideoCount() >= count; }));
        src.Stop();
        const double s = std::sin(std::fabs(static_cast<double>(offset) / 1e6) / 3.0);
        const std::vector<Packet> video = out.Video();
        // After a backlog the pass starts 3 s back; the square has moved once per picture made.
        const size_t first = static_cast<size_t>(
            c.seconds > CTestAVSource::kMaxBacklogSeconds ? std::ceil((c.seconds - 3.0) / 0.04) : 0);
        int x = 0, y = 0, dx = 1, dy = 1;
        // The square's range can be tiny. In the 33 x 17 picture maxY is 1, so y bounces in each
        // picture and alternates between 1 and 0.
        const int maxX = std::max(0, c.width - 16), maxY = std::max(0, c.height - 16);
        for (size_t k = 0; k < count; ++k) {
            x += 2 * dx;
            y += 2 * dy;
            if (x < 0 || x > maxX) x = std::clamp(x, 0, maxX), dx = -dx;
            if (y < 0 || y > maxY) y = std::clamp(y, 0, maxY), dy = -dy;
            EXPECT_NEAR(video[k].timestamp, 0.04 * static_cast<double>(first + k), 1e-9);
            const std::vector<uint8_t> plain =
                PlainPicture(c.width, c.height, c.videoFormat == MEDIA_FORMAT_YUV420P, s, x, y);
            ASSERT_EQ(video[k].bytes.size(), plain.size());
            // Reports the first differing byte instead of printing whole pictures; reaching the
            // end means that they are equal.
            const auto at = std::mismatch(plain.begin(), plain.end(), video[k].bytes.begin()).first - plain.begin();
            EXPECT_EQ(at, static_cast<ptrdiff_t>(plain.size())) << "picture " << k << " differs first at byte " << at;
        }
    }
}

TEST(TestSourceSound, ToneEqualsThePlainFormulaAtEverySample) {
    // Times of a day's run, also far from 0 where 2 i s is large, and s near 0 and +-1.
    const double times[] = {
        0.0,     0.1,        0.5, 1.7, 3.0 * 1.5707963267948966, 4.7, 9.42477796076938, 12.3, 100.05, 1234.5,
        86399.9, 2678399.95, 7.0, 1e-7};
    for (size_t samples : {size_t{9600}, size_t{800}, size_t{8820}}) {
        for (double t : times) {
            const double s = std::sin(t / 3.0);
            // Both generators start from the same seed and must draw once per sample in the same
            // order. One draw more or less in FillTone would shift all later samples.
            CTestAVSource::Noise noise(7), plainNoise(7);
            std::vector<uint8_t> chunk(samples * 2);
            CTestAVSource::FillTone(chunk.data(), samples, s, noise);
            int differing = 0;
            for (size_t i = 0; i < samples; ++i) {
                // The cast truncates towards zero. The value lies between about -2048 and 2985, so
                // it fits 16 bits, and the two bytes are then compared low byte first.
                const int v = static_cast<int>(
                    (std::sin(2.0 * static_cast<double>(i) * s) * 65535.0 + plainNoise.Next() % 30000) * 0.03125);
                const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
                if (chunk[2 * i] != (u & 0xFF) || chunk[2 * i + 1] != (u >> 8)) ++differing;
            }
            EXPECT_EQ(differing, 0) << "t " << t << ", " << samples << " samples";
        }
    }
}

TEST(TestSourceSound, NoiseIsTheCLibraryRandSequence) {
#ifdef __GLIBC__
    // Other C libraries use other generators, so the comparison is made only with glibc. The last
    // seed is above the signed 32-bit range.
    for (unsigned seed : {1u, 2u, 12345u, 4000000000u}) {
        CTestAVSource::Noise noise(seed);
        std::srand(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(noise.Next(), std::rand()) << "seed " << seed << ", draw " << i;
    }
    // Puts the library generator back to the state it has in a program that never called srand.
    std::srand(1);
#endif
    // The click stays inside 0 .. 4095 and spreads over it.
    CTestAVSource::Noise noise;
    std::vector<uint8_t> chunk(19200);
    CTestAVSource::FillClick(chunk.data(), chunk.size() / 2, noise);
    int lo = 1 << 20, hi = -1;
    // With an even spread about 47 of the 9600 samples fall into the lowest twenty values and as
    // many into the highest, so the limits 20 and 4075 leave ample room.
    for (size_t i = 0; i < chunk.size(); i += 2) {
        int v = static_cast<int16_t>(chunk[i] | (chunk[i + 1] << 8));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, 0);
    EXPECT_LT(lo, 20);
    EXPECT_LE(hi, 4095);
    EXPECT_GT(hi, 4075);
}

TEST_F(TestSourceTest, BacklogAfterAStallIsLimitedToThreeSeconds) {
    source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    source.Start();
    ASSERT_TRUE(StepTo(1.0, 25, 10));
    clock.SetMonotonic(kClockBase + 100000000);  // 100 s later in one jump
    ASSERT_TRUE(WaitFor([&] { return sink.LastVideoTime() > 99.9 && sink.LastAudioTime() > 99.8; }));
    Drain();
    auto video = sink.Video();
    auto audio = sink.Audio();
    // Three seconds hold 75 pictures and 30 chunks; one more of each is allowed for the edge of
    // the window.
    EXPECT_LE(video.size(), 25u + 76u);
    EXPECT_LE(audio.size(), 10u + 31u);
    EXPECT_GE(video[25].timestamp, 96.95);
    // The clock stands at exactly 100 s here, and the picture stamped 100.00 is not expected yet:
    // a picture is due only once the clock is past its time.
    EXPECT_NEAR(video.back().timestamp, 99.96, 1e-6);
    // No gap inside the made-up part.
    for (size_t k = 26; k < video.size(); ++k) EXPECT_NEAR(video[k].timestamp - video[k - 1].timestamp, 0.04, 1e-6);
}

TEST_F(TestSourceTest, FormatsAndSizes) {
    struct Case {
        int width, height, videoFormat, audioFormat;
        int pictureFormat, pictureSize, chunkFormat, chunkSize;
    };
    // Formats may be replaced. Both RGB24_ALT and the value 1 come out as RGB24, and 8000 Hz
    // stereo comes out as mono, with 800 samples or 1600 bytes per chunk.
    const Case cases[] = {
        {176, 144, MEDIA_FORMAT_RGB24, MEDIA_FORMAT_PCM_MONO_16000, MEDIA_FORMAT_RGB24, 176 * 144 * 3,
         MEDIA_FORMAT_PCM_MONO_16000, 3200},
        {32, 16, MEDIA_FORMAT_RGB24_ALT, MEDIA_FORMAT_PCM_MONO_32000, MEDIA_FORMAT_RGB24, 32 * 16 * 3,
         MEDIA_FORMAT_PCM_MONO_32000, 6400},
        {32, 16, 1, MEDIA_FORMAT_PCM_MONO_44100, MEDIA_FORMAT_RGB24, 32 * 16 * 3, MEDIA_FORMAT_PCM_MONO_44100, 8820},
        {32, 16, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_44100, MEDIA_FORMAT_YUV420P, 768,
         MEDIA_FORMAT_PCM_STEREO_44100, 17640},
        {32, 16, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_8000, MEDIA_FORMAT_YUV420P, 768,
         MEDIA_FORMAT_PCM_MONO_8000, 1600},
        // Smaller than the square: it is clamped inside and fills the picture.
        {8, 6, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_MONO_8000, MEDIA_FORMAT_YUV420P, 72, MEDIA_FORMAT_PCM_MONO_8000,
         1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width * 100000 + c.videoFormat);
        ManualClock manual{SourceClock()};
        Collector out;
        CTestAVSource src;  // destroyed first
        src.AddOutput(&out);
        src.SetClock(&manual);
        src.Configure(c.width, c.height, c.videoFormat, c.audioFormat);
        ASSERT_EQ(src.Start(), 0);
        manual.SetMonotonic(kClockBase + 300000);
        // At 0.3 s pictures 0 to 7 and chunks 0 to 2 are due.
        ASSERT_TRUE(WaitFor([&] { return out.VideoCount() >= 8 && out.AudioCount() >= 3; }));
        src.Stop();
        auto v = out.Video();
        auto a = out.Audio();
        EXPECT_EQ(v[0].format, c.pictureFormat);
        EXPECT_EQ(v[0].size, c.pictureSize);
        EXPECT_EQ(a[0].format, c.chunkFormat);
        EXPECT_EQ(a[0].size, c.chunkSize);
        if (c.width < 16) {
            for (int i = 0; i < c.width * c.height; ++i) EXPECT_EQ(v[7].bytes[i], 255);
        }
    }
}

TEST_F(TestSourceTest, UnknownVideoFormatOrSizeMakesNothing) {
    // An unusable picture setting silences the sound too, although the audio format is valid.
    // 100000 x 100000 is ten thousand million pixels, more than a 32-bit int can hold.
    for (auto [w, h, fmt] : {std::tuple{176, 144, MEDIA_FORMAT_THEORA}, std::tuple{0, 144, MEDIA_FORMAT_YUV420P},
                             std::tuple{-4, 4, MEDIA_FORMAT_RGB24}, std::tuple{100000, 100000, MEDIA_FORMAT_YUV420P}}) {
        ManualClock manual{SourceClock()};
        Collector out;
        CTestAVSource src;  // destroyed first
        src.AddOutput(&out);
        src.SetClock(&manual);
        src.Configure(w, h, fmt, MEDIA_FORMAT_PCM_MONO_8000);
        EXPECT_EQ(src.Start(), 0);
        manual.SetMonotonic(kClockBase + 1000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        src.Stop();
        EXPECT_EQ(out.Count(), 0u);
    }
}

TEST_F(TestSourceTest, RestartBeginsAgainAtZeroAndStopEndsTheThread) {
    // Counted with the fixture's nodes already in place, so the comparison shows only whether the
    // source's own thread has ended.
    int threadsBefore = RegisteredThreadCount();
    source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    source.Start();
    ASSERT_TRUE(StepTo(0.5, 13, 5));
    source.Post(MSG_STOP, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return !source.IsRunning() && RegisteredThreadCount() <= threadsBefore; }));
    Drain();
    // Index of the first picture of the second run, since the sink keeps those of the first.
    size_t first = sink.Video().size();
    // The clock goes back before the restart, so that StepTo's times again count from the start of
    // the run.
    clock.SetMonotonic(kClockBase + 0);
    source.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return source.IsRunning(); }));
    ASSERT_TRUE(StepTo(0.2, first + 5, 0));
    source.Post(MSG_CLOSE, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return !source.IsRunning(); }));
    Drain();
    EXPECT_NEAR(sink.Video()[first].timestamp, 0.0, 1e-9);
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);
}

TEST(TemplateNode, InitAndResetSetTheFlag) {
    for (int variant = 0; variant < 4; ++variant) {
        CTemplate node;
        EXPECT_STREQ(node.GetName(), "Template node");
        switch (variant) {
        case 0:
            node.PostText("init");
            break;
        case 1:
            node.PostText("init 1 2 3");
            break;
        case 2:
            node.Post(MSG_RESET, nullptr, false, ROUTE_LOCAL);
            break;
        case 3:
            // The word must stand alone or be followed by a space: "init 1 2 3" sets the flag,
            // "initialise" does not.
            node.PostText("initialise");
            break;
        }
        node.PostText("marker");  // handled after the line above
        WaitFor([&] { return node.QueuedCount() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(node.IsInitialised(), variant != 3) << variant;
        // A text message without text is refused with -1.
        EXPECT_EQ(node.OnMessage(CMessage(MSG_TEXT, nullptr, false, ROUTE_LOCAL)), -1);
    }
}

}  // namespace
