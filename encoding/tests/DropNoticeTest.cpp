// The encoder nodes say when they drop input they cannot take: once at the start with the node's
// name, id and both forms, then at most once a minute of the process clock with a count.
#include "encoding/nodes/CAudio0x21Encoder.h"
#include "encoding/nodes/CH264EncoderNode.h"
#include "encoding/nodes/CVideo0x12Encoder.h"
#include "encoding/nodes/CVideo0x13Encoder.h"
#include "encoding/nodes/CVideo0x15Encoder.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "testsupport/ManualClock.h"
#include "testsupport/PrintCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns its packet: the message releases it.
CMessage DropTestPacket(int format, int width, int height, int size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size), 128);
    return CMessage(MSG_MEDIA, new CMediaPacket(bytes.data(), 1.0, format, 0.04, 1, width, height, size), true,
                    ROUTE_LOCAL);
}

CMessage DropTestText(const char* text) { return CMessage(MSG_TEXT, const_cast<char*>(text), false, ROUTE_LOCAL); }

struct DropCase {
    const char* name;
    std::function<std::unique_ptr<CGraphNode>()> make;
    const char* init;
    int format, width, height, size;  // the input it cannot take
    const char* firstLine;
};

// Every line printed until the sentinel, which proves that nothing else is on its way.
std::vector<std::string> LinesUntilSentinel(PrintCapture& printed, int* sentinels) {
    const std::string sentinel = "sentinel " + std::to_string(++*sentinels);
    MainPrintf("%s\n", sentinel.c_str());
    EXPECT_TRUE(printed.WaitFor(sentinel, 30000));
    std::vector<std::string> lines;
    for (const std::string& l : printed.Lines())
        if (l.rfind("sentinel ", 0) != 0) lines.push_back(l);
    return lines;
}

TEST(DropNotice, EachEncoderSaysOnceThenOnceAMinuteWithACount) {
    const DropCase cases[] = {
        {"enc12 at another size", [] { return std::make_unique<CVideo0x12Encoder>(); }, "init 320 240 64 25 50",
         MEDIA_FORMAT_YUV420P, 176, 144, 38016,
         "Video 0x12 encoder [5]: video format 0x1001 176x144 dropped (YUV 4:2:0 320x240 expected)\n"},
        {"enc13 given RGB", [] { return std::make_unique<CVideo0x13Encoder>(); }, "init 176 144 64 25 50",
         MEDIA_FORMAT_RGB24, 176, 144, 76032,
         "Video 0x13 encoder [5]: video format 0x1002 176x144 dropped (YUV 4:2:0 176x144 expected)\n"},
        {"enc15 at another size", [] { return std::make_unique<CVideo0x15Encoder>(); }, "init 320 240 64 25 50",
         MEDIA_FORMAT_YUV420P, 176, 144, 38016,
         "Video 0x15 encoder [5]: video format 0x1001 176x144 dropped (YUV 4:2:0 320x240 expected)\n"},
        {"enc16 given a short picture", [] { return std::make_unique<CH264EncoderNode>(); }, "init",
         MEDIA_FORMAT_YUV420P, 176, 144, 1000,
         "0x16 encoder node [5]: video format 0x1001 176x144 dropped (YUV 4:2:0 176x144 expected)\n"},
        {"enc21 fed 8000 Hz", [] { return std::make_unique<CAudio0x21Encoder>(); }, "init 1 16000 0",
         MEDIA_FORMAT_PCM_MONO_8000, 0, 0, 1600,
         "Audio 0x21 encoder [5]: audio format 0x2010 (PCM 8000 Hz, 1 channels) dropped (PCM 16000 Hz, 1 channels "
         "expected)\n"},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        PrintCapture printed;
        int sentinels = 0;
        std::unique_ptr<CGraphNode> node = c.make();
        node->id = 5;
        ASSERT_EQ(node->OnMessage(DropTestText(c.init)), 0);
        auto drop = [&] {
            CMessage m = DropTestPacket(c.format, c.width, c.height, c.size);
            node->OnMessage(m);
        };
        for (int k = 0; k < 10; ++k) drop();
        EXPECT_EQ(LinesUntilSentinel(printed, &sentinels), std::vector<std::string>{c.firstLine});

        // 59.9 s on: still quiet; at the minute one line with the drops since the first.
        clock.Advance(CGraphNode::kDropNoticeMicros - 100000);
        drop();
        EXPECT_EQ(LinesUntilSentinel(printed, &sentinels).size(), 1u);
        clock.Advance(100000);
        drop();
        std::vector<std::string> lines = LinesUntilSentinel(printed, &sentinels);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].find(std::string(node->GetName()) + " [5]: 11 more dropped since the last line, the last "),
                  0u)
            << lines[1];
        // A new "init" with another form says so again at once.
        if (std::string(c.init) != "init") {
            ASSERT_EQ(node->OnMessage(DropTestText(
                          std::string(c.name).rfind("enc21", 0) == 0 ? "init 2 16000 0" : "init 352 288 64 25 50")),
                      0);
            drop();
            EXPECT_EQ(LinesUntilSentinel(printed, &sentinels).size(), 3u);
        }
        node->StopWorker();
    }
}

// Sound reaching a video encoder is not its input: the source's audio goes by without a line,
// and so does anything before the first "init".
TEST(DropNotice, SoundAndUninitialisedNodesStayQuiet) {
    ManualClock clock;
    PrintCapture printed;
    int sentinels = 0;
    CVideo0x12Encoder enc12;
    CH264EncoderNode enc16;
    CAudio0x21Encoder enc21;
    for (CGraphNode* n : std::vector<CGraphNode*>{&enc12, &enc16, &enc21}) {
        CMessage m = DropTestPacket(MEDIA_FORMAT_PCM_MONO_8000, 0, 0, 1600);
        n->OnMessage(m);
    }
    ASSERT_EQ(enc12.OnMessage(DropTestText("init 176 144 64 25 50")), 0);
    ASSERT_EQ(enc16.OnMessage(DropTestText("init")), 0);
    for (CGraphNode* n : std::vector<CGraphNode*>{&enc12, &enc16}) {
        CMessage m = DropTestPacket(MEDIA_FORMAT_PCM_STEREO_48000, 0, 0, 19200);
        n->OnMessage(m);
    }
    EXPECT_TRUE(LinesUntilSentinel(printed, &sentinels).empty());
}

}  // namespace
