/*
 * Tests H.264 encoding first on the bare H264Encoder, then on CH264EncoderNode driven by messages.
 * Some tests call OnMessage directly to read its result, while others post to the node's queue and
 * wait for the capture node to receive the output. A process has a single encoder handle, so
 * encoders are kept as locals of their test and do not linger into the next one. The last test
 * runs a live source through the node and needs ffmpeg and ffprobe to decode and judge the stream.
 */
#include "encoding/nodes/CH264EncoderNode.h"
#include "encoding/adapters/H264Encoder.h"
#include "encoding/RegisterEncodingNodes.h"
#include "encoding/tests/H264TestPictures.h"
#include "engine/core/CMediaPacket.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MediaFormat.h"
#include "sources/CTestAVSource.h"
#include "testsupport/CaptureNode.h"
#include "testsupport/ManualClock.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
struct H264Captured {
    int type = 0;
    bool hasData = false;
    std::vector<uint8_t> bytes;
    double timestamp = 0.0;
    int format = 0;
    int count = 0;
    int width = 0;
    int height = 0;
};

H264Captured H264CapturedOf(const CMessage& msg) {
    H264Captured c;
    c.type = msg.type;
    // Text messages hold characters rather than a packet, so their data is not read. Any other
    // message with data is read as a packet, while null data leaves hasData false, which the
    // header request test relies on.
    if (auto* p = static_cast<const CMediaPacket*>(msg.data); p && msg.type != MSG_TEXT) {
        c.hasData = true;
        c.bytes.assign(p->data, p->data + p->size);
        c.timestamp = p->timestamp;
        c.format = p->format;
        c.count = p->count;
        c.width = p->width;
        c.height = p->height;
    }
    return c;
}

class H264CaptureNode : public BasicCaptureNode<H264Captured> {
public:
    // Stopped here, the most derived class, before any part of it is torn down.
    ~H264CaptureNode() override { StopWorker(); }
    H264CaptureNode() : BasicCaptureNode<H264Captured>(&H264CapturedOf) {}
};

// Stamps picture number index at index * 0.1 s; the default size is one 4:2:0 picture, 38016
// bytes.
CMessage Frame(int index, int format = MEDIA_FORMAT_YUV420P, int size = 176 * 144 * 3 / 2) {
    auto pic = H264TestPicture(176, 144, index);
    // Pads the picture when a larger size is asked for, as with 76032 bytes of RGB, so the packet
    // never claims more than the buffer holds. A smaller size such as 1000 only shortens what the
    // packet declares.
    if (pic.size() < static_cast<size_t>(size)) pic.resize(static_cast<size_t>(size));
    auto* p = new CMediaPacket(pic.data(), index * 0.1, format, 0.1, 1, 176, 144, size);
    return CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL);
}

// Puts the string on the heap, terminator included, because the message is marked as owning its
// data.
CMessage Text(const char* s) {
    char* t = new char[std::strlen(s) + 1];
    std::strcpy(t, s);
    return CMessage(MSG_TEXT, t, true, ROUTE_LOCAL);
}

struct Linked {
    Linked() {
        node.AddOutput(&capture);
        capture.AddInput(&node);
    }
    H264CaptureNode capture;  // destroyed after the node
    CH264EncoderNode node;
};

// Returns errors and normal output together and drops the exit status. Run with "-v error", an
// empty result therefore means that ffmpeg had nothing to report, and the fixed text for a failed
// start keeps that case from looking like silence.
std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (!f) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// Reads the byte after a four-byte start code, whose low five bits are the NAL unit type: 0x67
// gives 7, an SPS. Types 8, 5 and 1 are a PPS, an IDR slice and a plain slice. Input too short to
// hold that byte gives -1.
int NalType(const std::vector<uint8_t>& b) { return b.size() > 4 ? (b[4] & 0x1F) : -1; }
}  // namespace

TEST(H264EncoderAdapter, CodecFacts) {
    H264Encoder e;
    EXPECT_STREQ(e.GetCodecName(), "H.264");
    EXPECT_EQ(e.GetCodecId(), 64);
    // The output limit is unknown until the size is set; after InitEncoder it is four bytes a
    // pixel, 101376 for 176x144.
    EXPECT_EQ(e.GetMaxOutputSize(), -1);
    EXPECT_EQ(e.GetHeaderSize(), 0);
    EXPECT_EQ(e.GetHeaderData(), nullptr);
    EXPECT_EQ(e.GetReferencePicture(), nullptr);
    e.SetOptions("");
    EXPECT_EQ(e.InitEncoder(176, 144, 0, 0), 0);
    EXPECT_EQ(e.InitEncoder(176, 144, 0, 0), -1);
    EXPECT_EQ(e.GetMaxOutputSize(), 176 * 144 * 4);
    H264Encoder second;  // the process's one handle is taken
    second.SetOptions("");
    EXPECT_EQ(second.InitEncoder(176, 144, 0, 0), -1);
    KBOR_Picture pic;
    std::vector<char> out(176 * 144 * 4);
    // Starts at a value other than zero so that the check below proves the failing call cleared
    // it.
    int before = 7;
    EXPECT_EQ(second.EncodePicture(out.data(), &pic, &before), -1);
    EXPECT_EQ(before, 0);
}

TEST(H264EncoderAdapter, RefusedSizeGivesTheLibraryResult) {
    H264Encoder e;
    e.SetOptions("");
    // This result differs from the -1 of a repeated or refused start, so the two kinds of failure
    // can be told apart.
    EXPECT_EQ(e.InitEncoder(8, 144, 0, 0), -3);  // SourceWidth is at least 16
}

TEST(H264EncoderNode, RegisteredUnderBothWords) {
    // Comes before Create, which finds node types by their registered words.
    RegisterEncodingNodes();
    for (const char* word : {"enc16", "videoencoder16"}) {
        auto node = CNodeFactory::Create(word);
        ASSERT_NE(node, nullptr) << word;
        EXPECT_STREQ(node->GetName(), "0x16 encoder node");
    }
}

TEST(H264EncoderNode, InitTwiceWorksAndASecondNodeIsRefused) {
    CH264EncoderNode a;
    EXPECT_EQ(a.OnMessage(Text("init")), 0);
    // The node accepts a repeated "init", although a second InitEncoder on one H264Encoder returns
    // -1.
    EXPECT_EQ(a.OnMessage(Text("init")), 0);
    CH264EncoderNode b;
    EXPECT_EQ(b.OnMessage(Text("init")), -1);
    EXPECT_EQ(b.OnMessage(Frame(0)), -1);
    // Text other than "init" is accepted without effect on the result, even on a node that was
    // refused; only a null text is an error.
    EXPECT_EQ(b.OnMessage(Text("other words")), 0);
    EXPECT_EQ(b.OnMessage(CMessage(MSG_TEXT, nullptr, true, ROUTE_LOCAL)), -1);
    // Shows that the refused node did not disturb the one holding the encoder.
    EXPECT_EQ(a.OnMessage(Frame(0)), 0);
}

TEST(H264EncoderNode, FramesBeforeInitAreRefused) {
    CH264EncoderNode a;
    EXPECT_EQ(a.OnMessage(Frame(0)), -1);
}

TEST(H264EncoderNode, HeaderRequestBeforeTheFirstFrameHasNoData) {
    Linked l;
    ASSERT_EQ(l.node.OnMessage(Text("init")), 0);
    // The request is answered even when there is nothing to give, with a header message whose data
    // is null. Receivers therefore have to test the data before using it.
    l.node.PostMessage(CMessage(MSG_REQUEST_HEADERS, nullptr, true, ROUTE_LOCAL));
    auto got = l.capture.WaitItems(1, 10000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MSG_VIDEO_HEADER);
    EXPECT_FALSE(got[0].hasData);
}

TEST(H264EncoderNode, FirstFrameSendsHeaderThenIdrThenSingleSlices) {
    Linked l;
    l.node.PostMessage(Text("init"));
    l.node.PostMessage(Frame(0, MEDIA_FORMAT_RGB24, 176 * 144 * 3));  // ignored
    l.node.PostMessage(Frame(0, MEDIA_FORMAT_YUV420P, 1000));         // too short: skipped
    for (int i = 0; i < 3; ++i) l.node.PostMessage(Frame(i));
    l.node.PostMessage(CMessage(MSG_REQUEST_HEADERS, nullptr, true, ROUTE_LOCAL));
    // Five messages are due: the header, three coded pictures and the answer to the request. The
    // two unusable pictures add none, and the queue keeps the posted order.
    auto got = l.capture.WaitItems(5, 10000);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, MSG_VIDEO_HEADER);
    ASSERT_TRUE(got[0].hasData);
    EXPECT_EQ(NalType(got[0].bytes), 7);
    EXPECT_EQ(got[0].format, MEDIA_FORMAT_H264);
    // The header carries neither a picture count nor a size, unlike the coded pictures checked
    // below.
    EXPECT_EQ(got[0].count, 0);
    EXPECT_EQ(got[0].width, 0);
    EXPECT_DOUBLE_EQ(got[0].timestamp, 0.0);
    // SPS then PPS, both with the long start code.
    const std::vector<uint8_t> sc = {0, 0, 0, 1};
    EXPECT_TRUE(std::equal(sc.begin(), sc.end(), got[0].bytes.begin()));
    bool ppsFound = false;
    // Starts past the first start code, and the bound keeps the type byte after a match inside the
    // buffer.
    for (size_t i = 4; i + 4 < got[0].bytes.size(); ++i)
        if (std::equal(sc.begin(), sc.end(), got[0].bytes.begin() + i) && (got[0].bytes[i + 4] & 0x1F) == 8)
            ppsFound = true;
    EXPECT_TRUE(ppsFound);

    EXPECT_EQ(got[1].type, MSG_VIDEO_PACKET);
    EXPECT_EQ(NalType(got[1].bytes), 5);
    EXPECT_EQ(got[1].format, MEDIA_FORMAT_H264);
    EXPECT_EQ(got[1].count, 1);
    EXPECT_EQ(got[1].width, 176);
    EXPECT_EQ(got[1].height, 144);
    EXPECT_DOUBLE_EQ(got[1].timestamp, 0.0);
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(got[i].type, MSG_VIDEO_PACKET);
        EXPECT_EQ(NalType(got[i].bytes), 1);
        // Slot 0 is the header, so slot i holds picture i - 1: slot 2 is stamped 0.1 s.
        EXPECT_NEAR(got[i].timestamp, (i - 1) * 0.1, 1e-9);
    }
    EXPECT_EQ(got[4].type, MSG_VIDEO_HEADER);
    EXPECT_EQ(got[4].bytes, got[0].bytes);
}

// Time for the test source that moves on by one picture period per pass of its generator, and
// only once the nodes have taken what it made, so no queue ever overflows.
ManualClockOptions SteppingClock(const std::vector<CMessageReceiverBase*>& waitFor, const std::atomic<bool>& released) {
    ManualClockOptions o;
    o.sleep = ManualClockOptions::Sleep::Step;
    // 40 ms a step, which is 25 pictures a second.
    o.stepMicros = 40000;
    o.install = false;
    // Both arguments are held by reference, because the list is filled and the flag set only after
    // the clock is built. They must outlive the clock.
    o.beforeStep = [&waitFor, &released] {
        WaitFor([&] {
            // Lets a waiting step finish at once when the test is over, whatever is still queued.
            if (released) return true;
            for (CMessageReceiverBase* r : waitFor)
                if (r->QueuedCount() != 0) return false;
            return true;
        });
    };
    return o;
}

// The header and the packets of a 100-frame run from the test source, decoded by ffmpeg,
// match the pictures the source sent.
TEST(H264EncoderNode, HundredFramesDecodeIndependently) {
    const int frames = 100;
    const size_t frameBytes = 176 * 144 * 3 / 2;
    struct Chain {
        // Members are destroyed in reverse order, so this list and the flag, which the clock's
        // callback reads, have to stay above the clock.
        std::vector<CMessageReceiverBase*> waitFor;
        std::atomic<bool> released{false};
        ManualClock clock{SteppingClock(waitFor, released)};
        H264CaptureNode raw;
        H264CaptureNode coded;
        CH264EncoderNode node;
        CTestAVSource source;  // destroyed first: its generator uses the clock
    } c;
    c.source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    c.source.SetClock(&c.clock);
    // Filled before Start, since from then on the clock's callback reads the list without a lock.
    c.waitFor = {&c.source, &c.node, &c.raw, &c.coded};
    c.source.AddOutput(&c.node);
    // The same pictures go to this node uncoded, to be compared with the decoded ones later.
    c.source.AddOutput(&c.raw);
    c.node.AddInput(&c.source);
    c.node.AddOutput(&c.coded);
    c.coded.AddInput(&c.node);
    // Has to come before Start, because pictures that arrive ahead of "init" are refused.
    ASSERT_EQ(c.node.OnMessage(Text("init")), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(c.source.Start(), 0);
    auto got = c.coded.WaitItems(frames + 1, 10000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Set before Stop so that a generator held in the clock's callback can move on and end.
    c.released = true;
    c.source.Stop();
    ASSERT_GE(got.size(), static_cast<size_t>(frames + 1));
    // The source keeps running until Stop, so more packets may have arrived; the header and the
    // first 100 are kept.
    got.resize(frames + 1);
    std::printf("enc16 behind the test source: %d frames in %.3f s\n", frames, seconds);
    std::vector<std::vector<uint8_t>> input;
    // The raw capture has its own queue and may lag behind the coded one. Each pass rebuilds the
    // list from the start, until 100 pictures are there or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
    while (input.size() < static_cast<size_t>(frames) && std::chrono::steady_clock::now() < deadline) {
        input.clear();
        // The source sends sound to this node as well, so only items in the picture format count.
        for (const H264Captured& r : c.raw.WaitItems(0, 10000))
            if (r.format == MEDIA_FORMAT_YUV420P && input.size() < static_cast<size_t>(frames))
                input.push_back(r.bytes);
        if (input.size() < static_cast<size_t>(frames)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(input.size(), static_cast<size_t>(frames));

    const auto dir = std::filesystem::temp_directory_path() / ("orv-h264-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string stream = (dir / "x.264").string();
    const std::string decoded = (dir / "x.yuv").string();
    {
        // The inner block closes the file, and so flushes it, before ffprobe opens it.
        std::ofstream f(stream, std::ios::binary);
        for (const H264Captured& c : got) f.write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
    EXPECT_EQ(got[0].type, MSG_VIDEO_HEADER);

    EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=codec_name,profile,width,height -of default=nw=1 " +
                            stream),
              "codec_name=h264\nprofile=Constrained Baseline\nwidth=176\nheight=144\n");
    const std::string frameList =
        CommandOutput("ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 " + stream);
    std::istringstream lines(frameList);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // A key picture is expected at 0, 30, 60 and 90, and P pictures between them.
        EXPECT_EQ(line, n % 30 == 0 ? "1,I" : "0,P") << "frame " << n;
        ++n;
    }
    EXPECT_EQ(n, frames);
    EXPECT_EQ(CommandOutput("ffmpeg -v error -f h264 -i " + stream + " -f null -"), "");

    EXPECT_EQ(CommandOutput("ffmpeg -v error -y -f h264 -i " + stream + " -f rawvideo -pix_fmt yuv420p " + decoded),
              "");
    std::ifstream in(decoded, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact size, 100 times 38016 bytes, shows that no picture was lost or added, and keeps the
    // offsets below within the buffer. Constrained Baseline has no B pictures, so decoded picture
    // i is sent picture i.
    ASSERT_EQ(all.size(), frames * frameBytes);
    // Keeps the lowest value rather than a mean, so that one badly coded picture cannot hide among
    // good ones.
    double worst = 99.0;
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(input[i].size(), frameBytes);
        worst = std::min(worst, H264Psnr(input[i].data(), all.data() + i * frameBytes, frameBytes));
    }
    std::printf("enc16: lowest PSNR %.2f dB\n", worst);
    EXPECT_GT(worst, 30.0);
    // A failed ASSERT returns before this line and leaves the stream on disk.
    std::filesystem::remove_all(dir);
}
