/*
 * Runs the three video encoder nodes as a graph would: text lines or settings messages configure a
 * node, 4:2:0 pictures are posted to it, and a linked capture node records the header and packet
 * messages it sends. A node handles posted messages in order and answers asynchronously, so the
 * tests wait on message counts and use a later, good picture to show that earlier messages were
 * dealt with. Theora output is checked through Ogg packets and the ffmpeg tools. The Kelbo nodes
 * are checked bit by bit against a test decoder and against a codec run alongside.
 */
#include "encoding/nodes/CVideo0x12Encoder.h"
#include "encoding/nodes/CVideo0x13Encoder.h"
#include "encoding/nodes/CVideo0x15Encoder.h"
#include "encoding/kelbo/KBOR_Codec.h"
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/RegisterEncodingNodes.h"
#include "encoding/adapters/TheoraEncoder.h"
#include "encoding/tests/EncoderTestTools.h"
#include "encoding/tests/KborTestDecoder.h"

#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"

#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace enctest;

namespace {

// Creates a node through the factory and narrows it to the video encoder type. Ownership moves
// only when the cast succeeds: release() keeps two pointers from deleting the same node, while a
// node of another type is destroyed here and the result is empty. Registration runs on every call,
// so it has to tolerate being repeated.
std::unique_ptr<CVideoEncoderNode> MakeNode(const char* word) {
    RegisterVideoEncoderNodes();
    std::unique_ptr<CGraphNode> node = CNodeFactory::Create(word);
    auto* video = dynamic_cast<CVideoEncoderNode*>(node.get());
    if (video) node.release();
    return std::unique_ptr<CVideoEncoderNode>(video);
}

// A node linked to a capturing output; lines go straight to its interpreter.
struct Rig {
    explicit Rig(const char* word) : node(MakeNode(word)) {
        // A word the factory does not know leaves node empty, and there is then nothing to link.
        if (node) {
            Link(*node, capture);
        }
    }
    // The node goes first because it may still be sending to capture. The member order, capture
    // before node, gives the same sequence, since members are destroyed in reverse.
    ~Rig() { node.reset(); }
    // Runs an "init" line and waits for the header message that a good one sends.
    int Init(const char* line) {
        // Counted before the command runs; otherwise a header that arrives quickly would already
        // be in the count and the wait would time out.
        size_t before = capture.Count(MSG_VIDEO_HEADER);
        int r = node->ParseCommand(line);
        // Other lines can also return 0 without sending a header, such as an unknown word, so
        // waiting is limited to lines that begin with "init".
        if (r == 0 && std::strncmp(line, "init", 4) == 0) {
            EXPECT_TRUE(WaitFor([&] { return capture.Count(MSG_VIDEO_HEADER) == before + 1; })) << line;
        }
        return r;
    }
    // Posts a frame and waits for its packet; false when none came.
    bool Frame(int width, int height, int index, int format = MEDIA_FORMAT_YUV420P, double ts = 0.0) {
        // Taken before posting, for the same reason as in Init(). The wait ends at exactly one
        // more packet, so a picture the node ignores makes this return false after the time-out.
        size_t before = capture.Count(MSG_VIDEO_PACKET);
        PostMedia(*node, TestPicture420(width, height, index), format, ts, width, height);
        return WaitFor([&] { return capture.Count(MSG_VIDEO_PACKET) == before + 1; });
    }
    CaptureNode capture;
    std::unique_ptr<CVideoEncoderNode> node;
};

TEST(VideoEncoderNodes, FactoryWordsNamesAndFormats) {
    struct Row {
        const char* shortWord;
        const char* longWord;
        const char* name;
        int format;
    };
    for (Row r : {Row{"enc12", "videoencoder12", "Video 0x12 encoder", MEDIA_FORMAT_KBOR_Q30},
                  Row{"enc13", "videoencoder13", "Video 0x13 encoder", MEDIA_FORMAT_KBOR_Q40},
                  Row{"enc15", "videoencoder15", "Video 0x15 encoder", MEDIA_FORMAT_THEORA}}) {
        // Both words must lead to the same kind of node, and a new node is not initialised until
        // it gets its settings.
        for (const char* word : {r.shortWord, r.longWord}) {
            auto node = MakeNode(word);
            ASSERT_NE(node, nullptr) << word;
            EXPECT_STREQ(node->GetName(), r.name);
            EXPECT_EQ(node->FormatCode(), r.format);
            EXPECT_FALSE(node->IsInitialized());
        }
    }
}

// One line given to a node that already runs at 176 x 144 and 5 pictures a second, with the state
// expected afterwards. A frameRate of 5 therefore means the first settings were kept, and 10 is
// what an accepted "init" without a rate falls back to.
struct VideoLineCase {
    const char* word;
    const char* line;
    int result;
    int width;  // after the line (a refused line keeps 176 x 144 from the first "init")
    int height;
    double frameRate;
};

// Found by GoogleTest through the type's namespace; it names the failing line in the report.
void PrintTo(const VideoLineCase& c, std::ostream* os) { *os << c.word << " \"" << c.line << "\" -> " << c.result; }

class VideoEncoderLines : public ::testing::TestWithParam<VideoLineCase> {};

TEST_P(VideoEncoderLines, InitLines) {
    const VideoLineCase& c = GetParam();
    Rig rig(c.word);
    // The rate of 5 differs from the default of 10 on purpose for the checks below: a refused line
    // that wrongly reset the settings would show up even where the size stays the same.
    ASSERT_EQ(rig.Init("init 176 144 20 5"), 0);
    // Kept for comparison. A refused line must leave the very same codec object in place, not an
    // equal new one.
    KBOR_Base* first = rig.node->CodecForInspection();
    EXPECT_EQ(rig.Init(c.line), c.result) << c.line;
    EXPECT_TRUE(rig.node->IsInitialized());
    EXPECT_EQ(rig.node->Width(), c.width);
    EXPECT_EQ(rig.node->Height(), c.height);
    EXPECT_DOUBLE_EQ(rig.node->FrameRate(), c.frameRate);
    if (c.result != 0) {
        EXPECT_EQ(rig.node->CodecForInspection(), first);
    }
    // Frames of the current size still encode; one header per good "init" and no more.
    EXPECT_TRUE(rig.Frame(c.width, c.height, 0));
    // "hello" returns 0 but starts nothing, so the result alone does not tell whether a second
    // header is due.
    bool reinit = c.result == 0 && std::strncmp(c.line, "init", 4) == 0;
    EXPECT_EQ(rig.capture.Count(MSG_VIDEO_HEADER), reinit ? 2u : 1u);
    EXPECT_EQ(rig.capture.OfType(MSG_VIDEO_PACKET).back().packet.width, c.width);
}

// The rows sit on both sides of the limits. Kelbo nodes take a width of 4088 but refuse 4096, 8,
// and 20, which is no multiple of 8. Theora takes 170 x 100 but refuses the odd 175. 2147483648 is
// one more than a 32-bit int holds, "nan" and "inf" are no usable rates, 1e308 is finite but far
// too large, and 0.4 would round to 0 pictures a second.
INSTANTIATE_TEST_SUITE_P(Table, VideoEncoderLines,
                         ::testing::Values(VideoLineCase{"enc12", "init 320 240", 0, 320, 240, 10.0},
                                           VideoLineCase{"enc15", "init 320 240", 0, 320, 240, 10.0},
                                           VideoLineCase{"enc13", "init 176 144 32 12.5 30", 0, 176, 144, 12.5},
                                           VideoLineCase{"enc12", "init 320", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc13", "init x y", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc12", "init 20 16", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc12", "init 4096 16", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc13", "init 8 16", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc12", "init 4088 16", 0, 4088, 16, 10.0},
                                           VideoLineCase{"enc15", "init 175 144", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 170 100", 0, 170, 100, 10.0},
                                           VideoLineCase{"enc15", "init 4000 4000", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 176 144 20 10 0", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc12", "init 176 144 20 0", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 176 144 -5", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "hello 320 240", 0, 176, 144, 5.0},
                                           // At and past the limits: refused, the settings in use stay.
                                           VideoLineCase{"enc15", "init 175 143 64 25 50", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 100000 100000", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 0 -144", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 2147483648 144", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 176 144 2147483648", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 176 144 64 nan", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 176 144 64 inf", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "init 176 144 64 1e308", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc13", "init 176 144 32 25 2147483648", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc12", "init 176 144 64 0.4", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "bitrate abc", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc15", "bitrate 2147483648", -1, 176, 144, 5.0},
                                           VideoLineCase{"enc12", "bitrate -1", -1, 176, 144, 5.0}));

TEST(VideoEncoderNodes, RateControlFromInitAndBitrateLines) {
    {
        Rig rig("enc15");
        // There is no stream to change before the first "init", so the line is refused, as is a
        // null line.
        EXPECT_EQ(rig.node->ParseCommand("bitrate 64"), -1);
        EXPECT_EQ(rig.node->ParseCommand(nullptr), -1);
        ASSERT_EQ(rig.Init("init 176 144 32 12.5 30"), 0);
        // The cast is unchecked; it holds because "enc15" creates a node whose codec is a
        // TheoraEncoder.
        auto* theora = static_cast<TheoraEncoder*>(rig.node->CodecForInspection());
        // Theora gets a whole number of pictures a second, and 12.5 is rounded up to 13. The bit
        // rate goes through bytes: 32 * 1000 / 8 = 4000 bytes, times 8 is 32000 bits.
        EXPECT_EQ(theora->Info().fps_numerator, 13u);
        EXPECT_EQ(theora->Info().target_bitrate, 4000 * 8);
        EXPECT_EQ(theora->Info().keyframe_frequency_force, 30u);
        EXPECT_EQ(theora->Info().dropframes_p, 1);
        EXPECT_EQ(rig.node->ParseCommand("bitrate"), -1);
        EXPECT_EQ(rig.node->ParseCommand("bitrate x"), -1);
        // Numbers missing from a later "init" return to their defaults instead of keeping the
        // earlier 32, 12.5 and 30.
        ASSERT_EQ(rig.Init("init 176 144"), 0);
        // Fetched again, because "init" may have put another codec object in place of the one the
        // old pointer refers to.
        theora = static_cast<TheoraEncoder*>(rig.node->CodecForInspection());
        EXPECT_EQ(theora->Info().target_bitrate, 20000);
        // Changes the rate of the codec in use: the pointer fetched above is read again below
        // without a new fetch. The picture rate and the key frame interval of 45 stay as the last
        // "init" left them.
        EXPECT_EQ(rig.node->ParseCommand("bitrate 64"), 0);
        EXPECT_EQ(theora->Info().fps_numerator, 10u);
        // 64 * 1000 / 8 = 8000 bytes a second, passed on as 64000 bits.
        EXPECT_EQ(theora->Info().target_bitrate, 8000 * 8);
        EXPECT_EQ(theora->Info().keyframe_frequency_force, 45u);
    }
    {
        Rig rig("enc12");
        EXPECT_EQ(rig.node->ParseCommand("bitrate 64"), -1);
        ASSERT_EQ(rig.Init("init 176 144 32 12.5 30"), 0);
        auto* kelbo = static_cast<KBOR_Codec*>(rig.node->CodecForInspection());
        // The Kelbo rate window is the rounded picture rate, so 12.5 gives 13 here as well.
        EXPECT_EQ(kelbo->GetRateWindow(), 13);
        EXPECT_EQ(rig.node->ParseCommand("bitrate 64"), 0);
    }
}

TEST(VideoEncoderNodes, HeadersAfterEveryInit) {
    for (const char* word : {"enc12", "enc13"}) {
        Rig rig(word);
        ASSERT_EQ(rig.Init("init 176 144"), 0);
        ASSERT_EQ(rig.Init("init 320 240"), 0);
        // The Kelbo nodes have no header data, yet they still send one header message for each
        // good "init", which is what Init() waits for.
        for (const Captured& h : rig.capture.OfType(MSG_VIDEO_HEADER)) EXPECT_FALSE(h.hasPacket) << word;
    }
    Rig rig("enc15");
    ASSERT_EQ(rig.Init("init 176 144"), 0);
    ASSERT_EQ(rig.Init("init 320 240"), 0);
    std::vector<Captured> headers = rig.capture.OfType(MSG_VIDEO_HEADER);
    ASSERT_EQ(headers.size(), 2u);
    for (const Captured& h : headers) {
        ASSERT_TRUE(h.hasPacket);
        EXPECT_EQ(h.packet.format, MEDIA_FORMAT_THEORA);
        // A header packet holds no picture, so its picture count, width and timestamp are zero.
        EXPECT_EQ(h.packet.count, 0);
        EXPECT_EQ(h.packet.width, 0);
        EXPECT_DOUBLE_EQ(h.packet.timestamp, 0.0);
        std::vector<uint8_t> bytes = h.Bytes();
        ASSERT_EQ(OggPackets(bytes).size(), 3u);
        EXPECT_EQ(std::memcmp(bytes.data(), "OggS", 4), 0);
    }
    // The identification header carries the size of its "init".
    auto id = OggPackets(headers[1].Bytes())[0];
    // Bytes 14 to 16 and 17 to 19 of the identification header are the picture's width and height,
    // high byte first. 320 is stored as 0, 1, 64: 1 * 256 + 64.
    EXPECT_EQ((id[14] << 16) | (id[15] << 8) | id[16], 320);
    EXPECT_EQ((id[17] << 16) | (id[18] << 8) | id[19], 240);
    // A request for headers is answered again.
    rig.node->Post(MSG_REQUEST_HEADERS, nullptr, true, ROUTE_LOCAL);
    EXPECT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_VIDEO_HEADER) == 3; }));
}

TEST(VideoEncoderNodes, IgnoredAndSkippedFrames) {
    for (const char* word : {"enc12", "enc15"}) {
        Rig rig(word);
        // Before "init", through the queue so that the order holds.
        PostMedia(*rig.node, TestPicture420(176, 144, 0), MEDIA_FORMAT_YUV420P, 0.0, 176, 144);
        // Posted, not parsed directly: ParseCommand runs on this thread and could overtake the
        // picture queued above, which would then no longer arrive before "init".
        rig.node->PostText("init 176 144");
        ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_VIDEO_HEADER) == 1; }));
        // None of the next three pictures may produce a packet: the first has the wrong format,
        // the second the wrong size, and the third just half of its 38016 bytes.
        PostMedia(*rig.node, TestPicture420(176, 144, 0), MEDIA_FORMAT_RGB24, 0.0, 176, 144);
        PostMedia(*rig.node, TestPicture420(160, 120, 0), MEDIA_FORMAT_YUV420P, 0.0, 160, 120);
        // Right size in its fields, short payload.
        std::vector<uint8_t> shortFrame = TestPicture420(176, 144, 0);
        shortFrame.resize(shortFrame.size() / 2);
        PostMedia(*rig.node, shortFrame, MEDIA_FORMAT_YUV420P, 0.0, 176, 144);
        // Queued last, so its packet shows the earlier messages were handled. Its timestamp of
        // 4.25 is used by no other picture, which proves that the one packet captured is this one.
        ASSERT_TRUE(rig.Frame(176, 144, 1, MEDIA_FORMAT_YUV420P, 4.25));
        std::vector<Captured> packets = rig.capture.OfType(MSG_VIDEO_PACKET);
        ASSERT_EQ(packets.size(), 1u) << word;
        EXPECT_DOUBLE_EQ(packets[0].packet.timestamp, 4.25);
        EXPECT_EQ(packets[0].packet.count, 1);
        EXPECT_EQ(packets[0].packet.width, 176);
        EXPECT_EQ(packets[0].packet.height, 144);
        EXPECT_DOUBLE_EQ(packets[0].packet.duration, 0.0);
        // A second "init" with another size: frames after it use the new size.
        ASSERT_EQ(rig.Init("init 320 240"), 0);
        // This size was right until the second "init" and must now be ignored. Were it encoded,
        // there would be three packets below.
        PostMedia(*rig.node, TestPicture420(176, 144, 2), MEDIA_FORMAT_YUV420P, 0.0, 176, 144);
        ASSERT_TRUE(rig.Frame(320, 240, 3));
        packets = rig.capture.OfType(MSG_VIDEO_PACKET);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[1].packet.width, 320);
    }
}

TEST(VideoEncoderNodes, SettingsMessageInitialises) {
    RegisterVideoEncoderNodes();
    Rig rig("enc13");
    // Passed to the message with its ownership flag set, so it is not deleted here. Fields other
    // than the size keep their defaults.
    auto* s = new VideoEncoderSettings;
    s->width = 64;
    s->height = 48;
    rig.node->Post(MSG_SETUP_ENC13, s, true, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_VIDEO_HEADER) == 1; }));
    EXPECT_EQ(rig.node->Width(), 64);
    // Settings meant for another node type are ignored. Had they been taken, a second header would
    // follow; the picture after them is the proof that the message has already been handled when
    // the count is checked.
    rig.node->Post(MSG_SETUP_ENC12, new VideoEncoderSettings, true, ROUTE_LOCAL);  // not this node's
    ASSERT_TRUE(rig.Frame(64, 48, 0));
    EXPECT_EQ(rig.capture.Count(MSG_VIDEO_HEADER), 1u);
}

TEST(VideoEncoderNodes, TheoraOutputDecodesWithFfmpegAndKeepsKeyFrameSpacing) {
    Rig rig("enc15");
    // 20 kbit/s, 10 pictures a second and a key frame at least every 12 pictures.
    ASSERT_EQ(rig.Init("init 176 144 20 10 12"), 0);
    // The stream must begin with the header pages; the packets are appended in the order they were
    // sent.
    std::vector<uint8_t> stream = rig.capture.OfType(MSG_VIDEO_HEADER)[0].Bytes();
    std::vector<int> keys;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(rig.Frame(176, 144, i, MEDIA_FORMAT_YUV420P, i * 0.1));
        std::vector<uint8_t> bytes = rig.capture.OfType(MSG_VIDEO_PACKET).back().Bytes();
        auto packets = OggPackets(bytes);
        ASSERT_EQ(packets.size(), 1u);
        // An empty packet repeats the previous picture and has no first byte to test. Otherwise
        // both top bits clear mean a key frame.
        if (!packets[0].empty() && (packets[0][0] & 0xC0) == 0) keys.push_back(i);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 12, 24}));
    // Skipped only here, so the key frame spacing is checked even without the ffmpeg tools.
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    std::string path = TempPath("enc15.ogv");
    WriteFile(path, stream);
    CommandResult probe =
        RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of default=nw=1 " + path);
    // Compared as a whole, so an extra stream or any error text also fails the test.
    EXPECT_EQ(probe.output, "codec_name=theora\nwidth=176\nheight=144\n");
    CommandResult decode = RunCommand("ffmpeg -v error -i " + path + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    std::remove(path.c_str());
}

// The Kelbo nodes' packets, decoded by the separate test decoder, give the encoder's own
// reconstruction after every frame, and the 4:4:4 picture they coded is the frame's 4:2:0
// chroma doubled.
TEST(VideoEncoderNodes, KelboOutputDecodesToTheReferencePictures) {
    struct Row {
        const char* word;
        KborTestDecoder::Codec codec;
        int format;
    };
    for (Row r : {Row{"enc12", KborTestDecoder::Codec::Q30, MEDIA_FORMAT_KBOR_Q30},
                  Row{"enc13", KborTestDecoder::Codec::Q40, MEDIA_FORMAT_KBOR_Q40}}) {
        SCOPED_TRACE(r.word);
        Rig rig(r.word);
        ASSERT_EQ(rig.Init("init 176 144 64 10"), 0);
        // One decoder serves the whole run: delta frames build on the picture decoded before, so
        // every packet has to be decoded, in order.
        KborTestDecoder decoder(r.codec, 176, 144);
        for (int i = 0; i < 8; ++i) {
            // On this thread, so the codec is idle when it is inspected.
            std::vector<uint8_t> frame = TestPicture420(176, 144, i);
            auto* p = new CMediaPacket(frame.data(), i * 0.1, MEDIA_FORMAT_YUV420P, 0.0, 1, 176, 144,
                                       static_cast<int>(frame.size()));
            // Calling OnMessage directly encodes on this thread. A posted picture would be handled
            // on the node's own thread, which could still be using the codec while its reference
            // is read below.
            rig.node->OnMessage(CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL));
            ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_VIDEO_PACKET) == static_cast<size_t>(i + 1); }));
            Captured c = rig.capture.OfType(MSG_VIDEO_PACKET).back();
            EXPECT_EQ(c.packet.format, r.format);
            ASSERT_TRUE(decoder.Decode(c.Bytes())) << decoder.Error();
            KBOR_Picture* ref = rig.node->CodecForInspection()->GetReferencePicture();
            ASSERT_NE(ref, nullptr);
            // Three full-size planes, as the codec works in 4:4:4: 25344 * 3 = 76032 bytes.
            const size_t n = 176u * 144u * 3u;
            ASSERT_EQ(decoder.Picture().size(), n);
            // Equality has to be exact: a difference of one level would be carried on and grow
            // through the following delta frames.
            EXPECT_EQ(std::memcmp(decoder.Picture().data(), ref->planes, n), 0) << "frame " << i;
            if (i == 0) {
                // A key frame at 64 kbit/s keeps the picture close to what went in.
                double diff = 0;
                // Sums the errors of the luma and the first chroma plane, which is why the total
                // is divided by 2 * 176 * 144.
                for (int y = 0; y < 144; ++y)
                    for (int x = 0; x < 176; ++x) {
                        diff += std::abs(int(decoder.Picture()[y * 176 + x]) - int(frame[y * 176 + x]));
                        // One chroma sample covers 2 x 2 picture samples in rows of 88. For x = 3,
                        // y = 5 the index is 25344 + 2 * 88 + 1 = 25521.
                        int u420 = frame[176 * 144 + (y / 2) * 88 + x / 2];
                        diff += std::abs(int(decoder.Picture()[176 * 144 + y * 176 + x]) - u420);
                    }
                EXPECT_LT(diff / (2 * 176 * 144), 16.0);
            }
        }
    }
}

// Each Kelbo node codes exactly what its codec codes from the 4:4:4 picture built here sample by
// sample, at widths whose half chroma row is a whole number of vector steps and one that is not.
TEST(VideoEncoderNodes, KelboNodesCodeTheBitsOfTheirCodec) {
    struct Row {
        const char* word;
        bool q40;
        int width, height;
    };
    // Half of 352 is 176, a multiple of 16; half of 184 is 92, which neither 8 nor 16 divides, so
    // the end of each chroma row needs its own handling when it is widened.
    for (Row r : {Row{"enc12", false, 352, 288}, Row{"enc13", true, 352, 288}, Row{"enc12", false, 184, 40},
                  Row{"enc13", true, 184, 40}}) {
        SCOPED_TRACE(std::string(r.word) + " " + std::to_string(r.width));
        const int w = r.width, h = r.height;
        Rig rig(r.word);
        const std::string init = "init " + std::to_string(w) + " " + std::to_string(h) + " 200 25";
        ASSERT_EQ(rig.Init(init.c_str()), 0);
        std::unique_ptr<KBOR_Codec> codec;
        if (r.q40)
            codec = std::make_unique<KBOR_Q40_11>();
        else
            codec = std::make_unique<KBOR_Q30_29>();
        ASSERT_EQ(codec->InitEncoder(w, h, 0, 0), 0);
        // Has to match the "init" line, where 200 kbit/s are 200 * 1000 / 8 = 25000 bytes a
        // second. Another rate would steer the level differently and change the bits.
        codec->SetRateControl(25, 200 * 1000 / 8);
        std::vector<char> out(static_cast<size_t>(codec->GetMaxOutputSize()));
        // For 184 x 40 these are 7360 and 92 * 20 = 1840 samples.
        const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2);
        std::vector<uint8_t> planes(3 * luma);
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint8_t> frame = TestPicture420(w, h, i);
            for (size_t k = 0; k < luma; ++k) planes[k] = frame[k];
            // Each chroma sample is repeated over 2 x 2 positions. At 184 x 40 the second chroma
            // plane is read from 7360 + 1840 = 9200 in the frame and written from 2 * 7360 = 14720
            // in planes.
            for (int plane = 0; plane < 2; ++plane)
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        planes[luma * (1 + plane) + static_cast<size_t>(y) * w + x] =
                            frame[luma + chroma * plane + static_cast<size_t>(y / 2) * (w / 2) + x / 2];
            KBOR_Picture picture;
            picture.width = static_cast<uint16_t>(w);
            picture.height = static_cast<uint16_t>(h);
            picture.planes = planes.data();
            // Both encoders get the same pictures one for one. Their reference picture and rate
            // control depend on what was coded before, so a picture missed by one side would make
            // the later packets differ.
            const int n = codec->EncodePicture(out.data(), &picture, nullptr);
            ASSERT_GT(n, 0);
            ASSERT_TRUE(rig.Frame(w, h, i));
            const std::vector<uint8_t> node = rig.capture.OfType(MSG_VIDEO_PACKET).back().Bytes();
            EXPECT_EQ(node, std::vector<uint8_t>(out.begin(), out.begin() + n)) << "frame " << i;
        }
    }
}

}  // namespace

// Pictures that reach the node while Theora opens come after its header, so that a recording
// armed at once still begins with the header pages, which ffprobe reads with all the frames.
TEST(VideoEncoderNodes, HeaderLeavesBeforeQueuedPictures) {
    const bool probe = HaveTool("ffprobe");
    // The order depends on how the threads happen to run, so a single good run would prove little.
    for (int run = 0; run < 20; ++run) {
        Rig rig("enc15");
        // Posted without waiting, unlike Init(), so the pictures below can queue up while the
        // encoder is still opening.
        rig.node->PostText("init 176 144 64 10 12");
        for (int i = 0; i < 3; ++i)
            PostMedia(*rig.node, TestPicture420(176, 144, i), MEDIA_FORMAT_YUV420P, i * 0.1, 176, 144);
        ASSERT_TRUE(WaitFor([&] { return rig.capture.Count(MSG_VIDEO_PACKET) == 3; }));
        std::vector<Captured> items = rig.capture.Items();
        ASSERT_FALSE(items.empty());
        // Checked on every run and independent of ffprobe.
        ASSERT_EQ(items[0].type, MSG_VIDEO_HEADER) << "run " << run;
        std::vector<uint8_t> stream;
        for (const Captured& c : items) {
            std::vector<uint8_t> b = c.Bytes();
            stream.insert(stream.end(), b.begin(), b.end());
        }
        // Runs 0, 5, 10 and 15 are decoded, since starting ffprobe is much slower than the rest of
        // a run.
        if (!probe || run % 5 != 0) continue;  // every run's order, some runs' decoding
        std::string path = TempPath("enc15-first.ogv");
        WriteFile(path, stream);
        CommandResult r = RunCommand(
            "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of "
            "default=nw=1 " +
            path);
        // With -count_frames ffprobe decodes the stream and counts what comes out, so a picture
        // that could not be decoded for lack of a header would be missing.
        EXPECT_EQ(r.output, "nb_read_frames=3\n") << "run " << run;
        std::remove(path.c_str());
    }
    // Reports the missing tool at the end, after the order checks of all runs have been made.
    if (!probe) GTEST_SKIP() << "ffprobe not installed";
}

// "bitrate" re-opens Theora: the new stream's header goes out ahead of its first packet, so a
// recording or chunk that starts after it decodes on its own.
TEST(VideoEncoderNodes, BitrateChangeSendsTheNewStreamsHeader) {
    Rig rig("enc15");
    ASSERT_EQ(rig.Init("init 176 144 64 10 12"), 0);
    // Frame() waits for each packet, so four packets of the first stream are captured before the
    // rate changes.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.Frame(176, 144, i, MEDIA_FORMAT_YUV420P, i * 0.1));
    // Goes through the same queue as the pictures, so it takes effect between picture 3 and
    // picture 4.
    rig.node->PostText("bitrate 32");
    for (int i = 4; i < 10; ++i) ASSERT_TRUE(rig.Frame(176, 144, i, MEDIA_FORMAT_YUV420P, i * 0.1));
    std::vector<Captured> items = rig.capture.Items();
    std::vector<size_t> headerAt;
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k].type == MSG_VIDEO_HEADER) headerAt.push_back(k);
    ASSERT_EQ(headerAt.size(), 2u);
    EXPECT_EQ(headerAt[0], 0u);
    // Index 0 is the first header and 1 to 4 are its packets, which puts the new header at 5,
    // directly ahead of picture 4.
    EXPECT_EQ(headerAt[1], 5u) << "after the four packets of the first stream";
    // The second header must belong to the new stream and not be the first one sent again.
    EXPECT_NE(items[headerAt[0]].Bytes(), items[headerAt[1]].Bytes());
    std::vector<uint8_t> later;
    // Starts at the second header and leaves out all that came before, as a recording begun at
    // that moment would.
    for (size_t k = headerAt[1]; k < items.size(); ++k) {
        std::vector<uint8_t> b = items[k].Bytes();
        later.insert(later.end(), b.begin(), b.end());
    }
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    std::string path = TempPath("enc15-bitrate.ogv");
    WriteFile(path, later);
    CommandResult probe = RunCommand(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of "
        "default=nw=1 " +
        path);
    // Pictures 4 to 9 make six. They decode without the earlier packets only if the new stream
    // opens with a key frame.
    EXPECT_EQ(probe.output, "nb_read_frames=6\n");
    CommandResult decode = RunCommand("ffmpeg -v error -i " + path + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    std::remove(path.c_str());
}
