#include "encoding/nodes/CAudio0x21Encoder.h"
#include "encoding/RegisterEncodingNodes.h"
#include "encoding/tests/EncoderTestTools.h"

#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"

#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace enctest;

namespace {

// An encoder linked to a capturing output, fed on the test thread (its worker only answers
// the header requests it posts to itself).
struct AudioRig {
    AudioRig() { Link(node, capture); }
    int Init(const char* line) {
        size_t before = capture.Count(MSG_AUDIO_HEADER);
        int r = node.ParseCommand(line);
        if (r == 0 && std::strncmp(line, "init", 4) == 0) {
            EXPECT_TRUE(WaitFor([&] { return capture.Count(MSG_AUDIO_HEADER) == before + 1; })) << line;
        }
        return r;
    }
    void Feed(const std::vector<uint8_t>& pcm, int format, double timestamp) {
        auto* p = new CMediaPacket(pcm.data(), timestamp, format, 0.0, 1, 0, 0, static_cast<int>(pcm.size()));
        node.OnMessage(CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL));
    }
    CaptureNode capture;
    CAudio0x21Encoder node;
};

TEST(Audio0x21Encoder, FactoryWordsAndName) {
    RegisterAudioNodes();
    for (const char* word : {"enc21", "audioencoder21"}) {
        std::unique_ptr<CGraphNode> node = CNodeFactory::Create(word);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->GetName(), "Audio 0x21 encoder");
    }
    for (const char* word : {"avcconv", "audioconverter"}) {
        std::unique_ptr<CGraphNode> node = CNodeFactory::Create(word);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->GetName(), "AVCodec Audio Resampler");
    }
}

struct InitCase {
    const char* line;
    int result;
    bool initialised;
    int blockSize;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << '"' << c.line << "\" -> " << c.result; }

class Audio0x21Lines : public ::testing::TestWithParam<InitCase> {};

TEST_P(Audio0x21Lines, InitLines) {
    const InitCase& c = GetParam();
    AudioRig rig;
    EXPECT_EQ(rig.Init(c.line), c.result);
    EXPECT_EQ(rig.node.IsInitialized(), c.initialised);
    EXPECT_EQ(rig.node.BlockSize(), c.blockSize);
    // A refused codec sends no header; a good one sends its Vorbis pages.
    rig.node.Post(MSG_TEXT, nullptr, false, ROUTE_LOCAL);  // a null text is refused quietly
    rig.node.Post(MSG_REQUEST_HEADERS, nullptr, true, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_AUDIO_HEADER) == (c.initialised ? 2u : 1u); }));
    std::vector<Captured> headers = rig.capture.OfType(MSG_AUDIO_HEADER);
    for (const Captured& h : headers) {
        EXPECT_EQ(h.hasPacket, c.initialised);
        if (!h.hasPacket) continue;
        EXPECT_EQ(h.packet.format, MEDIA_FORMAT_VORBIS);
        EXPECT_EQ(h.packet.count, 0);
        auto packets = OggPackets(h.Bytes());
        ASSERT_EQ(packets.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(packets[i][0], 1 + 2 * i);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Audio0x21Lines,
                         ::testing::Values(InitCase{"init", 0, true, 1024}, InitCase{"init ", 0, true, 1024},
                                           InitCase{"init 2 44100", 0, true, 2048},
                                           InitCase{"init 1 16000 24", 0, true, 1024},
                                           InitCase{"init 2", -1, false, 0},  // stereo 8000 has no bit rate
                                           InitCase{"init 1 48000", -1, false, 0},
                                           InitCase{"init 3 16000", -1, false, 0}, InitCase{"start", 0, false, 0}));

// A refused "init" changes nothing: the codec, the settings and the audio held in the block
// buffer stay, and audio of the earlier pair goes on being encoded.
TEST(Audio0x21Encoder, RefusedInitKeepsTheSettingsInUse) {
    const char* refused[] = {"init 1 11025", "init 1 0 0", "init 3 16000", "init 2 8000", "init 0 0 0",
                             "init -1 -1 -1", "init 1 2147483648", "init 1 16000 1"};
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        AudioRig rig;
        ASSERT_EQ(rig.Init("init 1 8000"), 0);
        std::vector<uint8_t> pcm = SinePcm(8000, 1, 4000, 440.0, 8000.0);
        rig.Feed(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 1500), MEDIA_FORMAT_PCM_MONO_8000, 3.0);
        ASSERT_EQ(rig.node.Fill(), 476);
        EXPECT_EQ(rig.node.ParseCommand(line), -1);
        EXPECT_TRUE(rig.node.IsInitialized());
        EXPECT_EQ(rig.node.BlockSize(), 1024);
        EXPECT_EQ(rig.node.Fill(), 476);
        EXPECT_DOUBLE_EQ(rig.node.BaseTime(), 3.0);
        // One header only: the refused line sent none.
        EXPECT_EQ(rig.capture.Count(MSG_AUDIO_HEADER), 1u);
        // Twelve seconds more come out coded, as they would without the refused line.
        std::vector<uint8_t> more = SinePcm(8000, 1, 8000 * 12, 440.0, 8000.0);
        for (size_t at = 0; at + 1024 <= more.size(); at += 1024)
            rig.Feed(std::vector<uint8_t>(more.begin() + at, more.begin() + at + 1024), MEDIA_FORMAT_PCM_MONO_8000,
                     3.1 + static_cast<double>(at / 2) / 8000.0);
        EXPECT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_AUDIO_PACKET) >= 1; }));
    }
}

TEST(Audio0x21Encoder, CutsInputIntoBlocksAndDropsOtherFormats) {
    AudioRig rig;
    ASSERT_EQ(rig.Init("init"), 0);
    std::vector<uint8_t> pcm = SinePcm(8000, 1, 4000, 440.0, 8000.0);
    rig.Feed(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 1500), MEDIA_FORMAT_PCM_MONO_8000, 3.0);
    EXPECT_EQ(rig.node.Fill(), 476);
    EXPECT_DOUBLE_EQ(rig.node.BaseTime(), 3.0);
    rig.Feed(std::vector<uint8_t>(pcm.begin() + 1500, pcm.begin() + 2100), MEDIA_FORMAT_PCM_MONO_8000, 3.1);
    EXPECT_EQ(rig.node.Fill(), 52);
    EXPECT_DOUBLE_EQ(rig.node.BaseTime(), 3.0);  // nothing sent yet: the first time stays
    for (int format :
         {MEDIA_FORMAT_PCM_STEREO_8000, MEDIA_FORMAT_PCM_MONO_16000, MEDIA_FORMAT_VORBIS, MEDIA_FORMAT_YUV420P}) {
        rig.Feed(pcm, format, 9.0);
        EXPECT_EQ(rig.node.Fill(), 52) << format;
    }
    rig.Feed({}, MEDIA_FORMAT_PCM_MONO_8000, 3.2);  // an empty packet ends nothing
    EXPECT_EQ(rig.node.Fill(), 52);

    AudioRig stereo;
    ASSERT_EQ(stereo.Init("init 1 44100"), 0);
    stereo.Feed(SinePcm(44100, 2, 1000, 440.0, 8000.0), MEDIA_FORMAT_PCM_STEREO_44100, 0.0);
    EXPECT_EQ(stereo.node.Fill(), 0);
    EXPECT_EQ(stereo.node.BaseTime(), CAudio0x21Encoder::kNoTime);
}

// Packet times and durations tile the input: each packet starts where the audio before it
// ended, the durations add up to what the pages hold, and ffmpeg decodes exactly that much.
TEST(Audio0x21Encoder, PacketsTileTheInputAndDecodeWithFfmpeg) {
    AudioRig rig;
    ASSERT_EQ(rig.Init("init"), 0);
    std::vector<uint8_t> stream = rig.capture.OfType(MSG_AUDIO_HEADER)[0].Bytes();
    const double start = 100.0;
    std::vector<uint8_t> pcm = SinePcm(8000, 1, 8000 * 12, 700.0, 9000.0);
    int64_t inputAtLastPacket = 0;
    int heldAtLastPacket = 0;
    for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024) {
        rig.Feed(std::vector<uint8_t>(pcm.begin() + at, pcm.begin() + at + 1024), MEDIA_FORMAT_PCM_MONO_8000,
                 start + static_cast<double>(at / 2) / 8000.0);
        // Sending a packet clears the base time.
        if (rig.node.BaseTime() == CAudio0x21Encoder::kNoTime) {
            inputAtLastPacket = static_cast<int64_t>(at) + 1024;
            heldAtLastPacket = rig.node.HeldBackBytes();
        }
    }
    ASSERT_TRUE(WaitFor([&] { return rig.capture.QueuedCount() == 0; }));
    std::vector<Captured> packets = rig.capture.OfType(MSG_AUDIO_PACKET);
    ASSERT_GE(packets.size(), 2u);
    double expectedStart = start;
    double durations = 0.0;
    for (const Captured& c : packets) {
        EXPECT_EQ(c.packet.format, MEDIA_FORMAT_VORBIS);
        EXPECT_GE(c.packet.count, 1);
        EXPECT_NEAR(c.packet.timestamp, expectedStart, 0.001 * packets.size());
        expectedStart = c.packet.timestamp + c.packet.duration;
        durations += c.packet.duration;
        std::vector<uint8_t> b = c.Bytes();
        stream.insert(stream.end(), b.begin(), b.end());
    }
    ASSERT_GT(inputAtLastPacket, 0);
    const double decodedSeconds = static_cast<double>(inputAtLastPacket - heldAtLastPacket) / 2 / 8000.0;
    EXPECT_NEAR(durations, decodedSeconds, 0.0005 * packets.size() + 1e-9);
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    std::string path = TempPath("enc21.ogg");
    std::string raw = TempPath("enc21.raw");
    WriteFile(path, stream);
    CommandResult probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
        "default=nw=1 " +
        path);
    EXPECT_EQ(probe.output, "codec_name=vorbis\nsample_rate=8000\nchannels=1\n");
    CommandResult decode = RunCommand("ffmpeg -v error -y -i " + path + " -f s16le " + raw);
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    std::vector<uint8_t> out = ReadFileBytes(raw);
    EXPECT_EQ(static_cast<int64_t>(out.size()), inputAtLastPacket - heldAtLastPacket);
    std::vector<double> mono = Channel(out.data(), out.size(), 1, 0);
    ASSERT_GT(mono.size(), 16000u);
    EXPECT_NEAR(Goertzel(mono, 8000, 16000, 700.0, 8000), 9000.0, 2000.0);
    std::remove(path.c_str());
    std::remove(raw.c_str());
}

TEST(Audio0x21Encoder, TimestampCountsHeldBackAndBufferedAudio) {
    // Packets of 1500 bytes: the block buffer holds a remainder at the start of most packets.
    AudioRig rig;
    ASSERT_EQ(rig.Init("init"), 0);
    std::vector<uint8_t> pcm = SinePcm(8000, 1, 8000 * 12, 500.0, 9000.0);
    double base = CAudio0x21Encoder::kNoTime;
    int checked = 0;
    size_t sent = 0;
    for (size_t at = 0; at + 1500 <= pcm.size(); at += 1500) {
        double ts = 50.0 + static_cast<double>(at / 2) / 8000.0;
        if (base == CAudio0x21Encoder::kNoTime) base = ts;
        int fill = rig.node.Fill();
        int held = rig.node.HeldBackBytes();
        rig.Feed(std::vector<uint8_t>(pcm.begin() + at, pcm.begin() + at + 1500), MEDIA_FORMAT_PCM_MONO_8000, ts);
        if (rig.node.BaseTime() == CAudio0x21Encoder::kNoTime) {
            ++sent;
            ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_AUDIO_PACKET) == sent; }));
            Captured c = rig.capture.OfType(MSG_AUDIO_PACKET).back();
            EXPECT_DOUBLE_EQ(c.packet.timestamp, base - (held / 2) / 8000.0 - (fill / 2) / 8000.0);
            base = CAudio0x21Encoder::kNoTime;
            if (fill > 0) ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(Audio0x21Encoder, SettingsMessageInitialises) {
    RegisterAudioNodes();
    AudioRig rig;
    auto* s = new AudioEncoderSettings;
    s->channels = 2;
    s->sampleRate = 22050;
    rig.node.Post(MSG_SETUP_ENC21, s, true, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_AUDIO_HEADER) == 1; }));
    EXPECT_EQ(rig.node.BlockSize(), 2048);
}

// Audio queued behind "init" leaves after the header.
TEST(Audio0x21Encoder, HeaderLeavesBeforeQueuedAudio) {
    for (int run = 0; run < 3; ++run) {
        CaptureNode capture;
        CAudio0x21Encoder node;
        Link(node, capture);
        node.PostText("init 1 8000");
        std::vector<uint8_t> pcm = SinePcm(8000, 1, 8000 * 12, 700.0, 9000.0);  // pages of a few seconds at this rate
        for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024)
            PostMedia(node, std::vector<uint8_t>(pcm.begin() + at, pcm.begin() + at + 1024), MEDIA_FORMAT_PCM_MONO_8000,
                      static_cast<double>(at / 2) / 8000.0);
        ASSERT_TRUE(WaitFor([&] { return capture.Count(MSG_AUDIO_PACKET) >= 1; }));
        std::vector<Captured> items = capture.Items();
        ASSERT_EQ(items[0].type, MSG_AUDIO_HEADER) << "run " << run;
        EXPECT_TRUE(items[0].hasPacket);
    }
}

// An orderly shutdown hands on everything fed: after the flush the packets tile the input up
// to its last sample, ffmpeg decodes exactly the samples fed, and later audio makes nothing.
// Lengths that end inside a block, on a block and past a page boundary.
TEST(Audio0x21Encoder, FlushHandsOnEverySampleFed) {
    for (int frames : {8000 * 3 + 100, 8000 * 5, 8000 * 11 + 511, 300}) {
        SCOPED_TRACE(frames);
        AudioRig rig;
        ASSERT_EQ(rig.Init("init"), 0);
        // Nothing fed yet: a flush makes nothing (and does not end a stream not begun).
        rig.node.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
        std::vector<uint8_t> stream = rig.capture.OfType(MSG_AUDIO_HEADER)[0].Bytes();
        const double start = 20.0;
        std::vector<uint8_t> pcm = SinePcm(8000, 1, frames, 700.0, 9000.0);
        // Whole blocks, so that each packet's time is where the one before ended; the last
        // piece leaves a part of a block in the node.
        size_t before = 0;  // packets sent: each clears the base time
        for (size_t at = 0; at < pcm.size(); at += 1024) {
            const size_t n = std::min<size_t>(1024, pcm.size() - at);
            rig.Feed(std::vector<uint8_t>(pcm.begin() + at, pcm.begin() + at + n), MEDIA_FORMAT_PCM_MONO_8000,
                     start + static_cast<double>(at / 2) / 8000.0);
            if (rig.node.BaseTime() == CAudio0x21Encoder::kNoTime) ++before;
        }
        rig.node.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
        ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_AUDIO_PACKET) == before + 1; }));
        // A second flush and audio after the end make nothing more.
        rig.node.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
        rig.Feed(SinePcm(8000, 1, 8000 * 4, 700.0, 9000.0), MEDIA_FORMAT_PCM_MONO_8000, 99.0);
        rig.node.OnMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
        // A stray packet would be queued behind these: one more message through the capture.
        rig.node.OnMessage(CMessage(MSG_REQUEST_HEADERS, nullptr, false, ROUTE_LOCAL));
        ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_AUDIO_HEADER) == 2; }));
        std::vector<Captured> packets = rig.capture.OfType(MSG_AUDIO_PACKET);
        ASSERT_EQ(packets.size(), before + 1);
        double expectedStart = start;
        for (const Captured& c : packets) {
            EXPECT_NEAR(c.packet.timestamp, expectedStart, 0.001 * packets.size());
            EXPECT_GE(c.packet.count, 1);
            expectedStart = c.packet.timestamp + c.packet.duration;
            std::vector<uint8_t> b = c.Bytes();
            stream.insert(stream.end(), b.begin(), b.end());
        }
        // The audio ends where the input ended.
        EXPECT_NEAR(expectedStart, start + frames / 8000.0, 0.001 * packets.size());
        // The last page closes the stream, and its granule position counts every sample fed.
        size_t last = 0;
        for (size_t at = 0; at + 27 <= stream.size();) {
            ASSERT_EQ(std::memcmp(stream.data() + at, "OggS", 4), 0) << at;
            last = at;
            size_t body = 0;
            for (int i = 0; i < stream[at + 26]; ++i) body += stream[at + 27 + i];
            at += 27 + stream[at + 26] + body;
        }
        EXPECT_EQ(stream[last + 5] & 0x04, 0x04);
        int64_t granule = 0;
        for (int i = 7; i >= 0; --i) granule = (granule << 8) | stream[last + 6 + i];
        EXPECT_EQ(granule, frames);
        if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
        const std::string path = TempPath("enc21-flush.ogg");
        const std::string raw = TempPath("enc21-flush.raw");
        WriteFile(path, stream);
        CommandResult decode = RunCommand("ffmpeg -v error -y -i " + path + " -f s16le " + raw);
        EXPECT_EQ(decode.status, 0);
        EXPECT_EQ(decode.output, "");
        // ffmpeg does not always cut the last block to the granule position: at most one long
        // block (2048 samples) beyond the input.
        const size_t decoded = ReadFileBytes(raw).size();
        EXPECT_GE(decoded, pcm.size());
        EXPECT_LE(decoded, pcm.size() + 2 * 2048);
        if (!std::getenv("ORV_KEEP_TEST_DIR")) std::remove(path.c_str());
        std::remove(raw.c_str());
    }
}

}  // namespace
