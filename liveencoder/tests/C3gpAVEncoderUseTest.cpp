// The 3GP node used as a new user would: every field of an "init" line at and past its limits
// (each with the line it prints, and a stream started after it), video that no encoder takes,
// and a source that starts its times again after a stop. RTP is read from real UDP sockets.
#include "engine/base/FfmpegLog.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/CMessage.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/tests/SdpKeeper.h"
#include "liveencoder/node/C3gpAVEncoder.h"
#include "liveencoder/node/CEncoderTransmitter3gp.h"
#include "liveencoder/node/RegisterLiveEncoderNodes.h"
#include "liveencoder/tests/UdpTestReceiver.h"
#include "testsupport/FakeClock.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"
#include "testsupport/FreePorts.h"
#include "testsupport/TestReceivers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FedEncoder {
    FakeClock clock;
    C3gpAVEncoder node;
    SdpKeeper sdp;
    FedEncoder() {
        RegisterLiveEncoderNodes();
        node.AddOutput(&sdp);
    }
    ~FedEncoder() { node.RemoveOutput(&sdp); }
    int Text(const std::string& line) {
        std::string copy = line;
        return node.OnMessage(CMessage(MSG_TEXT, copy.data(), false, ROUTE_LOCAL));
    }
    // A moving square on grey, at media time t.
    void Picture(double t, int k, int w = 176, int h = 144) {
        std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2, 0x80);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                pic[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>((r * 7 + c * 3) & 0xFF);
        const int x = (k * 3) % (w - 16), y = (k * 2) % (h - 16);
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c) pic[static_cast<size_t>(y + r) * w + x + c] = 235;
        CMediaPacket p(pic.data(), t, MEDIA_FORMAT_YUV420P, 0.04, 1, w, h, static_cast<int>(pic.size()));
        node.OnMessage(CMessage(MSG_MEDIA, &p, false, ROUTE_LOCAL));
    }
    // 20 ms of a 440 Hz tone, mono 8000 Hz, at media time t.
    void Sound(double t) {
        std::vector<int16_t> pcm(160);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (t + static_cast<double>(i) / 8000)));
        CMediaPacket p(pcm.data(), t, MEDIA_FORMAT_PCM_MONO_8000, 0.02, 160, 0, 0, static_cast<int>(pcm.size() * 2));
        node.OnMessage(CMessage(MSG_MEDIA, &p, false, ROUTE_LOCAL));
    }
};

// Every line printed so far (each a "printf" command to the controller): the node's lines reach
// the capture through a queue, so a line of our own marks the end.
std::string Printed(MainPrintfCapture& capture) {
    MainPrintf("~end~\n");
    std::string all;
    WaitFor([&] {
        all.clear();
        for (const auto& t : capture.Receiver().Texts()) all += t.rfind("printf ", 0) == 0 ? t.substr(7) : t;
        return all.find("~end~\n") != std::string::npos;
    });
    return all.substr(0, all.find("~end~\n"));
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

std::string Join(const std::vector<std::string>& f) {
    std::string s;
    for (const auto& w : f) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Fields 0..15 of the arguments (video on, audio on, addresses, ports, width, height, frame
// rate, channels, sample rate, kbit/s, bit/s, video codec, audio codec, external address).
const std::string kGood = "1 1 127.0.0.1 127.0.0.1 40100 40102 176 144 25 1 8000 64 12200 2 0";

std::string WithField(int field, const std::string& word) {
    std::vector<std::string> f = Fields(kGood);
    if (field == 15)
        f.push_back(word);
    else
        f[static_cast<size_t>(field)] = word;
    return "init " + Join(f);
}

TEST(C3gpAVEncoderUse, EveryInitFieldAtAndPastItsLimits) {
    const std::string two31 = "2147483648", two63 = "9223372036854775808";
    struct Case {
        int field;
        std::string word;
        int result;
        const char* line;  // what the node prints (a part of it); "" for nothing
    };
    std::vector<Case> cases;
    const char* const kNotValue = "is not a value of that field";
    // Every whole-number field refuses what is no whole number of its kind.
    for (int field : {0, 1, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        for (const std::string& w :
             {std::string("nan"), std::string("inf"), std::string("1e308"), two31, two63, std::string("64k")})
            cases.push_back({field, w, -1, kNotValue});
    const char* const kSize = "width and height";
    const std::vector<Case> special = {
        {0, "0", 0, ""},
        {0, "-0", 0, ""},
        {0, "-1", 0, ""},
        {1, "0", 0, ""},
        {1, "-1", 0, ""},
        {4, "0", 0, "video port 0 is not an even port"},
        {4, "-1", 0, "video port -1 is not an even port"},
        {4, "-0", 0, "video port 0 is not an even port"},
        {4, "40101", 0, "video port 40101 is not an even port"},
        {5, "65535", 0, "audio port 65535 is not an even port"},
        {5, "65534", 0, ""},
        {6, "0", -1, kSize},
        {6, "-176", -1, kSize},
        {6, "-0", -1, kSize},
        {6, "175", -1, kSize},
        {6, "320", 0, ""},  // scaled to the H.263 size inside it
        {6, "4098", -1, kSize},
        {7, "0", -1, kSize},
        {7, "-1", -1, kSize},
        {7, "14", -1, kSize},
        {8, "nan", -1, "frame rate nan is outside 1 to 120"},
        {8, "inf", -1, "frame rate inf is outside"},
        {8, "-inf", -1, "frame rate -inf is outside"},
        {8, "-0", -1, "frame rate -0 is outside"},
        {8, "0", -1, "frame rate 0 is outside"},
        {8, "-1", -1, "frame rate -1 is outside"},
        {8, "1e308", -1, "frame rate 1e+308 is outside"},
        {8, "1e39", -1, "frame rate 1e+39 is outside"},
        {8, two31, -1, "frame rate 2.14748e+09 is outside"},
        {8, two63, -1, "frame rate 9.22337e+18 is outside"},
        {8, "3000000", -1, "frame rate 3e+06 is outside"},
        {8, "1e-50", -1, "frame rate 1e-50 is outside"},
        {8, "0.99", -1, "frame rate 0.99 is outside"},
        {8, "120.5", -1, "is outside 1 to 120"},
        {8, "64k", -1, "frame rate '64k' is not a value"},
        {8, "1", 0, ""},
        {8, "120", 0, ""},
        {8, "12.5", 0, ""},
        {9, "0", -1, "channels 0 is outside 1 to 2"},
        {9, "-0", -1, "channels 0 is outside 1 to 2"},
        {9, "-1", -1, "channels -1 is outside"},
        {9, "300", -1, "channels 300 is outside"},
        {9, "3", -1, "channels 3 is outside"},
        {9, "2", 0, "audio format"},
        {10, "0", -1, "sample rate 0 is outside 8000 to 96000"},
        {10, "-1", -1, "sample rate -1 is outside"},
        {10, "7999", -1, "sample rate 7999 is outside"},
        {10, "96001", -1, "sample rate 96001 is outside"},
        {11, "0", -1, "video bit rate 0 is outside 1 to 100000"},
        {11, "-0", -1, "video bit rate 0 is outside"},
        {11, "-1", -1, "video bit rate -1 is outside"},
        {11, "2147483647", -1, "video bit rate 2147483647"},
        {11, "100000", 0, ""},
        {11, "1", 0, ""},
        {12, "0", 0, ""},  // AMR takes its lowest mode
        {12, "-0", 0, ""},
        {12, "-1", -1, "audio bit rate (AMR) -1 is outside"},
        {12, "2147483647", -1, "audio bit rate (AMR) 2147483647 is outside"},
        {13, "0", 0, ""},
        {13, "-1", 0, ""},
        {13, "7", 0, ""},  // any other code is H.263
        {14, "0", 0, ""},
        {14, "-1", 0, ""},
        {15, "nan", -1, "external address 'nan' is not dotted IPv4"},
        {15, "-0", -1, "external address '-0' is not dotted IPv4"},
        {15, "1.2.3.4.5.6.7", -1, "external address '1.2.3.4.5.6.7' is not dotted IPv4"},
        {15, "localhost", -1, "external address 'localhost' is not dotted IPv4"},
        {15, "10.1.2.3", 0, ""},
        {2, "1.2.3.4.5", -1, "video address '1.2.3.4.5' is not dotted IPv4"},
        {2, two31, -1, "video address '2147483648' is not dotted IPv4"},  // no shorthand number
        {3, "0", -1, "audio address '0' is not dotted IPv4"},
        {3, "-1", -1, "audio address '-1' is not dotted IPv4"},
        {3, "no.such.host.invalid", -1, "audio address 'no.such.host.invalid' is not dotted IPv4"},
        {2, std::string(256, 'a'), -1, "longer than 255"},
    };
    cases.insert(cases.end(), special.begin(), special.end());
    // The AAC range, with audio codec 2.
    struct AacCase {
        std::string bps;
        int result;
        const char* line;
    };
    FedEncoder n;
    for (const auto& c : cases) {
        const std::string line = WithField(c.field, c.word);
        MainPrintfCapture capture;
        EXPECT_EQ(n.Text(line), c.result) << line.substr(0, 90);
        // Two channels while the source gives one: the start works, the sound is refused with a line.
        if (c.field == 9 && c.word == "2") n.Sound(0);
        const std::string printed = Printed(capture);
        if (c.line[0] == '\0') {
            EXPECT_EQ(printed, "") << line.substr(0, 90);
        } else {
            EXPECT_NE(printed.find(c.line), std::string::npos) << line.substr(0, 90) << "\n printed: " << printed;
        }
        EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        // The node lives on, and starts the next good stream.
        MainPrintfCapture quiet;
        ASSERT_EQ(n.Text("init " + kGood), 0) << "after " << line.substr(0, 90);
    }
    for (const AacCase& a :
         {AacCase{"7999", -1, "audio bit rate (AAC) 7999 is outside 8000 to 320000"},
          AacCase{"320001", -1, "audio bit rate (AAC) 320001 is outside"},
          AacCase{"0", -1, "audio bit rate (AAC) 0 is outside"}, AacCase{"8000", 0, ""}, AacCase{"320000", 0, ""}}) {
        std::vector<std::string> f = Fields(kGood);
        f[12] = a.bps;
        f[14] = "2";
        MainPrintfCapture capture;
        EXPECT_EQ(n.Text("init " + Join(f)), a.result) << a.bps;
        const std::string printed = Printed(capture);
        if (a.line[0] != '\0') {
            EXPECT_NE(printed.find(a.line), std::string::npos) << printed;
        }
    }
}

TEST(C3gpAVEncoderUse, NamesAreResolvedOnceAndWrittenDotted) {
    FedEncoder n;
    MainPrintfCapture capture;
    ASSERT_EQ(n.Text("init 1 1 localhost localhost 40110 40112 176 144 25 1 8000 64 12200 2 0"), 0);
    n.node.OnMessage(CMessage(MSG_SDP, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(WaitFor([&] { return !n.sdp.Last().empty(); }));
    const std::string sdp = n.sdp.Last();
    EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("localhost"), std::string::npos) << sdp;
}

int32_t Step(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

// The RTP timestamps of the packets of the payload type read from the socket, until they are
// enough or the wait for an event runs out. (A quiet while is no end: a loaded machine may hold
// an encoder's thread for longer.)
std::vector<uint32_t> RtpTimes(UdpTestReceiver& r, uint8_t pt, const std::function<bool(const std::vector<uint32_t>&)>& enough) {
    std::vector<uint32_t> times;
    WaitFor([&] {
        for (std::vector<uint8_t> p = r.Receive(0); !p.empty(); p = r.Receive(0))
            if (p.size() >= 12 && (p[1] & 0x7F) == pt)
                times.push_back((uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7]);
        return enough(times);
    });
    return times;
}

// Enough once the first and the last time lie at least ticks apart, with at least distinct times.
std::function<bool(const std::vector<uint32_t>&)> Spanning(int32_t ticks, size_t distinct = 0) {
    return [ticks, distinct](const std::vector<uint32_t>& t) {
        return !t.empty() && Step(t.front(), t.back()) >= ticks && std::set<uint32_t>(t.begin(), t.end()).size() >= distinct;
    };
}

TEST(C3gpAVEncoderUse, SourceStartingItsTimesAgainIsSentAtOnce) {
    const uint16_t vport = FreeUdpPortPair(), aport = FreeUdpPortPair();
    ASSERT_TRUE(vport != 0 && aport != 0);
    UdpTestReceiver video(htonl(INADDR_LOOPBACK), vport), audio(htonl(INADDR_LOOPBACK), aport);
    FedEncoder n;
    MainPrintfCapture capture;
    ASSERT_EQ(n.Text("init 1 1 127.0.0.1 127.0.0.1 " + std::to_string(vport) + " " + std::to_string(aport) +
                     " 176 144 25 1 8000 64 12200 2 0"),
              0);
    // 2 s of media, then the source's stop and start: its times begin at 0 again; 0.5 s more.
    int k = 0;
    auto run = [&](double seconds) {
        for (double t = 0; t < seconds - 1e-9; t += 0.04, ++k) {
            n.Picture(t, k);
            n.Sound(t);
            n.Sound(t + 0.02);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the encoders' queues keep up
        }
    };
    run(2.0);
    run(0.5);
    const std::vector<uint32_t> v = RtpTimes(video, 96, Spanning(static_cast<int32_t>(2.4 * 90000), 50 + 11));
    const std::vector<uint32_t> a = RtpTimes(audio, 97, Spanning(static_cast<int32_t>(2.2 * 8000)));
    n.Text("init 0 1 127.0.0.1 127.0.0.1 40120 40122 176 144 25 1 8000 64 12200 2 0");  // the last audio goes
    std::set<uint32_t> pictures(v.begin(), v.end());
    // 50 + 12 pictures fed; the H.263 encoder holds none back. Before the fix the 12 after the
    // restart lay behind the first run and were all skipped.
    EXPECT_GE(pictures.size(), 50u + 11u) << "pictures sent";
    for (size_t i = 1; i < v.size(); ++i) ASSERT_GE(Step(v[i - 1], v[i]), 0) << "video packet " << i;
    ASSERT_FALSE(v.empty());
    // 2.5 s of pictures at 90 kHz, the restart counted as one picture's gap.
    EXPECT_GE(Step(v.front(), v.back()), static_cast<int32_t>(2.4 * 90000));
    ASSERT_FALSE(a.empty());
    for (size_t i = 1; i < a.size(); ++i) ASSERT_GT(Step(a[i - 1], a[i]), 0) << "audio packet " << i;
    // The audio's clock (8000 Hz) covers the sound after the restart too.
    EXPECT_GE(Step(a.front(), a.back()), static_cast<int32_t>(2.2 * 8000));
}

TEST(C3gpAVEncoderUse, VideoNoEncoderTakesIsRefusedAndNothingIsSent) {
    const uint16_t vport = FreeUdpPortPair(), aport = FreeUdpPortPair();
    ASSERT_TRUE(vport != 0 && aport != 0);
    UdpTestReceiver video(htonl(INADDR_LOOPBACK), vport), audio(htonl(INADDR_LOOPBACK), aport);
    const std::string ports = std::to_string(vport) + " " + std::to_string(aport);
    struct Case {
        std::string size, rate;
        int codec;
        const char* line;
    } cases[] = {
        {"2 2", "25", 3, "width and height 2x2: MPEG-4 takes even widths and heights of 16 to 4096"},
        {"8 8", "25", 4, "width and height 8x8: H.264 takes even widths"},
        {"320 240", "25", 1, "width and height 320x240: H.261 takes 176x144 or 352x288"},
        {"14 14", "25", 2, "width and height 14x14: H.263 takes even widths"},
        {"176 144", "1e-50", 2, "frame rate 1e-50 is outside 1 to 120"},
    };
    FedEncoder n;
    for (const auto& c : cases) {
        MainPrintfCapture capture;
        const std::string line = "init 1 1 127.0.0.1 127.0.0.1 " + ports + " " + c.size + " " + c.rate +
                                 " 1 8000 64 12200 " + std::to_string(c.codec) + " 0";
        EXPECT_EQ(n.Text(line), -1) << line;
        const std::string printed = Printed(capture);
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        n.Sound(0);
        n.Picture(0, 0);
    }
    n.node.OnMessage(CMessage(MSG_SDP, nullptr, false, ROUTE_LOCAL));
    EXPECT_TRUE(video.Receive(500).empty());
    EXPECT_TRUE(audio.Receive(100).empty());
    EXPECT_EQ(n.sdp.Last(), "") << "nothing announced";
}

TEST(C3gpAVEncoderUse, BridgeStartFailsWhenTheVideoEncoderCannotOpen) {
    // Past the node's check (a caller of the bridge): H.261 at 320x240, which its encoder refuses.
    const uint16_t vport = FreeUdpPortPair(), aport = FreeUdpPortPair();
    ASSERT_TRUE(vport != 0 && aport != 0);
    UdpTestReceiver video(htonl(INADDR_LOOPBACK), vport), audio(htonl(INADDR_LOOPBACK), aport);
    RegisterLiveEncoderNodes();
    std::FILE* log = std::tmpfile();
    std::FILE* previous = SetLogOutput(log);
    CEncoderTransmitter3gp bridge;
    ASSERT_EQ(
        bridge.Init(true, true, 1, 8000, 12200, "127.0.0.1", vport, "127.0.0.1", aport, 320, 240, 64, 25, 1, 0, ""), 0);
    EXPECT_LT(bridge.Start(), 0);
    EXPECT_EQ(bridge.GetError(), "the H261 video encoder cannot open 320x240 at 25 frames/s and 64 kbit/s");
    std::vector<int16_t> pcm(160, 1000);
    for (int i = 0; i < 20; ++i) bridge.ForwardAudio(pcm.data(), 320, i * 0.02);
    EXPECT_TRUE(audio.Receive(300).empty());
    EXPECT_TRUE(video.Receive(100).empty());
    SetLogOutput(previous);
    std::fclose(log);
}

std::vector<std::string>* g_terminal = nullptr;
bool KeepTerminalLine(const std::string& line) {
    if (g_terminal) g_terminal->push_back(line);
    return true;
}

TEST(C3gpAVEncoderUse, AMinuteOfH263WithTheDefaultLogIsQuiet) {
    // 60 s of media time fed at once: H.263 at 64 kbit/s of a busy picture clips coefficients
    // all the time. What would reach the terminal: our log lines, the node's printed lines and
    // FFmpeg's terminal lines.
    std::vector<std::string> terminal;
    g_terminal = &terminal;
    SetFfmpegLogTerminal(&KeepTerminalLine);
    ResetFfmpegLogKinds();
    std::FILE* log = std::tmpfile();
    std::FILE* previous = SetLogOutput(log);
    // FFmpeg's default writer, and the encoders' own complaints, go to the standard error.
    std::fflush(stderr);
    std::FILE* errors = std::tmpfile();
    const int savedStderr = dup(2);
    dup2(fileno(errors), 2);
    size_t printed = 0;
    {
        FedEncoder n;
        MainPrintfCapture capture;
        ASSERT_EQ(n.Text("init 1 1 127.0.0.1 127.0.0.1 40130 40132 176 144 25 1 8000 64 12200 2 0"), 0);
        for (int k = 0; k < 60 * 25; ++k) {
            n.Picture(k * 0.04, k * 5);
            n.Sound(k * 0.04);
            n.Sound(k * 0.04 + 0.02);
            if (k % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string all = Printed(capture);
        printed = static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
    }
    SetLogOutput(previous);
    std::fflush(stderr);
    dup2(savedStderr, 2);
    close(savedStderr);
    auto lines = [](std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        size_t n = 0;
        for (int ch; (ch = std::fgetc(f)) != EOF;) n += ch == '\n';
        std::fclose(f);
        return n;
    };
    const size_t ours = lines(log) + lines(errors);
    SetFfmpegLogTerminal(nullptr);
    g_terminal = nullptr;
    EXPECT_LT(ours + printed + terminal.size(), 5u)
        << ours << " log and stderr, " << printed << " printed, " << terminal.size() << " from FFmpeg";
}

}  // namespace

namespace {

// MPEG-2 (always two B-pictures) through orv-rtp-send's live encoder, read from a UDP socket:
// every picture has its own RTP time, and those times follow the display order the bitstream
// gives (the temporal reference of the RFC 2250 header, counted from each I-picture's group).
TEST(C3gpAVEncoderUse, Mpeg2PicturesCarryTheirPresentationTimes) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    const std::string yuv = dir.File("in.yuv");
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25",
                               "-frames:v", "50", "-pix_fmt", "yuv420p", "-f", "rawvideo", yuv},
                              dir.File("ff.out"), dir.File("ff.err")),
              0)
        << ReadFile(dir.File("ff.err"));
    const uint16_t port = FreeUdpPortPair();
    ASSERT_NE(port, 0);
    UdpTestReceiver rx(htonl(INADDR_LOOPBACK), port);
    ChildProcess sender({std::string(ORV_BINARY_DIR) + "/bin/orv-rtp-send", "--to", "127.0.0.1:" + std::to_string(port),
                         "--sdp", dir.File("x.sdp"), "--yuv", yuv, "--in-size", "176x144", "--video", "mpeg2", "--size",
                         "176x144", "--fps", "25", "--kbps", "512"},
                        dir.File("tx.out"), dir.File("tx.err"));
    struct Picture {
        uint32_t ts;
        int tr, type;
    };
    std::vector<Picture> pictures;  // in arrival (decode) order
    bool begin = true;
    const auto take = [&](const std::vector<uint8_t>& p) {
        if (p.size() < 16 || (p[1] & 0x7F) != 32) return;
        const uint32_t ts = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
        if (begin) pictures.push_back({ts, ((p[12] & 3) << 8) | p[13], p[14] & 7});
        EXPECT_EQ(pictures.back().ts, ts) << "one time for every packet of a picture";
        begin = (p[1] & 0x80) != 0;  // the marker ends a picture
    };
    // Every packet until the sender has ended and the socket is read empty after it: a quiet
    // while is no end, since a loaded machine may start the sender late.
    int status = -1;
    bool ended = false;
    WaitFor(
        [&] {
            for (std::vector<uint8_t> p = rx.Receive(0); !p.empty(); p = rx.Receive(0)) take(p);
            if (ended) return true;
            status = sender.Wait(0);
            ended = status != -1;
            return false;
        },
        60000);
    EXPECT_EQ(status, 0) << ReadFile(dir.File("tx.err"));
    ASSERT_GE(pictures.size(), 45u);
    std::vector<uint32_t> times;
    for (const auto& q : pictures) times.push_back(q.ts - pictures[0].ts);
    std::vector<uint32_t> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two pictures share a time";
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_EQ(sorted[i] - sorted[i - 1], 3600u) << i;
    EXPECT_NE(sorted, times) << "B-pictures come after the picture shown behind them";
    // Within the group that starts at each I-picture, time - 3600 x temporal reference is one value.
    size_t groupStart = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i].type == 1) groupStart = i;
        const size_t first = groupStart;
        EXPECT_EQ(times[i] - 3600u * pictures[i].tr, times[first] - 3600u * pictures[first].tr)
            << "picture " << i << " type " << pictures[i].type << " tr " << pictures[i].tr;
    }
}

}  // namespace
