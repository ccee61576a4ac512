/*
 * Checks the video resizer by handing it computed pictures and comparing the output with
 * brightness values worked out from the same formulas. The tests call the node's message handler
 * directly and read the captured frames straight afterwards, without waiting. They cover scaling,
 * cropping, refused settings, changing input sizes and the lines printed when frames are dropped.
 * Only those printed lines have to be waited for.
 */
#include "encoding/processing/CAVCVideoResizer.h"
#include "encoding/tests/ProcessingCaptureNode.h"
#include "encoding/RegisterEncodingNodes.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"
#include "testsupport/PrintCapture.h"

#include "testsupport/ManualClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// A 4:2:0 frame whose luma is a smooth function of the position; chroma constant.
std::vector<uint8_t> Frame(int w, int h, int (*luma)(int x, int y, int w, int h)) {
    // One luma byte per pixel plus two quarter-size chroma planes: 352x288 takes 101376 + 50688 =
    // 152064 bytes.
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(luma(x, y, w, h));
    // Even offsets get 160 and odd ones 90, so neighbouring chroma samples average 125 when a
    // picture is halved.
    for (size_t i = static_cast<size_t>(w) * h; i < f.size(); ++i) f[i] = (i % 2) ? 90 : 160;
    return f;
}

// Runs from 20 at the top left to 20 + 99 + 99 = 218 at the bottom right, so it never leaves the
// range of a byte. Being relative to the size, it gives the same picture at any resolution.
int Ramp(int x, int y, int w, int h) { return 20 + 100 * x / w + 100 * y / h; }

// Marker bands of 28 rows at top (250) and bottom (5) of 288 rows, a vertical ramp between.
int Marked(int, int y, int, int) {
    // 28 rows are what a 10 percent crop takes from 288 rows: 28.8, cut to whole rows.
    if (y < 28) return 250;
    if (y >= 260) return 5;
    return 20 + (y - 28);  // 20..251 over the 232 middle rows
}

// Links the two nodes in both directions. The capture node is declared first, so it is destroyed
// last and outlives the node that sends to it.
struct ResizerFixture {
    ResizerFixture() {
        node.AddOutput(&capture);
        capture.AddInput(&node);
    }
    ProcessingCaptureNode capture;
    CAVCVideoResizer node;
};

// Uses the width as the row length, so it relies on an output without padding between rows.
double LumaAt(const CMediaPacket* p, int x, int y) { return p->data[static_cast<size_t>(y) * p->width + x]; }

// Mean absolute difference between the output and the expected luma, leaving out a border
// where the scaler's filter taps reach the edge.
double MeanError(const CMediaPacket* p, double (*expected)(double x, double y)) {
    double sum = 0;
    int n = 0;
    // For a 176x144 picture this averages over 170 * 138 = 23460 pixels.
    for (int y = 3; y < p->height - 3; ++y)
        for (int x = 3; x < p->width - 3; ++x) {
            sum += std::fabs(LumaAt(p, x, y) - expected(x, y));
            ++n;
        }
    return sum / n;
}

double HalfRamp(double x, double y) {
    // output pixel x covers input 2x .. 2x+1 of the 352x288 ramp
    const double ix = 2 * x + 0.5, iy = 2 * y + 0.5;
    // Pixel (88, 72) stands for the input around (176.5, 144.5), which gives 20 + 50.1 + 50.2 =
    // 120.3. Ramp rounds both of its terms down, losing about half a step each, and the caller's
    // limit of 1.5 has to leave room for that.
    return 20 + 100 * ix / 352 + 100 * iy / 288;
}
}  // namespace

TEST(CAVCVideoResizer, HalvesA352x288Frame) {
    ResizerFixture f;
    EXPECT_STREQ(f.node.GetName(), "AVCodec Video Resizer");
    f.node.OnMessage(ProcessingText("init 176 144"));
    f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 12.5, MEDIA_FORMAT_YUV420P, 352, 288));
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 1u);
    const CMediaPacket* p = items[0].packet;
    EXPECT_EQ(items[0].type, MSG_MEDIA);
    // 176 * 144 * 3 / 2: luma and both chroma planes, with no padding.
    EXPECT_EQ(p->size, 38016);
    EXPECT_EQ(p->width, 176);
    EXPECT_EQ(p->height, 144);
    EXPECT_EQ(p->format, MEDIA_FORMAT_YUV420P);
    EXPECT_DOUBLE_EQ(p->timestamp, 12.5);
    EXPECT_DOUBLE_EQ(p->duration, 0.04);
    EXPECT_EQ(p->count, 1);
    EXPECT_LT(MeanError(p, HalfRamp), 1.5);
    // Chroma planes keep their values.
    EXPECT_NEAR(p->data[176 * 144 + 10 * 88 + 10], 160, 40);
}

TEST(CAVCVideoResizer, CropRemovesTheMarkerRows) {
    ResizerFixture f;
    // The first two crop numbers are percentages taken from the top and bottom, the last two
    // belong to the sides.
    f.node.OnMessage(ProcessingText("init 176 144 10 10 0 0"));
    f.node.OnMessage(ProcessingMedia(Frame(352, 288, Marked), 1.0, MEDIA_FORMAT_YUV420P, 352, 288));
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 1u);
    const CMediaPacket* p = items[0].packet;
    // The 232 middle rows fill the 144 output rows: no marker value anywhere, and the ramp maps
    // output row r to input row 28 + (r + 0.5) * 232 / 144 - 0.5.
    for (int y = 0; y < 144; ++y) {
        // Middle row k holds 20 + k, and output row y lies at k = (y + 0.5) * 232 / 144 - 0.5. Row
        // 0 thus expects 20.3 and row 143 expects 250.7. The two outermost rows at each end get a
        // wider margin, as the filter reaches past the picture there.
        const double expected = 20 + (y + 0.5) * 232.0 / 144.0 - 0.5;
        EXPECT_NEAR(LumaAt(p, 88, y), expected, y < 2 || y > 141 ? 4.0 : 1.5) << "row " << y;
    }
}

TEST(CAVCVideoResizer, ThreeNumbersScaleWithoutCropping) {
    ResizerFixture f;
    f.node.OnMessage(ProcessingText("init 176 144 10"));
    f.node.OnMessage(ProcessingMedia(Frame(352, 288, Marked), 1.0, MEDIA_FORMAT_YUV420P, 352, 288));
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 1u);
    // Output row 2 comes from about input row 4, inside the top marker. Had the lone 10 been taken
    // as a crop, the ramp's dark start would show here instead of 250.
    EXPECT_NEAR(LumaAt(items[0].packet, 88, 2), 250, 3);  // top marker kept
    EXPECT_NEAR(LumaAt(items[0].packet, 88, 141), 5, 3);  // bottom marker kept
}

TEST(CAVCVideoResizer, OtherFormatsAndShortFramesAreDropped) {
    ResizerFixture f;
    // Before any "init" the output size is 0 x 0.
    f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 0.5, MEDIA_FORMAT_YUV420P, 352, 288));
    f.node.OnMessage(ProcessingText("init 176 144"));
    // Big enough for an RGB24 picture of this size, so the format alone is the reason for the
    // drop.
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(352 * 288 * 3), 1.0, MEDIA_FORMAT_RGB24, 352, 288));
    const auto full = Frame(352, 288, Ramp);
    // States one byte less than the picture needs, 152063 of 152064; the next frame has the same
    // content at full size and passes.
    f.node.OnMessage(ProcessingMedia(full, 2.0, MEDIA_FORMAT_YUV420P, 352, 288, static_cast<int>(full.size()) - 1));
    f.node.OnMessage(ProcessingMedia(full, 3.0, MEDIA_FORMAT_YUV420P, 352, 288));
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 1u);
    // The stamp identifies the survivor: 0.5, 1.0 and 2.0 were the dropped frames.
    EXPECT_DOUBLE_EQ(items[0].packet->timestamp, 3.0);
}

TEST(CAVCVideoResizer, SettingsWithoutAPictureDropFramesUntilTheyChange) {
    // Odd, zero and oversized dimensions, then crops: one above 100 percent, pairs adding up to
    // 110 and to exactly 100, a negative one, and 4294967296, which would turn into a harmless 0
    // if cut to 32 bits.
    const char* refused[] = {
        "init 175 144",           "init 176 145",           "init 0 144",
        "init 4098 144",          "init 176 144 101 0 0 0", "init 176 144 60 50 0 0",
        "init 176 144 0 0 50 50", "init 176 144 -5 0 0 0",  "init 176 144 0 0 0 4294967296",
    };
    for (const char* line : refused) {
        // A new node for each line, so there are no earlier settings that could let the frames
        // through.
        ResizerFixture f;
        f.node.OnMessage(ProcessingText(line));
        f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 1.0, MEDIA_FORMAT_YUV420P, 352, 288));
        f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 2.0, MEDIA_FORMAT_YUV420P, 352, 288));
        EXPECT_TRUE(f.capture.Items().empty()) << line;
        // The node must recover with the next good line; exactly one frame then shows that the two
        // before it were dropped and not held back.
        f.node.OnMessage(ProcessingText("init 176 144"));
        f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 3.0, MEDIA_FORMAT_YUV420P, 352, 288));
        ASSERT_EQ(f.capture.Items().size(), 1u) << line;
    }
}

// A refused "init" keeps the size and crops in use: frames go on being resized to them.
TEST(CAVCVideoResizer, RefusedInitKeepsTheSettingsInUse) {
    const char* refused[] = {"init 9999 9999", "init 1 1",          "init 0 0",         "init -176 144",
                             "init 175 144",   "init 2147483648 2", "init 176 144 0 0 0 101"};
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        ResizerFixture f;
        // Smaller than any size in the list, so a frame resized by a refused line would be
        // noticed.
        f.node.OnMessage(ProcessingText("init 88 72"));
        f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 1.0, MEDIA_FORMAT_YUV420P, 352, 288));
        EXPECT_EQ(f.node.OnMessage(ProcessingText(line)), -1);
        f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 2.0, MEDIA_FORMAT_YUV420P, 352, 288));
        auto items = f.capture.Items();
        // Both frames must arrive, the one before the refused line and the one after it, and at
        // the same size.
        ASSERT_EQ(items.size(), 2u);
        for (const auto& item : items) {
            EXPECT_EQ(item.packet->width, 88);
            EXPECT_EQ(item.packet->height, 72);
            EXPECT_EQ(item.packet->size, 88 * 72 * 3 / 2);
        }
    }
}

TEST(CAVCVideoResizer, LinesThatAreNotInitChangeNothing) {
    ResizerFixture f;
    f.node.OnMessage(ProcessingText("init 176 144"));
    // A missing height, no numbers at all, words in place of numbers, and two commands that merely
    // resemble "init".
    for (const char* line : {"init 320", "init", "init x y", "initx 320 240", "resize 320 240"})
        f.node.OnMessage(ProcessingText(line));
    // A text message without any text must be survived and leave the size alone as well.
    f.node.OnMessage(CMessage(MSG_TEXT, nullptr, true, ROUTE_LOCAL));
    f.node.OnMessage(ProcessingMedia(Frame(352, 288, Ramp), 1.0, MEDIA_FORMAT_YUV420P, 352, 288));
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].packet->width, 176);
}

TEST(CAVCVideoResizer, AlternatingInputSizesKeepTheOutputSize) {
    ResizerFixture f;
    f.node.OnMessage(ProcessingText("init 176 144"));
    // Shrinks, copies at equal size, goes back, grows, then repeats. Whatever the node set up for
    // one input size must not be used for the next.
    const int sizes[][2] = {{352, 288}, {176, 144}, {352, 288}, {704, 576}, {704, 576}};
    for (const auto& s : sizes)
        f.node.OnMessage(ProcessingMedia(Frame(s[0], s[1], Ramp), 1.0, MEDIA_FORMAT_YUV420P, s[0], s[1]));
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 5u);
    for (const auto& item : items) {
        EXPECT_EQ(item.packet->width, 176);
        EXPECT_EQ(item.packet->size, 38016);
        // The ramp spans the picture whatever its size.
        EXPECT_NEAR(LumaAt(item.packet, 88, 72), 20 + 50 + 50, 3);
    }
}

TEST(CAVCVideoResizer, RegisteredUnderBothWords) {
    // The words are unknown to the factory until this has run, so it comes before the first
    // Create.
    RegisterEncodingNodes();
    for (const char* word : {"resizer", "videoresizer"}) {
        auto node = CNodeFactory::Create(word);
        ASSERT_NE(node, nullptr) << word;
        EXPECT_STREQ(node->GetName(), "AVCodec Video Resizer");
    }
}

// A lasting drop is said again once a minute of the process clock, with the count.
TEST(CAVCVideoResizer, KeepsSayingALastingDropOnceAMinute) {
    ManualClock clock;
    PrintCapture printed;
    ResizerFixture f;
    // The id shows up in brackets in the expected lines.
    f.node.id = 3;
    f.node.OnMessage(ProcessingText("init 176 144"));
    // 50050 bytes are more than a 175x143 picture needs, so the odd size is the reason given and
    // not a short buffer.
    std::vector<uint8_t> bytes(175 * 143 * 2, 100);
    // The first frame prints a line at once and the other three are only counted. After the clock
    // moves on, the fifth is counted too, which makes the "4 more".
    for (int k = 0; k < 4; ++k) f.node.OnMessage(ProcessingMedia(bytes, 1.0, MEDIA_FORMAT_YUV420P, 175, 143));
    clock.Advance(CGraphNode::kDropNoticeMicros);
    f.node.OnMessage(ProcessingMedia(bytes, 1.0, MEDIA_FORMAT_YUV420P, 175, 143));
    const std::vector<std::string> expected = {
        "AVCodec Video Resizer [3]: video format 0x1001 175x143 dropped: input 175x143 is not resized (even sizes "
        "of 2 to 16384 only)\n",
        "AVCodec Video Resizer [3]: 4 more dropped since the last line, the last video format 0x1001 175x143: input "
        "175x143 is not resized (even sizes of 2 to 16384 only)\n",
    };
    EXPECT_TRUE(::WaitFor([&] { return printed.Lines().size() >= expected.size(); }, 30000));
    EXPECT_EQ(printed.Lines(), expected);
}

TEST(CAVCVideoResizer, SaysWhyItDropsOncePerReason) {
    PrintCapture printed;
    ResizerFixture f;
    auto media = [&](int w, int h, int size = -1) {
        // Rounds the chroma planes down for odd sizes: 175x143 gives 25025 + 2 * 87 * 71 = 37379
        // bytes.
        std::vector<uint8_t> bytes(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2), 100);
        f.node.OnMessage(ProcessingMedia(bytes, 1.0, MEDIA_FORMAT_YUV420P, w, h, size));
    };
    media(352, 288);
    // Same reason as the frame before, so no second line is printed.
    media(352, 288);
    f.node.OnMessage(ProcessingText("init 176 144"));
    media(175, 143);
    media(175, 143);
    // A new reason is reported at once, though no picture has passed since the last line.
    media(352, 288, 1000);
    media(352, 288);  // passes
    media(175, 143);  // said again after a picture passed
    // Neither crop exceeds 100 by itself, so the line takes effect, unlike a refused one that
    // would leave the old settings working. Together they take 110 percent, and the next frame is
    // dropped.
    f.node.OnMessage(ProcessingText("init 176 144 60 50 0 0"));
    media(352, 288);
    const std::vector<std::string> expected = {
        "AVCodec Video Resizer [0]: video format 0x1001 352x288 dropped: no output size yet (\"init\" first)\n",
        "AVCodec Video Resizer [0]: video format 0x1001 175x143 dropped: input 175x143 is not resized (even sizes "
        "of 2 to 16384 only)\n",
        "AVCodec Video Resizer [0]: video format 0x1001 352x288 dropped: a 352x288 picture holds 1000 of its 152064 "
        "bytes\n",
        "AVCodec Video Resizer [0]: video format 0x1001 175x143 dropped: input 175x143 is not resized (even sizes "
        "of 2 to 16384 only)\n",
        "AVCodec Video Resizer [0]: video format 0x1001 352x288 dropped: the crops leave nothing of the 352x288 "
        "input\n",
    };
    EXPECT_TRUE(::WaitFor([&] { return printed.Lines().size() >= expected.size(); }));
    // The wait ends at five lines or more; comparing the whole list also catches a line too many.
    EXPECT_EQ(printed.Lines(), expected);
    // Only the one full-size frame sent under valid settings came through.
    EXPECT_EQ(f.capture.Items().size(), 1u);
}
