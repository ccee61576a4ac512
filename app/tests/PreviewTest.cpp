// The video preview: the small frame once a second, the Video Window at 1:1, colours as
// libswscale converts them, and packets whose sizes do not hold a picture left alone.
#include "app/tests/WindowTestSupport.h"

#include "app/gui/window/CImageFrame.h"
#include "engine/control/CNodeFactory.h"
#include "sources/CTestAVSource.h"
#include "testsupport/FakeClock.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace wintest;

namespace {
// 75 % colour bars in BT.601 limited range: white, yellow, cyan, green, magenta, red, blue, black.
struct Yuv {
    // Samples are in limited range, so luma runs from 16 (black) and chroma is centred on 128; a
    // grey bar such as white therefore has u = v = 128.
    uint8_t y, u, v;
};
const Yuv kBars[] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                     {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
// Eight bars of 16 span 128 pixels, the width the colour test uses to get every bar once. The
// width must stay even, so that a bar edge falls between two chroma samples.
constexpr int kBarWidth = 16;

// Builds one tightly packed planar 4:2:0 picture: the Y plane, then U, then V, with no padding
// between rows. Width and height must be even, because each chroma plane is taken as a quarter of
// the luma: 352 x 288 gives 101376 + 2 * 25344 = 152064 bytes.
std::vector<uint8_t> ColourBars(int width, int height) {
    std::vector<uint8_t> yuv(static_cast<size_t>(width) * height * 3 / 2);
    uint8_t* u = yuv.data() + width * height;
    uint8_t* v = u + (width / 2) * (height / 2);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Pictures wider than 128 start the bars again: column 130 gives 130 / 16 = 8, and 8 %
            // 8 = 0 is white.
            const Yuv& bar = kBars[(c / kBarWidth) % 8];
            yuv[static_cast<size_t>(r) * width + c] = bar.y;
            // One chroma pair serves a 2 x 2 block and is written from its top left pixel. The
            // block lies inside one bar, so no averaging is needed.
            if (r % 2 == 0 && c % 2 == 0) {
                u[(r / 2) * (width / 2) + c / 2] = bar.u;
                v[(r / 2) * (width / 2) + c / 2] = bar.v;
            }
        }
    return yuv;
}

// The same picture converted by libswscale to packed RGB24, independently of the window.
std::vector<uint8_t> SwscaleRgb(const std::vector<uint8_t>& yuv, int width, int height) {
    // Source and target have the same size, so nothing is scaled except the chroma, which is
    // brought up to full resolution.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    const uint8_t* planes[3] = {yuv.data(), yuv.data() + width * height,
                                yuv.data() + width * height + (width / 2) * (height / 2)};
    // These strides must match the unpadded rows that ColourBars writes.
    const int strides[3] = {width, width / 2, width / 2};
    uint8_t* out[1] = {rgb.data()};
    const int outStrides[1] = {width * 3};
    sws_scale(sws, planes, strides, 0, height, out, outStrides);
    sws_freeContext(sws);
    return rgb;
}

// The tolerance is inclusive and applies to each channel on its own, so an error in one channel is
// not averaged away by the other two.
bool Near(QRgb got, const uint8_t* want, int tolerance) {
    return std::abs(qRed(got) - want[0]) <= tolerance && std::abs(qGreen(got) - want[1]) <= tolerance &&
           std::abs(qBlue(got) - want[2]) <= tolerance;
}

std::string Describe(QRgb got, const uint8_t* want) {
    char text[96];
    std::snprintf(text, sizeof text, "got %d,%d,%d want %d,%d,%d", qRed(got), qGreen(got), qBlue(got), want[0], want[1],
                  want[2]);
    return text;
}
}  // namespace

TEST(Preview, NewSizesResizeTheVideoWindow) {
    WindowHome home("");
    OpenWindow window(home);
    CVideoWindow* video = window.dialog->VideoWindow();
    EXPECT_EQ(video->windowTitle(), QStringLiteral("Video Window"));
    EXPECT_FALSE(video->isVisible());
    window.Post(VideoMonitor(ColourBars(352, 288), 352, 288));
    window.Post(VideoMonitor(ColourBars(352, 288), 352, 288));
    window.Post(VideoMonitor(ColourBars(176, 144), 176, 144));
    window.Settle();
    // Three frames give two resizes: the second frame repeats 352 x 288 and must not count. The
    // window has not been opened here, so its size follows the picture while it is hidden.
    EXPECT_EQ(video->ResizeCount(), 2);
    EXPECT_EQ(video->size(), QSize(176, 144));
}

TEST(Preview, ColourBarsMatchLibswscale) {
    WindowHome home("");
    OpenWindow window(home);
    ClickButton(window.dialog.get(), 1095);
    CVideoWindow* video = window.dialog->VideoWindow();
    // The window has to be up before the frame is posted, since the test posts a single frame and
    // then waits for exactly that one.
    ASSERT_TRUE(PumpUntil([&] { return video->IsShown(); }));
    const int w = 128, h = 96;
    std::vector<uint8_t> yuv = ColourBars(w, h);
    window.Post(VideoMonitor(yuv, w, h));
    ASSERT_TRUE(PumpUntil([&] { return video->FrameCount() == 1 && video->size() == QSize(w, h); }));
    PumpFor(20);
    QImage shown = Grab(video);
    ASSERT_EQ(shown.size(), QSize(w, h));
    std::vector<uint8_t> want = SwscaleRgb(yuv, w, h);
    for (int bar = 0; bar < 8; ++bar)
        for (int y : {2, h / 2, h - 3}) {
            // Samples the middle of the bar, bar 3 at x = 3 * 16 + 8 = 56, eight pixels from the
            // next colour, so interpolated chroma at the edges cannot disturb the comparison.
            int x = bar * kBarWidth + kBarWidth / 2;
            const uint8_t* px = &want[(static_cast<size_t>(y) * w + x) * 3];
            EXPECT_TRUE(Near(shown.pixel(x, y), px, 2)) << "bar " << bar << ": " << Describe(shown.pixel(x, y), px);
        }

    // The small preview is the same picture stretched smoothly to its frame.
    auto* small = window.Control<CImageFrame>(1021);
    ASSERT_TRUE(PumpUntil([&] { return small->ShownCount() == 1; }));
    QImage stretched = Grab(small);
    for (int bar = 0; bar < 8; ++bar) {
        // Maps the bar's centre into the stretched picture: in a frame 160 wide, x = 56 would
        // become 56 * 160 / 128 = 70. Smooth stretching blends neighbours, hence the wider
        // tolerance of 6 below.
        int x = (bar * kBarWidth + kBarWidth / 2) * stretched.width() / w;
        const uint8_t* px = &want[(static_cast<size_t>(h / 2) * w + bar * kBarWidth + kBarWidth / 2) * 3];
        EXPECT_TRUE(Near(stretched.pixel(x, stretched.height() / 2), px, 6)) << "bar " << bar;
    }
    SaveShot(video, "video-window-bars");
}

TEST(Preview, HiddenWindowConvertsOnlyOnceASecond) {
    // Declared before the window, so the fake time is in place when the window is built and
    // outlives it.
    FakeClock clock;
    WindowHome home("");
    OpenWindow window(home);
    auto* small = window.Control<CImageFrame>(1021);
    std::vector<uint8_t> yuv = ColourBars(64, 32);
    struct Step {
        int64_t advanceMicros;  // before the frame
        int converted;          // frames converted after it
    };
    // The first frame is converted at once. The next conversion waits for a full second since the
    // last: 40000 + 900000 = 940000 µs is too early, another 200000 makes 1140000 and converts.
    // The count then starts again, so a frame with no advance is skipped and one 1000001 µs later
    // is converted.
    const Step steps[] = {{0, 1}, {0, 1}, {40000, 1}, {900000, 1}, {200000, 2}, {0, 2}, {1000001, 3}};
    for (const Step& s : steps) {
        clock.Advance(s.advanceMicros);
        window.Post(VideoMonitor(yuv, 64, 32));
        // Settling after each post keeps the frames apart, so the count belongs to this step
        // alone.
        window.Settle();
        EXPECT_EQ(window.dialog->ConvertedFrames(), s.converted);
    }
    // A wall clock set back by more than 0.1 s makes the small preview due at once.
    clock.SetWall(clock.WallMicros() - 200000);
    window.Post(VideoMonitor(yuv, 64, 32));
    window.Settle();
    EXPECT_EQ(window.dialog->ConvertedFrames(), 4);
    EXPECT_EQ(small->ShownCount(), 4);
}

TEST(Preview, PacketsWithoutTheirPictureAreNotPreviewed) {
    WindowHome home("");
    OpenWindow window(home);
    ClickButton(window.dialog.get(), 1095);
    struct Case {
        int width, height, size;
    };
    // Some cases fail on the side and some on the size. 8193 x 2 needs 16386 + 2 * 4097 = 24580
    // bytes, so 30000 would hold it and the side itself is what is refused. 16 x 16 needs 384
    // bytes and gets 383. For 15 x 15 the chroma sides round up to 8, so 225 + 2 * 64 = 353 are
    // needed and 352 are given.
    const Case cases[] = {
        {0, 16, 64},      {16, 0, 64},      {-16, 16, 1024},       {16, -16, 1024},
        {8193, 2, 30000}, {2, 8193, 30000}, {16, 16, 16 * 24 - 1}, {15, 15, 15 * 15 + 2 * 64 - 1},
        {16, 16, 0},
    };
    for (const Case& c : cases) {
        // The buffer holds only what the size says (plus the usual padding), whatever the
        // claimed picture.
        std::vector<uint8_t> bytes(static_cast<size_t>(c.size), 0x80);
        auto* packet = new CMediaPacket(bytes.empty() ? nullptr : bytes.data(), 0.0, MEDIA_FORMAT_YUV420P, 0.04, 1,
                                        c.width, c.height, c.size);
        window.Post(CMessage(MSG_MONITOR, packet, true, ROUTE_LOCAL));
    }
    window.Settle();
    EXPECT_EQ(window.dialog->ConvertedFrames(), 0);
    EXPECT_EQ(window.dialog->VideoWindow()->ResizeCount(), 0);
    // Odd sizes with their whole payload are shown.
    window.Post(VideoMonitor(std::vector<uint8_t>(15 * 15 + 2 * 64, 0x80), 15, 15));
    window.Settle();
    // The same window converts a good packet, which shows that the zero above came from refusing
    // the others and not from an idle preview.
    EXPECT_EQ(window.dialog->ConvertedFrames(), 1);
}

namespace {
std::unique_ptr<CGraphNode> CreateLargeTestSource(const CNodeFactory::KeyValues&) {
    auto node = std::make_unique<CTestAVSource>();
    node->Configure(720, 576, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    return node;
}
}  // namespace

// A 720 x 576 source at 25 pictures a second with the Video Window open keeps up: no queue
// overflows. The worker's time per frame is printed, not judged.
TEST(Preview, LargeSourceWithTheVideoWindowOpenKeepsUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "keeping up at 25 pictures a second is a question for the plain build";
#endif
    // The name must be registered before the window is opened, because the graph script below adds
    // the selected source, "test720", by that name.
    CNodeFactory::RegisterSource("test720", &CreateLargeTestSource);
    WindowHome home("begingraph\naddselectedsource\nlink 0 1\nstart\n", "test720");
    OpenWindow window(home);
    ClickButton(window.dialog.get(), 1095);
    // Fifty frames are two seconds of video at 25 a second; the 30 seconds are just the limit for
    // a slow machine. It also keeps the divisor of the printed average above zero.
    ASSERT_TRUE(PumpUntil([&] { return window.dialog->PreviewFrames() >= 50; }, 30000));
    window.Settle();
    EXPECT_FALSE(window.InfoHas(QStringLiteral("message queue full")));
    EXPECT_EQ(window.dialog->VideoWindow()->size(), QSize(720, 576));
    SaveShot(window.dialog->VideoWindow(), "video-window-720x576");
    SaveShot(window.dialog.get(), "main-window-running");
    std::printf("preview worker CPU time: %.0f us per 720x576 frame over %d frames\n",
                static_cast<double>(window.dialog->PreviewWorkerMicros()) / window.dialog->PreviewFrames(),
                window.dialog->PreviewFrames());
}
