// GStreamer plays the 3GP node's session description: the node, fed pictures and sound in real
// time, sends to the ports its SDP names, and gst-launch-1.0 decodes what arrives. Unlike FFmpeg
// 5.1 it decodes every AMR frame of a packet that holds several, so the sound is counted whole.
#include "engine/core/CMediaPacket.h"
#include "engine/core/CMessage.h"
#include "engine/core/MediaFormat.h"
#include "liveencoder/tests/SdpKeeper.h"
#include "liveencoder/node/C3gpAVEncoder.h"
#include "liveencoder/node/RegisterLiveEncoderNodes.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"
#include "testsupport/WaitFor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct GstPair {
    const char* name;
    int videoCodec, audioCodec, sampleRate, audioFormat, audioBps, videoKbps;
};

void PrintTo(const GstPair& p, std::ostream* os) { *os << p.name; }

const GstPair kGstPairs[] = {
    {"H263_AMR", 2, 0, 8000, MEDIA_FORMAT_PCM_MONO_8000, 12200, 128},
    {"H264_AAC", 4, 2, 44100, MEDIA_FORMAT_PCM_MONO_44100, 64000, 256},
    {"MPEG4_AAC", 3, 2, 44100, MEDIA_FORMAT_PCM_MONO_44100, 64000, 256},
    {"H261_AMR", 1, 0, 8000, MEDIA_FORMAT_PCM_MONO_8000, 12200, 256},
};

class Live3gpGstreamer : public ::testing::TestWithParam<GstPair> {};

TEST_P(Live3gpGstreamer, PlaysTheNodesSdp) {
    const GstPair& c = GetParam();
    if (!HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "no gst-launch-1.0";
    if (kUnderSanitizer && std::string(c.name) != "H263_AMR") GTEST_SKIP() << "one pair only in sanitizer trees";
    constexpr int kWidth = 176, kHeight = 144, kPictures = 100;  // 4 s at 25 frames/s
    const double seconds = kPictures * 0.04;
    TempDir dir;
    const uint16_t vport = FreeUdpPortPair(), aport = FreeUdpPortPair();
    ASSERT_TRUE(vport != 0 && aport != 0);

    RegisterLiveEncoderNodes();
    C3gpAVEncoder node;
    SdpKeeper keeper;
    node.AddOutput(&keeper);
    MainPrintfCapture quiet;
    std::string line = "init 1 1 127.0.0.1 127.0.0.1 " + std::to_string(vport) + " " + std::to_string(aport) + " " +
                       std::to_string(kWidth) + " " + std::to_string(kHeight) + " 25 1 " +
                       std::to_string(c.sampleRate) + " " + std::to_string(c.videoKbps) + " " +
                       std::to_string(c.audioBps) + " " + std::to_string(c.videoCodec) + " " +
                       std::to_string(c.audioCodec);
    ASSERT_EQ(node.OnMessage(CMessage(MSG_TEXT, line.data(), false, ROUTE_LOCAL)), 0);
    node.OnMessage(CMessage(MSG_SDP, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(WaitFor([&] { return !keeper.Last().empty(); }));
    const std::string sdp = keeper.Last();
    WriteFile(dir.File("x.sdp"), sdp);

    // Each decoded stream to a raw file: pictures as I420 at the sent size, sound as mono 16-bit.
    const std::string rate = std::to_string(c.sampleRate);
    // sdpdemux names its streams in the order of the media lines: video first. The AMR
    // depayloader hands on a packet's frames in one buffer; libav's decoder (avdec_amrnb, what
    // decodebin finds without the "ugly" plugins) keeps only the first frame of it, the
    // opencore decoder (amrnbdec) splits the buffer and decodes every frame.
    const bool amr = c.audioCodec != 2;
    const bool amrFramesWhole =
        amr && RunChildProcess({"gst-inspect-1.0", "amrnbdec"}, dir.File("inspect.out"), dir.File("inspect.err")) == 0;
    std::vector<std::string> audioChain = {"decodebin"};
    if (amrFramesWhole) audioChain = {"rtpamrdepay", "!", "amrnbdec"};
    std::vector<std::string> argv = {"gst-launch-1.0",
                                     "-e",
                                     "-q",
                                     "filesrc",
                                     "location=" + dir.File("x.sdp"),
                                     "!",
                                     "sdpdemux",
                                     "name=d",
                                     "d.stream_0",
                                     "!",
                                     "queue",
                                     "!",
                                     "decodebin",
                                     "!",
                                     "videoconvert",
                                     "!",
                                     "video/x-raw,format=I420",
                                     "!",
                                     "filesink",
                                     "location=" + dir.File("v.yuv"),
                                     "d.stream_1",
                                     "!",
                                     "queue",
                                     "!"};
    argv.insert(argv.end(), audioChain.begin(), audioChain.end());
    for (const std::string& a :
         {std::string("!"), std::string("audioconvert"), std::string("!"), std::string("audioresample"),
          std::string("!"), "audio/x-raw,format=S16LE,channels=1,rate=" + rate, std::string("!"),
          std::string("filesink"), "location=" + dir.File("a.raw")})
        argv.push_back(a);
    ChildProcess gst(argv, dir.File("gst.out"), dir.File("gst.err"));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (uint16_t p : {vport, aport})
                if (UdpReceiveQueue(p) < 0) return false;
            return true;
        },
        30000))
        << ReadFile(dir.File("gst.err"));

    // In real time: the receiver's jitter buffer paces by the RTP clock.
    const int samples = c.sampleRate / 50;  // 20 ms
    std::vector<uint8_t> pic(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kPictures; ++k) {
        const double t = k * 0.04;
        for (int r = 0; r < kHeight; ++r)
            for (int x = 0; x < kWidth; ++x)
                pic[static_cast<size_t>(r) * kWidth + x] = static_cast<uint8_t>(x + r + 2 * k);
        std::fill(pic.begin() + kWidth * kHeight, pic.end(), 0x80);
        CMediaPacket p(pic.data(), t, MEDIA_FORMAT_YUV420P, 0.04, 1, kWidth, kHeight, static_cast<int>(pic.size()));
        node.OnMessage(CMessage(MSG_MEDIA, &p, false, ROUTE_LOCAL));
        for (int half = 0; half < 2; ++half) {
            const double ta = t + 0.02 * half;
            for (int i = 0; i < samples; ++i)
                pcm[static_cast<size_t>(i)] = static_cast<int16_t>(
                    8000 * std::sin(2 * M_PI * 440 * (ta + static_cast<double>(i) / c.sampleRate)));
            CMediaPacket a(pcm.data(), ta, c.audioFormat, 0.02, samples, 0, 0, samples * 2);
            node.OnMessage(CMessage(MSG_MEDIA, &a, false, ROUTE_LOCAL));
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (k + 1)));
    }
    // A new "init" stops the encoders, which send what they hold; then the receiver drains.
    std::string stop = "init 0 1 127.0.0.1 127.0.0.1 40140 40142 176 144 25 1 8000 64 12200 2 0";
    node.OnMessage(CMessage(MSG_TEXT, stop.data(), false, ROUTE_LOCAL));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    gst.Signal(SIGINT);
    EXPECT_EQ(gst.Wait(30000), 0) << ReadFile(dir.File("gst.err")) << ReadFile(dir.File("gst.out"));
    node.RemoveOutput(&keeper);

    std::error_code ec;
    const auto videoBytes = std::filesystem::file_size(dir.File("v.yuv"), ec);
    const auto audioBytes = std::filesystem::file_size(dir.File("a.raw"), ec);
    const double pictures = static_cast<double>(videoBytes) / (kWidth * kHeight * 3 / 2);
    const double sound = static_cast<double>(audioBytes) / 2 / c.sampleRate;
    EXPECT_GE(pictures, 0.95 * kPictures) << sdp << ReadFile(dir.File("gst.err"));
    if (amr && !amrFramesWhole) {
        // Five AMR frames a packet: a decoder that keeps one plays a fifth of the sound.
        EXPECT_GT(sound, 0.15 * seconds) << sdp << ReadFile(dir.File("gst.err"));
        GTEST_SKIP() << "no GStreamer AMR decoder that takes several frames a packet (amrnbdec, "
                        "gstreamer1.0-plugins-ugly); the pictures were checked, the sound's length not ("
                     << sound << " s decoded of " << seconds << " s)";
    }
    EXPECT_NEAR(sound, seconds, 0.02 * seconds) << sdp << ReadFile(dir.File("gst.err"));
}

INSTANTIATE_TEST_SUITE_P(Pairs, Live3gpGstreamer, ::testing::ValuesIn(kGstPairs),
                         [](const ::testing::TestParamInfo<GstPair>& i) { return std::string(i.param.name); });

}  // namespace
