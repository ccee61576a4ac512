/*
 * Sends hand-timed frames through a CFrameRateConverter and checks which frame leaves for each
 * slot of an evenly spaced time grid. The first frame starts the grid; later ones are dropped when
 * early for the next slot, or repeated when they reach past several. Captured items are read
 * straight after OnMessage without waiting, so the tests depend on sends finishing inside that
 * call. Unless a test sets another rate, the grid step is 0.1 s.
 */
#include "encoding/processing/CFrameRateConverter.h"
#include "encoding/tests/ProcessingCaptureNode.h"
#include "encoding/RegisterEncodingNodes.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {
// The link is made on both sides, output and input. The capture is declared first so that it
// outlives the node that points to it.
struct ConverterFixture {
    ConverterFixture() {
        node.AddOutput(&capture);
        capture.AddInput(&node);
    }
    ProcessingCaptureNode capture;
    CFrameRateConverter node;
};

// Feeds frames whose first payload byte is their index; returns (index, time) of every send.
std::vector<std::pair<int, double>> Feed(ConverterFixture& f, const std::vector<double>& times) {
    // The index is stored in one byte, so a table can tell at most 256 frames apart.
    for (size_t i = 0; i < times.size(); ++i)
        f.node.OnMessage(
            ProcessingMedia(std::vector<uint8_t>(16, static_cast<uint8_t>(i)), times[i], MEDIA_FORMAT_YUV420P, 4, 2));
    std::vector<std::pair<int, double>> out;
    for (const auto& item : f.capture.Items()) out.emplace_back(item.packet->data[0], item.packet->timestamp);
    return out;
}

void ExpectSends(const std::vector<std::pair<int, double>>& got, const std::vector<std::pair<int, double>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "send " << i;
        EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << "send " << i;
    }
}
}  // namespace

TEST(CFrameRateConverter, TimeTables) {
    struct Case {
        const char* what;
        std::vector<double> in;
        std::vector<std::pair<int, double>> out;  // frame index, time sent
    };
    // In the first table slot 0.10 goes to frame 3 (0.12), as frame 2 (0.08) is early. In the
    // second, frame 1 at 0.25 fills both 0.10 and 0.20. In the third, 0.19 is more than 5 ms ahead
    // of slot 0.20 and is dropped, while 0.196 is within it and leaves stamped 0.20. At 20.0 the
    // next slot was 10.2, and the grid restarts there instead of filling the gap with repeats.
    const Case cases[] = {
        {"frames every 40 ms",
         {0.00, 0.04, 0.08, 0.12, 0.16, 0.20, 0.24, 0.28, 0.32},
         {{0, 0.00}, {3, 0.10}, {5, 0.20}, {8, 0.30}}},
        {"frames every 250 ms are repeated",
         {0.00, 0.25, 0.50, 0.75},
         {{0, 0.00}, {1, 0.10}, {1, 0.20}, {2, 0.30}, {2, 0.40}, {2, 0.50}, {3, 0.60}, {3, 0.70}}},
        {"5 ms tolerance", {0.00, 0.10, 0.19, 0.196}, {{0, 0.00}, {1, 0.10}, {3, 0.20}}},
        {"jump restarts the grid", {10.0, 10.1, 20.0, 20.05, 20.1}, {{0, 10.0}, {1, 10.1}, {2, 20.0}, {4, 20.1}}},
        {"jump backwards", {10.0, 5.0, 5.1}, {{0, 10.0}, {1, 5.0}, {2, 5.1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new fixture, since both the grid position and the captured items carry
        // over between frames.
        ConverterFixture f;
        ExpectSends(Feed(f, c.in), c.out);
    }
}

TEST(CFrameRateConverter, NewGridFramePassesAsItIsAndSlotFramesAreCopies) {
    ConverterFixture f;
    CMessage first = ProcessingMedia(std::vector<uint8_t>(16, 1), 0.0, MEDIA_FORMAT_RGB24, 4, 2);
    CMessage second = ProcessingMedia(std::vector<uint8_t>(16, 2), 0.12, MEDIA_FORMAT_RGB24_ALT, 4, 2);
    f.node.OnMessage(first);
    f.node.OnMessage(second);
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 2u);
    // The frame that starts a grid already has the right time, so the very same packet is passed
    // on. The second has to leave as 0.10 instead of 0.12, which calls for a packet of its own.
    EXPECT_EQ(items[0].packet, first.data);
    EXPECT_NE(items[1].packet, second.data);
    // The arriving packet, which other receivers may share, keeps its own time.
    EXPECT_DOUBLE_EQ(static_cast<const CMediaPacket*>(second.data)->timestamp, 0.12);
    EXPECT_DOUBLE_EQ(items[1].packet->timestamp, 0.10);
    EXPECT_EQ(items[1].packet->format, MEDIA_FORMAT_RGB24_ALT);
    EXPECT_EQ(items[1].packet->width, 4);
    EXPECT_EQ(items[1].packet->size, 16);
    // The last of the 16 bytes shows that the payload was copied to its end.
    EXPECT_EQ(items[1].packet->data[15], 2);
    EXPECT_EQ(items[1].type, MSG_MEDIA);
}

// Neither packet may start a grid: a first frame is normally sent at once, so an empty capture
// shows that the format is checked before that.
TEST(CFrameRateConverter, OtherFormatsAreIgnored) {
    ConverterFixture f;
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(16), 0.0, MEDIA_FORMAT_PCM_MONO_8000));
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(16), 0.0, MEDIA_FORMAT_H264));
    EXPECT_TRUE(f.capture.Items().empty());
}

TEST(CFrameRateConverter, RateCommands) {
    CFrameRateConverter node;
    EXPECT_STREQ(node.GetName(), "Framerate Converter");
    EXPECT_EQ(node.OnMessage(ProcessingText("init 25")), 0);
    // The interval is the inverse of the rate: 1 / 25 = 0.04 s.
    EXPECT_DOUBLE_EQ(node.Interval(), 0.04);
    EXPECT_EQ(node.OnMessage(ProcessingText("init 0.005")), -1);
    EXPECT_EQ(node.OnMessage(ProcessingText("init 5001")), -1);
    // NaN compares false with both limits, so a check written as "below the minimum or above the
    // maximum" would let it through.
    EXPECT_EQ(node.OnMessage(ProcessingText("init nan")), -1);
    // Refused rates leave the interval of the last accepted one.
    EXPECT_DOUBLE_EQ(node.Interval(), 0.04);
    EXPECT_EQ(node.OnMessage(ProcessingText("init")), 0);
    EXPECT_DOUBLE_EQ(node.Interval(), 0.1);
    EXPECT_EQ(node.OnMessage(ProcessingText("init 5000")), 0);
    EXPECT_DOUBLE_EQ(node.Interval(), 1.0 / 5000);
    EXPECT_EQ(node.OnMessage(ProcessingText("init abc")), 0);  // no number: 10 per second
    EXPECT_DOUBLE_EQ(node.Interval(), 0.1);
    // An unknown word gives 1, which keeps it apart from the -1 of a known command with a bad
    // value.
    EXPECT_EQ(node.OnMessage(ProcessingText("rate 25")), 1);
    EXPECT_EQ(node.OnMessage(CMessage(MSG_TEXT, nullptr, true, ROUTE_LOCAL)), -1);

    EXPECT_EQ(node.OnMessage(CMessage(MSG_SET_FRAME_RATE, new double(20.0), true, ROUTE_LOCAL)), 0);
    EXPECT_DOUBLE_EQ(node.Interval(), 0.05);
    // The message form has to apply the same limits as the text form and also keep the old
    // interval on refusal.
    EXPECT_EQ(node.OnMessage(CMessage(MSG_SET_FRAME_RATE, new double(0.001), true, ROUTE_LOCAL)), -1);
    EXPECT_EQ(node.OnMessage(CMessage(MSG_SET_FRAME_RATE, nullptr, true, ROUTE_LOCAL)), -1);
    EXPECT_DOUBLE_EQ(node.Interval(), 0.05);
}

// The next slot is fixed when a frame is sent, so a new rate changes the step after it. Were the
// slot worked out again on the command, it would move from 0.1 to 0.2 and frame 2 would be sent.
TEST(CFrameRateConverter, NewRateAppliesFromTheSlotAfterTheNext) {
    ConverterFixture f;
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(16, 0), 0.0, MEDIA_FORMAT_YUV420P));  // next slot 0.1
    f.node.OnMessage(ProcessingText("init 5"));                                                 // 0.2 s from 0.1 on
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(16, 1), 0.1, MEDIA_FORMAT_YUV420P));  // fills 0.1
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(16, 2), 0.2, MEDIA_FORMAT_YUV420P));  // early for 0.3
    f.node.OnMessage(ProcessingMedia(std::vector<uint8_t>(16, 3), 0.3, MEDIA_FORMAT_YUV420P));  // fills 0.3
    auto items = f.capture.Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_NEAR(items[1].packet->timestamp, 0.1, 1e-9);
    // Payload 3 shows that frame 2 was dropped and not held for the 0.3 slot.
    EXPECT_EQ(items[2].packet->data[0], 3);
    EXPECT_NEAR(items[2].packet->timestamp, 0.3, 1e-9);
}

TEST(CFrameRateConverter, RegisteredUnderBothWords) {
    // The factory is asked for the words only after registration has been run.
    RegisterEncodingNodes();
    for (const char* word : {"frconv", "framerateconverter"}) {
        auto node = CNodeFactory::Create(word);
        ASSERT_NE(node, nullptr) << word;
        EXPECT_STREQ(node->GetName(), "Framerate Converter");
    }
}
