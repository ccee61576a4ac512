/*
 * Drives the Theora adapter directly, with no node or message queue around it. A size and a rate
 * have to be set before the encoder opens; from then on it offers its header pages, and each
 * accepted picture yields Ogg output that continues the stream. The tests read the resulting
 * settings back through Info(), then take the output apart into Ogg packets or hand it to ffprobe
 * and ffmpeg. Settings apply at the next open, so the order of the setter calls matters
 * throughout.
 */
#include "encoding/adapters/TheoraEncoder.h"
#include "encoding/tests/EncoderTestTools.h"

#include <ostream>
#include <gtest/gtest.h>

#include <cstring>

using namespace enctest;

namespace {

// The picture only points into the vector, so pixels has to outlive it and must not be resized
// while it is in use. Sizes are narrowed to 16 bits.
KBOR_Picture PictureOf(std::vector<uint8_t>& pixels, int width, int height) {
    KBOR_Picture p;
    p.width = static_cast<uint16_t>(width);
    p.height = static_cast<uint16_t>(height);
    p.planes = pixels.data();
    return p;
}

// A picture size with the coded frame expected for it. Sides are rounded up to a multiple of 16
// and the spare samples split evenly: 170 x 100 gives 176 x 112 with offsets (176 - 170) / 2 = 3
// and (112 - 100) / 2 = 6.
struct Geometry {
    int width, height, frameWidth, frameHeight, offsetX, offsetY;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Geometry; without it a failing case is shown as raw bytes.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.width << 'x' << g.height; }

class TheoraGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(TheoraGeometry, FrameIsThePictureRoundedUpAndCentred) {
    const Geometry& g = GetParam();
    TheoraEncoder enc;
    ASSERT_EQ(enc.InitEncoder(g.width, g.height, 0, 0), 0);
    // In theora_info, width and height are the coded frame, while frame_width and frame_height are
    // the visible picture, so the names read the other way round from Geometry.
    EXPECT_EQ(enc.Info().width, static_cast<unsigned>(g.frameWidth));
    EXPECT_EQ(enc.Info().height, static_cast<unsigned>(g.frameHeight));
    EXPECT_EQ(enc.Info().frame_width, static_cast<unsigned>(g.width));
    EXPECT_EQ(enc.Info().frame_height, static_cast<unsigned>(g.height));
    EXPECT_EQ(enc.Info().offset_x, static_cast<unsigned>(g.offsetX));
    EXPECT_EQ(enc.Info().offset_y, static_cast<unsigned>(g.offsetY));
    // The bound follows the picture, not the rounded frame: 170 x 100 gives 17000 / 5 + 1024 =
    // 4424 bytes.
    EXPECT_EQ(enc.GetMaxOutputSize(), g.width * g.height / 5 + 1024);
}

INSTANTIATE_TEST_SUITE_P(Table, TheoraGeometry,
                         ::testing::Values(Geometry{176, 144, 176, 144, 0, 0}, Geometry{170, 100, 176, 112, 3, 6},
                                           Geometry{320, 240, 320, 240, 0, 0}, Geometry{18, 2, 32, 16, 7, 7}));

TEST(Theora, IdentityAndSettings) {
    TheoraEncoder enc;
    EXPECT_STREQ(enc.GetCodecName(), "videocodec 0x15, version 0.1");
    EXPECT_EQ(enc.GetCodecId(), 80);
    // Without a picture size there is no output bound yet, and without an open stream there are no
    // header bytes.
    EXPECT_EQ(enc.GetMaxOutputSize(), -1);
    EXPECT_EQ(enc.GetHeaderSize(), 0);
    EXPECT_EQ(enc.GetReferencePicture(), nullptr);
    EXPECT_EQ(enc.Quality(), 16);
    EXPECT_EQ(enc.KeyFrameInterval(), 120);
    enc.SetQualityLevel(2400);
    EXPECT_EQ(enc.Quality(), 59);
    enc.SetOptions("");
    EXPECT_EQ(enc.DropFrames(), 1);
    EXPECT_EQ(enc.KeyFrameInterval(), 90);
    EXPECT_EQ(enc.ForcedKeyFrameInterval(), 90);
    // The first field sets frame dropping; the second sets both the normal and the forced key
    // frame interval.
    enc.SetOptions("0;30");
    EXPECT_EQ(enc.DropFrames(), 0);
    EXPECT_EQ(enc.KeyFrameInterval(), 30);
    EXPECT_EQ(enc.ForcedKeyFrameInterval(), 30);
    EXPECT_FALSE(enc.IsOpen());  // settings wait for the next open
    KBOR_Picture* p = enc.CreatePicture(16, 16, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, 2);
    enc.DeletePicture(p);
    // Deleting a null picture has to be accepted.
    enc.DeletePicture(nullptr);
}

TEST(Theora, RefusesPicturesBeforeOpenAndOfAnotherSize) {
    TheoraEncoder enc;
    std::vector<uint8_t> pixels = TestPicture420(176, 144, 0);
    KBOR_Picture pic = PictureOf(pixels, 176, 144);
    // A fixed size, because GetMaxOutputSize() is still -1 at this point.
    std::vector<char> out(100000);
    EXPECT_EQ(enc.EncodePicture(out.data(), &pic, nullptr), -1);
    enc.SetPictureSize(176, 144);
    // The size alone is not enough to encode; after the rate follows, the encoder is open.
    enc.SetRateControl(10, 2500);
    ASSERT_TRUE(enc.IsOpen());
    std::vector<uint8_t> small = TestPicture420(160, 120, 0);
    KBOR_Picture wrong = PictureOf(small, 160, 120);
    EXPECT_EQ(enc.EncodePicture(out.data(), &wrong, nullptr), -1);
    // The refused picture must leave the open stream usable, so the right size still encodes
    // afterwards.
    EXPECT_GT(enc.EncodePicture(out.data(), &pic, nullptr), 0);
}

TEST(Theora, HeaderPagesHoldTheThreeHeaders) {
    TheoraEncoder enc;
    enc.SetPictureSize(176, 144);
    enc.SetRateControl(10, 2500);
    std::vector<uint8_t> header(enc.GetHeaderData(), enc.GetHeaderData() + enc.GetHeaderSize());
    ASSERT_GT(header.size(), 4u);
    EXPECT_EQ(std::memcmp(header.data(), "OggS", 4), 0);
    int pages = 0;
    auto packets = OggPackets(header, &pages);
    EXPECT_GE(pages, 2);  // the identification header has a page of its own
    ASSERT_EQ(packets.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Seven bytes are the type byte and the six letters compared below. The types run 0x80,
        // 0x81, 0x82; the set top bit marks a header packet.
        ASSERT_GE(packets[i].size(), 7u);
        EXPECT_EQ(packets[i][0], 0x80 + i);
        EXPECT_EQ(std::memcmp(packets[i].data() + 1, "theora", 6), 0);
    }
}

TEST(Theora, RateControlOpensOnceAndReopensOnChange) {
    TheoraEncoder enc;
    enc.SetPictureSize(176, 144);
    enc.SetRateControl(10, 2500);
    ASSERT_TRUE(enc.IsOpen());
    // Rates go in as bytes a second and reach Theora as bits: 2500 * 8 = 20000. The key frame
    // target is one and a half times that, 30000.
    EXPECT_EQ(enc.TargetBitRate(), 20000);
    EXPECT_EQ(enc.Info().target_bitrate, 20000);
    EXPECT_EQ(enc.Info().keyframe_data_target_bitrate, 30000u);
    EXPECT_EQ(enc.Info().quality, 0);
    EXPECT_EQ(enc.Info().fps_numerator, 10u);
    EXPECT_EQ(enc.Info().fps_denominator, 1u);
    std::vector<uint8_t> pixels = TestPicture420(176, 144, 0);
    KBOR_Picture pic = PictureOf(pixels, 176, 144);
    std::vector<unsigned char> a, b, c;
    ASSERT_GT(enc.EncodePicture(a, &pic), 0);
    enc.SetRateControl(10, 2500);  // the same settings: the stream goes on
    ASSERT_GT(enc.EncodePicture(b, &pic), 0);
    // A continued stream numbers its pages on. Had the second call re-opened the encoder, the
    // numbering would have started again.
    EXPECT_EQ(OggPageSequence(b), OggPageSequence(a) + 1);
    enc.SetRateControl(10, 4000);  // a new stream with new headers
    EXPECT_EQ(enc.Info().target_bitrate, 32000);
    ASSERT_GT(enc.EncodePicture(c, &pic), 0);
    // The new stream has as many header pages as the first, so its first picture lands on the same
    // page number as a.
    EXPECT_EQ(OggPageSequence(c), OggPageSequence(a));
    // Key frame first in the new stream.
    auto packets = OggPackets(c);
    ASSERT_EQ(packets.size(), 1u);
    // Bit 0x80 is clear for picture data and bit 0x40 is clear for a key frame, so one mask checks
    // both.
    EXPECT_EQ(packets[0][0] & 0xC0, 0);
}

// Header pages and every picture's pages, as a player would receive them.
std::vector<uint8_t> EncodeStream(TheoraEncoder& enc, int width, int height, int frames,
                                  std::vector<std::vector<uint8_t>>* perFrame = nullptr) {
    // The encoder must already be open with this size, since the headers are copied before the
    // first picture goes in.
    std::vector<uint8_t> stream(enc.GetHeaderData(), enc.GetHeaderData() + enc.GetHeaderSize());
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> pixels = TestPicture420(width, height, i);
        KBOR_Picture pic = PictureOf(pixels, width, height);
        std::vector<char> out(static_cast<size_t>(enc.GetMaxOutputSize()) * 4);
        int n = enc.EncodePicture(out.data(), &pic, nullptr);
        EXPECT_GT(n, 0);
        // A failed picture is left out of perFrame too, so later entries move down by one and no
        // longer match their picture numbers; the expectation above has then already failed the
        // test.
        if (n <= 0) continue;
        stream.insert(stream.end(), out.begin(), out.begin() + n);
        if (perFrame) perFrame->emplace_back(out.begin(), out.begin() + n);
    }
    return stream;
}

TEST(Theora, StreamDecodesWithFfmpegAtTheGivenRateAndBudget) {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    // 176 x 144 goes through ffmpeg in the node tests; here the picture sits off the frame's origin.
    struct Case {
        int width, height;
    };
    {
        const Case c{170, 100};
        SCOPED_TRACE(c.width);
        TheoraEncoder enc;
        enc.SetPictureSize(c.width, c.height);
        enc.SetRateControl(10, 2500);
        // Thirty pictures at 10 a second make three seconds of video.
        std::vector<uint8_t> stream = EncodeStream(enc, c.width, c.height, 30);
        // Three seconds at 20 kbit/s: the budget is per second, not per frame.
        EXPECT_LT(stream.size() - enc.GetHeaderSize(), 3u * 2500u * 2u);
        std::string path = TempPath("theora.ogv");
        WriteFile(path, stream);
        CommandResult probe = RunCommand(
            "ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate "
            "-of default=nw=1 " +
            path);
        EXPECT_NE(probe.output.find("codec_name=theora"), std::string::npos) << probe.output;
        // The line end is part of the search, so that width=170 does not also match a longer
        // number such as width=1700.
        EXPECT_NE(probe.output.find("width=" + std::to_string(c.width) + "\n"), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("height=" + std::to_string(c.height) + "\n"), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("r_frame_rate=10/1"), std::string::npos) << probe.output;
        // The picture lands where the header says: the decoded luma follows the input.
        std::string raw = TempPath("theora.y");
        // The picture starts 3 samples into the coded frame. The unaligned flag lets the decoder
        // crop at exactly that column instead of an aligned one, which would shift the comparison
        // below.
        CommandResult dec =
            RunCommand("ffmpeg -v error -y -flags unaligned -i " + path + " -f rawvideo -pix_fmt gray " + raw);
        EXPECT_EQ(dec.status, 0);
        // With "-v error" ffmpeg prints just its errors, so empty output means the stream decoded
        // without complaint.
        EXPECT_EQ(dec.output, "");
        std::vector<uint8_t> y = ReadFileBytes(raw);
        size_t frame = static_cast<size_t>(c.width) * c.height;
        // One gray byte a sample: 170 * 100 * 30 = 510000 bytes, so no picture may be missing.
        ASSERT_EQ(y.size(), frame * 30);
        // The last picture is compared because it depends on the chain of delta frames before it.
        // The limit is a mean difference of 12 out of 255 levels.
        std::vector<uint8_t> last = TestPicture420(c.width, c.height, 29);
        double diff = 0;
        for (size_t i = 0; i < frame; ++i) diff += std::abs(int(y[29 * frame + i]) - int(last[i]));
        EXPECT_LT(diff / frame, 12.0);
        std::remove(path.c_str());
        std::remove(raw.c_str());
    }
}

TEST(Theora, KeyFramesAtTheForcedInterval) {
    TheoraEncoder enc;
    enc.SetPictureSize(176, 144);
    // Set before the rate, because SetRateControl opens the encoder and the intervals are taken up
    // on opening.
    enc.SetKeyFrameIntervals(12, 12);
    enc.SetRateControl(10, 2500);
    std::vector<std::vector<uint8_t>> frames;
    EncodeStream(enc, 176, 144, 40, &frames);
    std::vector<int> keys;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto packets = OggPackets(frames[i]);
        ASSERT_EQ(packets.size(), 1u);
        // Theora codes a repeated picture as an empty packet, so the size is checked before the
        // first byte is read.
        if (!packets[0].empty() && (packets[0][0] & 0xC0) == 0) keys.push_back(static_cast<int>(i));
    }
    // Multiples of 12 below 40; the next key frame would be picture 48.
    EXPECT_EQ(keys, (std::vector<int>{0, 12, 24, 36}));
}

}  // namespace
