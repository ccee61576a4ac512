/*
 * Checks the audio resampler by feeding it generated sine waves and examining the packets that
 * reach a capture node: their format, timing, sample count and the strength of each tone. Most
 * tests call the resampler's handlers directly on the test thread, so its count of built
 * converters can be read at once, while captured packets have to be waited for. The count shows
 * when a converter is kept and when a new input format, or a flush, brings a new one. The last
 * test goes through the node's own queue instead.
 */
#include "encoding/processing/CAVCAudioResampler.h"
#include "encoding/tests/EncoderTestTools.h"

#include "engine/core/MediaFormat.h"

#include <ostream>
#include <gtest/gtest.h>

using namespace enctest;

namespace {

// Feeds the resampler on the calling thread (its worker stays idle) and collects the output.
class ResamplerTest : public ::testing::Test {
protected:
    void SetUp() override { Link(resampler, capture); }

    int Text(const char* line) { return resampler.ParseCommand(line); }
    // Every packet claims 0.02 s and a count of 3 whatever its PCM length, so a test can recognise
    // these values in the output.
    void Feed(const std::vector<uint8_t>& pcm, int format, double timestamp) {
        auto* p = new CMediaPacket(pcm.data(), timestamp, format, 0.02, 3, 0, 0, static_cast<int>(pcm.size()));
        resampler.OnMessage(CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL));
    }
    // Feeds seconds of audio in packets of packetMs.
    void FeedTone(int rate, int channels, double seconds, int packetMs, double fl, double al, double fr, double ar) {
        int frames = static_cast<int>(rate * seconds);
        // Sample frames per packet: 48000 Hz at 20 ms gives 960, so one second makes 50 packets;
        // 8000 Hz at 40 ms gives 320, so one second makes 25.
        int per = rate * packetMs / 1000;
        for (int at = 0; at < frames; at += per) {
            int n = std::min(per, frames - at);
            // Passing the position lets the wave run on from packet to packet. A restart at each
            // packet would add jumps that show up as other frequencies.
            Feed(SinePcm(rate, channels, n, fl, al, fr, ar, at), AudioFormatFromRate(rate, channels),
                 static_cast<double>(at) / rate);
        }
    }
    std::vector<uint8_t> Joined(const std::vector<Captured>& items) {
        std::vector<uint8_t> all;
        for (const Captured& c : items) {
            std::vector<uint8_t> b = c.Bytes();
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

    // Declared before the resampler and so destroyed after it: the resampler never outlives the
    // node it sends to.
    CaptureNode capture;
    CAVCAudioResampler resampler;
};

TEST_F(ResamplerTest, StereoToMonoAveragesAndKeepsFrequencies) {
    ASSERT_EQ(Text("init 1 8000"), 0);
    FeedTone(48000, 2, 1.0, 20, 500.0, 10000.0, 1500.0, 6000.0);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 50; }));
    std::vector<Captured> items = capture.OfType(MSG_MEDIA);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].packet.format, MEDIA_FORMAT_PCM_MONO_8000);
        EXPECT_EQ(items[i].packet.size % 2, 0);
        // Each input packet holds 960 frames of 48000 Hz audio, so the output stamps must advance
        // by the same 0.02 s.
        EXPECT_DOUBLE_EQ(items[i].packet.timestamp, i * 0.02);
        EXPECT_DOUBLE_EQ(items[i].packet.duration, 0.02);
        EXPECT_EQ(items[i].packet.count, 3);
    }
    std::vector<uint8_t> pcm = Joined(items);
    std::vector<double> mono = Channel(pcm.data(), pcm.size(), 1, 0);
    // One second at 8000 Hz is 8000 samples; the margin leaves room for what the converter's
    // filter still holds, as nothing is flushed here.
    EXPECT_NEAR(static_cast<double>(mono.size()), 8000.0, 64.0);
    // Mixing to mono halves each side's tone: 500 Hz at 10000 on the left comes out at 5000, and
    // 1500 Hz at 6000 on the right at 3000. The 1000 Hz check below looks at a frequency that was
    // never fed.
    EXPECT_NEAR(Goertzel(mono, 1000, 7000, 500.0, 8000), 5000.0, 250.0);
    EXPECT_NEAR(Goertzel(mono, 1000, 7000, 1500.0, 8000), 3000.0, 150.0);
    EXPECT_LT(Goertzel(mono, 1000, 7000, 1000.0, 8000), 100.0);
    // One format, one converter: the one built by "init" was replaced once for 48000 stereo.
    EXPECT_EQ(resampler.ConvertersBuilt(), 2);
}

TEST_F(ResamplerTest, MonoToStereoDuplicatesTheChannel) {
    ASSERT_EQ(Text("init 2 44100"), 0);
    FeedTone(8000, 1, 1.0, 40, 1000.0, 8000.0, 0.0, 0.0);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 25; }));
    std::vector<Captured> items = capture.OfType(MSG_MEDIA);
    for (const Captured& c : items) {
        EXPECT_EQ(c.packet.format, MEDIA_FORMAT_PCM_STEREO_44100);
        // A stereo frame is two 16-bit samples, so a size that is no multiple of 4 would cut a
        // frame apart.
        EXPECT_EQ(c.packet.size % 4, 0);
    }
    std::vector<uint8_t> pcm = Joined(items);
    std::vector<double> left = Channel(pcm.data(), pcm.size(), 2, 0);
    std::vector<double> right = Channel(pcm.data(), pcm.size(), 2, 1);
    EXPECT_NEAR(static_cast<double>(left.size()), 44100.0, 300.0);
    // Compared exactly, not within a margin: both sides must carry the very same samples, each at
    // the full input level of 8000.
    EXPECT_EQ(left, right);
    EXPECT_NEAR(Goertzel(left, 4410, 39690, 1000.0, 44100), 8000.0, 400.0);
    EXPECT_LT(Goertzel(left, 4410, 39690, 3000.0, 44100), 100.0);
}

TEST_F(ResamplerTest, LongPacketGetsRoomForItsWholeOutput) {
    ASSERT_EQ(Text("init 2 48000"), 0);
    // Five seconds at once: far beyond one second of 48000 Hz stereo.
    Feed(SinePcm(8000, 1, 40000, 440.0, 5000.0), MEDIA_FORMAT_PCM_MONO_8000, 1.5);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 1; }));
    Captured c = capture.OfType(MSG_MEDIA)[0];
    // 40000 frames at 8000 Hz become 40000 * 48000 / 8000 = 240000 frames of 4 bytes, all in a
    // single packet.
    EXPECT_NEAR(c.packet.size / 4.0, 240000.0, 200.0);
    EXPECT_DOUBLE_EQ(c.packet.timestamp, 1.5);
}

// A refused "init" keeps the pair in use: the packets after it are converted as before, with
// the converter that was built (its filter state goes on), and none is dropped.
TEST_F(ResamplerTest, RefusedInitKeepsThePairInUse) {
    // Covers rates and channel counts that are not supported, zero and negative values, missing
    // numbers, and values no 32-bit int can hold: 2147483648 is one past its maximum.
    const char* refused[] = {"init 1 1000000", "init 3 16000", "init 1 0", "init 1", "init 0 0",
                             "init -1 -1",     "init 1 2147483648", "init 1 1e308", "init"};
    ASSERT_EQ(Text("init 2 44100"), 0);
    FeedTone(16000, 1, 0.1, 20, 440.0, 5000.0, 0.0, 0.0);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 5; }));
    for (const char* line : refused) EXPECT_EQ(Text(line), -1) << line;
    FeedTone(16000, 1, 0.1, 20, 440.0, 5000.0, 0.0, 0.0);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 10; }));
    for (const Captured& c : capture.OfType(MSG_MEDIA)) EXPECT_EQ(c.packet.format, MEDIA_FORMAT_PCM_STEREO_44100);
    // Still the converter from the accepted "init": a refused line neither builds one nor makes
    // the next packet build one.
    EXPECT_EQ(resampler.ConvertersBuilt(), 1);
}

TEST_F(ResamplerTest, ReusesTheConverterBuiltByInit) {
    ASSERT_EQ(Text("init 2 44100"), 0);
    EXPECT_EQ(resampler.ConvertersBuilt(), 1);
    // The converter made by "init" already takes 16000 Hz mono, so these packets need no other.
    FeedTone(16000, 1, 0.2, 20, 440.0, 5000.0, 0.0, 0.0);
    EXPECT_EQ(resampler.ConvertersBuilt(), 1);
    // Repeating the pair in use must not cost the converter and its filter state.
    ASSERT_EQ(Text("init 2 44100"), 0);
    EXPECT_EQ(resampler.ConvertersBuilt(), 1);
    // A different input rate forces the second converter, although the output pair is unchanged.
    FeedTone(8000, 1, 0.2, 20, 440.0, 5000.0, 0.0, 0.0);
    EXPECT_EQ(resampler.ConvertersBuilt(), 2);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 20; }));
}

struct LineCase {
    const char* line;
    int result;
};

// GoogleTest finds this by overload and prints the line and result of a failing case instead of
// the struct's raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << "\" -> " << c.result; }

// Holds nothing itself; each case makes its own nodes, so no earlier line can have left a
// converter behind.
class ResamplerLines : public ::testing::TestWithParam<LineCase> {};

// Lines that configure nothing usable: audio is dropped, and nothing labelled format 0 leaves.
TEST_P(ResamplerLines, DropAudioWithoutAConverter) {
    CaptureNode capture;
    CAVCAudioResampler resampler;
    Link(resampler, capture);
    // Called directly rather than by message, so that the return value can be checked against the
    // table.
    EXPECT_EQ(resampler.ParseCommand(GetParam().line), GetParam().result);
    std::vector<uint8_t> pcm = SinePcm(8000, 1, 800, 440.0, 5000.0);
    auto* p = new CMediaPacket(pcm.data(), 0.0, MEDIA_FORMAT_PCM_MONO_8000, 0.0, 1, 0, 0, 1600);
    resampler.OnMessage(CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL));
    // The same bytes labelled as video: these must not come through either.
    auto* video = new CMediaPacket(pcm.data(), 0.0, MEDIA_FORMAT_YUV420P, 0.0, 1, 0, 0, 1600);
    resampler.OnMessage(CMessage(MSG_MEDIA, video, true, ROUTE_LOCAL));
    // A good line afterwards: exactly its packet arrives, so nothing came before it.
    ASSERT_EQ(resampler.ParseCommand("init 1 16000"), 0);
    // Stamped 7.0, unlike the two packets before it at 0.0, so a leaked one could not be mistaken
    // for it.
    auto* good = new CMediaPacket(pcm.data(), 7.0, MEDIA_FORMAT_PCM_MONO_8000, 0.0, 1, 0, 0, 1600);
    resampler.OnMessage(CMessage(MSG_MEDIA, good, true, ROUTE_LOCAL));
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) >= 1; }));
    std::vector<Captured> items = capture.OfType(MSG_MEDIA);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].packet.format, MEDIA_FORMAT_PCM_MONO_16000);
    EXPECT_DOUBLE_EQ(items[0].packet.timestamp, 7.0);
}

// Besides missing numbers and other command words, the table holds a positive rate that is not
// supported (12345), 4294967295, which would turn into -1 if cut to 32 bits, and "nan inf", which
// C number parsing accepts as numbers.
INSTANTIATE_TEST_SUITE_P(Table, ResamplerLines,
                         ::testing::Values(LineCase{"init 1", -1}, LineCase{"init", -1}, LineCase{"init ", -1},
                                           LineCase{"initx 1 8000", -1}, LineCase{"bitrate 1 8000", -1},
                                           LineCase{"init 3 8000", -1}, LineCase{"init 1 12345", -1},
                                           LineCase{"init 0 8000", -1}, LineCase{"init 2 4294967295", -1},
                                           LineCase{"init -1 8000", -1}, LineCase{"init 1 -16000", -1},
                                           LineCase{"init 1 2147483648", -1}, LineCase{"init 1 1e308", -1},
                                           LineCase{"init nan inf", -1}));

// An orderly shutdown hands on what the converter's filter still holds: the output then holds
// the input's length at the new rate (to the sample), and the last packet follows the one
// before it in time. Audio after the flush starts a new converter.
struct FlushCase {
    int inRate, inChannels, outRate, outChannels;
};

TEST(Resampler, FlushHandsOnTheSamplesTheConverterHolds) {
    // The pairs cover going down by a whole factor (48000 to 16000) and by a fractional one (44100
    // to 8000, 22050 to 16000), and going up (8000 to 48000), with channels being merged,
    // duplicated and kept.
    for (const FlushCase& c : {FlushCase{48000, 2, 16000, 1}, FlushCase{44100, 2, 8000, 1},
                               FlushCase{8000, 1, 48000, 2}, FlushCase{22050, 1, 16000, 1}}) {
        SCOPED_TRACE(std::to_string(c.inRate) + " to " + std::to_string(c.outRate));
        CaptureNode capture;
        CAVCAudioResampler resampler;
        Link(resampler, capture);
        auto feed = [&](double seconds) {
            const int frames = static_cast<int>(c.inRate * seconds);
            // Divides evenly for all four input rates: 960, 882, 160 and 441 frames, so one second
            // is exactly 50 packets.
            const int per = c.inRate / 50;  // 20 ms packets
            for (int at = 0; at < frames; at += per) {
                const int n = std::min(per, frames - at);
                auto pcm = SinePcm(c.inRate, c.inChannels, n, 440.0, 5000.0, 440.0, 5000.0, at);
                auto* p = new CMediaPacket(pcm.data(), static_cast<double>(at) / c.inRate,
                                           AudioFormatFromRate(c.inRate, c.inChannels), 0.02, 3, 0, 0,
                                           static_cast<int>(pcm.size()));
                resampler.OnMessage(CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL));
            }
        };
        ASSERT_EQ(resampler.ParseCommand(
                      ("init " + std::to_string(c.outChannels) + " " + std::to_string(c.outRate)).c_str()),
                  0);
        const double seconds = 1.0;
        feed(seconds);
        resampler.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
        resampler.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));  // nothing more
        // The input packets count 3 units; the flushed one, 1, is the last to arrive.
        auto flushed = [&] {
            for (const Captured& o : capture.OfType(MSG_MEDIA))
                if (o.packet.count == 1) return true;
            return false;
        };
        ASSERT_TRUE(WaitFor(flushed));
        std::vector<Captured> out = capture.OfType(MSG_MEDIA);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.back().packet.count, 1);
        // Packets ahead of the flushed one; the final wait uses this to know that something newer
        // has arrived.
        const size_t before = out.size() - 1;
        const Captured& last = out.back();
        const Captured& previous = out[out.size() - 2];
        const int bytesPerFrame = 2 * c.outChannels;
        EXPECT_EQ(last.packet.format, AudioFormatFromRate(c.outRate, c.outChannels));
        // The flushed packet must start where the one before it ends, counted from its samples:
        // 320 mono frames at 16000 Hz are 640 bytes and last 0.02 s.
        EXPECT_NEAR(last.packet.timestamp,
                    previous.packet.timestamp + static_cast<double>(previous.packet.size / bytesPerFrame) / c.outRate,
                    1e-9);
        EXPECT_NEAR(last.packet.duration, static_cast<double>(last.packet.size / bytesPerFrame) / c.outRate, 1e-9);
        size_t bytes = 0;
        for (const Captured& o : out) bytes += o.Bytes().size();
        // For 48000 to 16000 mono, one second must give 32000 bytes, that is 16000 frames, give or
        // take one. Without the flush the filter's remainder would be lacking.
        EXPECT_NEAR(static_cast<double>(bytes / bytesPerFrame), c.outRate * seconds, 1.0);
        // Audio after the flush is converted by a converter of its own.
        const int built = resampler.ConvertersBuilt();
        feed(0.1);
        // Exactly one more: the first packet after the flush builds it, and the others, being of
        // the same format, share it.
        EXPECT_EQ(resampler.ConvertersBuilt(), built + 1);
        ASSERT_TRUE(WaitFor([&] { return capture.QueuedCount() == 0 && capture.Count(MSG_MEDIA) > before + 1; }));
    }
}

TEST(Resampler, WorksThroughItsQueue) {
    CaptureNode capture;
    CAVCAudioResampler resampler;
    Link(resampler, capture);
    EXPECT_STREQ(resampler.GetName(), "AVCodec Audio Resampler");
    // Posted before the audio, so the output pair is set when the packet is handled; in the
    // opposite order the audio would be dropped.
    resampler.PostText("init 1 8000");
    PostMedia(resampler, SinePcm(48000, 2, 4800, 440.0, 5000.0, 440.0, 5000.0), MEDIA_FORMAT_PCM_STEREO_48000, 2.0);
    ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_MEDIA) == 1; }));
    EXPECT_EQ(capture.OfType(MSG_MEDIA)[0].packet.format, MEDIA_FORMAT_PCM_MONO_8000);
}

}  // namespace
