// orv-rtp-send's live video encoders against real peers: ffmpeg receives our RTP from our SDP
// and decodes what it decodes from our elementary stream; tshark on lo sees the packets.
#include "liveencoder/tests/LiveTestText.h"
#include "liveencoder/tests/VideoTestTools.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace videotest;

// One run: the value for --video, the picture size and bit rate, the lowest mean luma PSNR in dB
// that passes, and the ffmpeg demuxer that reads the elementary stream, whose name can differ from
// the codec's (mpeg4 is read as m4v).
struct VideoCase {
    const char* video;
    int width, height, kbps;
    double minPsnr;
    const char* esFormat;
};

// gtest picks this up by its name and prints a failing case as, say, "h261 352x288 512k" instead
// of raw bytes.
void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.video << ' ' << c.width << 'x' << c.height << ' ' << c.kbps << "k";
}

class LiveVideoRtp : public ::testing::TestWithParam<VideoCase> {};

// The sender runs twice on the same input: first for the SDP and the elementary stream, then to
// send. Capture and receiver are up before the second run, since UDP repeats nothing that came too
// early.
TEST_P(LiveVideoRtp, FfmpegDecodesOurSdpAsOurStream) {
    const VideoCase& c = GetParam();
    // Real-time runs: the sanitizer trees send through x264 and through our own H.261 encoder only.
    if (kUnderSanitizer && !(std::string(c.video) == "h264" || (std::string(c.video) == "h261" && c.width == 176)))
        GTEST_SKIP() << "two encoders only in the sanitizer trees";
    if (!enctest::HaveTool("ffmpeg") || !enctest::HaveTool("tshark") || !enctest::HaveTool("dumpcap"))
        GTEST_SKIP() << "no ffmpeg or tshark";
    TempDir dir;
    const int count = 20;
    auto frames = TestFrames(dir.Path(), c.width, c.height, count, 10);
    ASSERT_EQ(frames.size(), static_cast<size_t>(count));
    // The sender reads its input from this path and no line here writes it, so the name has to
    // match the file TestFrames leaves in the folder.
    const std::string yuv =
        dir.Path() + "/testsrc2_" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".yuv";
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const uint16_t port = FreeUdpPortPair();
    ASSERT_NE(port, 0);
    const std::string to = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> input = {"--yuv",  yuv,  "--in-size", size, "--video", c.video,
                                            "--size", size, "--fps",     "10", "--kbps",  std::to_string(c.kbps)};

    // The SDP alone first (the encoders are deterministic: the sending run makes the same one).
    std::vector<std::string> first = {kBin + "orv-rtp-send", "--to", to,         "--sdp",       dir.File("x.sdp"),
                                      "--seconds",           "0",    "--es-out", dir.File("es")};
    first.insert(first.end(), input.begin(), input.end());
    // The file es comes from this run and the packets from the next, so comparing them rests on
    // both encodes giving the same bits.
    ChildProcess sdp(first, dir.File("sdp.out"), dir.File("sdp.err"));
    ASSERT_EQ(sdp.Wait(), 0) << ReadFile(dir.File("sdp.err"));

    // dumpcap (tshark's capture engine) starts far quicker than tshark itself.
    ChildProcess capture(
        {"dumpcap", "-q", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-w", dir.File("cap.pcap")},
        dir.File("ts.out"), dir.File("ts.err"));
    // Without this wait the sender could start before the capture does, and the packet checks
    // below would miss the first pictures.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.File("ts.err")).find("Capturing on") != std::string::npos; }, 30000))
        << ReadFile(dir.File("ts.err"));
    FfmpegRtpReceiver receiver(dir.File("x.sdp"), {"-analyzeduration", "1000000"},
                               {"-flush_packets", "1", "-f", "framemd5", dir.File("rx.md5")}, dir.File("ff.err"));
    // Datagrams to a port nobody has bound are lost, so sending waits for ffmpeg's socket.
    ASSERT_TRUE(receiver.WaitBound({port}, 10000)) << "ffmpeg never bound " << port;

    std::vector<std::string> send = {kBin + "orv-rtp-send", "--to", to, "--sdp", dir.File("y.sdp")};
    send.insert(send.end(), input.begin(), input.end());
    ChildProcess sender(send, dir.File("tx.out"), dir.File("tx.err"));
    ASSERT_EQ(sender.Wait(), 0) << ReadFile(dir.File("tx.err"));
    // Compares from the first m= line on; the session lines ahead of it may differ between the
    // runs.
    auto media = [](const std::string& sdp) { return sdp.substr(sdp.find("m=")); };
    EXPECT_EQ(media(ReadFile(dir.File("x.sdp"))), media(ReadFile(dir.File("y.sdp")))) << "the two runs differ";

    // Our stream decoded from the file: the reference, and its PSNR against the input.
    const std::string es = dir.File("es");
    enctest::CommandResult ref =
        enctest::RunCommand(std::string("ffmpeg -v error -f ") + c.esFormat + " -i " + es + " -f framemd5 -");
    const std::vector<std::string> want = FrameHashes(ref.output);
    ASSERT_EQ(want.size(), static_cast<size_t>(count)) << ref.output;
    // ffmpeg has read every datagram once its queue is empty; at SIGINT it decodes what it holds.
    EXPECT_TRUE(WaitFor([&] { return UdpReceiveQueue(port) == 0; }, 10000));
    EXPECT_EQ(receiver.Finish({port}), 255) << "ffmpeg did not end at SIGINT";  // its status when interrupted
    // Stopped only after the receiver is done, and waited for, so that the capture file is
    // complete before tshark reads it.
    capture.Signal(SIGINT);
    capture.Wait();

    std::string errors = receiver.Errors();
    // For H.261 this one message is tolerated; every other line is kept and still fails the
    // comparison with the empty text.
    if (std::string(c.video) == "h261") {
        std::string rest;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);)
            if (line.find("first frame is no keyframe") == std::string::npos) rest += line + "\n";
        errors = rest;
    }
    EXPECT_EQ(errors, "");
    // Equal lists mean the same pictures in the same order: a lost, damaged or repeated one shows.
    EXPECT_EQ(FrameHashes(ReadFile(dir.File("rx.md5"))), want);

    // A second decode, to pixels this time, because PSNR cannot be had from hashes.
    const std::string raw = dir.File("dec.yuv");
    ASSERT_EQ(enctest::RunCommand(std::string("ffmpeg -v error -f ") + c.esFormat + " -i " + es +
                                  " -f rawvideo -pix_fmt yuv420p -y " + raw)
                  .status,
              0);
    std::vector<uint8_t> decoded = enctest::ReadFileBytes(raw);
    // For 176x144 a 4:2:0 picture is 38016 bytes, of which the first 25344 are luma; only those
    // enter the PSNR.
    const size_t frameSize = frames[0].size(), luma = static_cast<size_t>(c.width) * c.height;
    ASSERT_EQ(decoded.size(), frameSize * count);
    double total = 0;
    for (int i = 0; i < count; ++i) total += PsnrY(frames[i].data(), decoded.data() + i * frameSize, luma);
    // The limit is on the mean of the 20 pictures, so a single weak one may lie below it.
    EXPECT_GE(total / count, c.minPsnr);

    // The packets on the wire.
    enctest::CommandResult pcap =
        enctest::RunCommand("tshark -r " + dir.File("cap.pcap") + " -T fields -e udp.payload");
    struct Packet {
        bool marker;
        uint32_t ts;
        std::vector<uint8_t> payload;
    };
    std::vector<Packet> packets;
    std::istringstream lines(pcap.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<uint8_t> b = HexBytes(line);
        // An RTP header has at least 12 bytes and carries version 2 in its top two bits; lines
        // that don't fit are passed over.
        if (b.size() < 12 || (b[0] >> 6) != 2) continue;
        // The low four bits count the CSRC entries of 4 bytes each: a first byte of 0x80 gives a
        // header of 12 bytes, 0x82 one of 20.
        const size_t header = 12 + 4 * (b[0] & 15);
        // The marker is the top bit of the second byte; the timestamp is big-endian in bytes 4 to
        // 7.
        packets.push_back({(b[1] & 0x80) != 0, (uint32_t(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7],
                           std::vector<uint8_t>(b.begin() + header, b.end())});
    }
    // More packets than pictures means that at least one picture was split, so the checks on
    // neighbouring packets have something to look at.
    ASSERT_GT(packets.size(), static_cast<size_t>(count));
    int fuStarts = 0, fuEnds = 0;
    bool inFu = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        // The marker belongs on the last packet of each picture and nowhere else. With timestamps
        // 0, 0, 9000 it is due on the second and third packets.
        const bool lastOfTimestamp = i + 1 == packets.size() || packets[i + 1].ts != p.ts;
        EXPECT_EQ(p.marker, lastOfTimestamp) << "packet " << i;
        EXPECT_LE(p.payload.size(), 1460u);
        // NAL type 28 is an FU-A fragment; its second byte holds the start bit (0x80) and the end
        // bit (0x40). Second bytes 0x85, 0x05, 0x45 make one whole unit: a start is allowed only
        // while none is open, and the end closes it.
        if (std::string(c.video) == "h264" && !p.payload.empty() && (p.payload[0] & 0x1F) == 28) {
            const bool start = p.payload[1] & 0x80, end = p.payload[1] & 0x40;
            EXPECT_EQ(start, !inFu) << "packet " << i;
            fuStarts += start;
            fuEnds += end;
            inFu = !end;
        }
        if (std::string(c.video) == "h261") {
            H261Header h = ParseH261Header(p.payload.data());
            EXPECT_EQ(h.i, 1);
            EXPECT_LE(h.gobn, c.width == 352 ? 12 : 5);
            EXPECT_LE(h.mbap, 31);
            // GOB number 0 says the packet begins at a GOB header, so there is no macroblock
            // address or quantizer to carry over.
            if (h.gobn == 0) {
                EXPECT_EQ(h.mbap, 0);
                EXPECT_EQ(h.quant, 0);
            }
            if (i + 1 < packets.size() && packets[i + 1].ts == p.ts) {
                H261Header n = ParseH261Header(packets[i + 1].payload.data());
                // A cut inside a byte puts that byte in both packets, and each says how many bits
                // to ignore. Cut after 3 bits, the first has ebit 5 and the next sbit 3, together
                // 8; a cut on a byte boundary gives 0.
                EXPECT_TRUE(h.ebit + n.sbit == 0 || h.ebit + n.sbit == 8) << "packet " << i;
            } else {
                // The first packet of the next picture must start on a whole byte. The last packet
                // has no successor: the index then stays on the packet itself, and the second
                // condition lets it pass.
                EXPECT_EQ(ParseH261Header(packets[i + 1 < packets.size() ? i + 1 : i].payload.data()).sbit == 0 ||
                              i + 1 == packets.size(),
                          true);
            }
        }
    }
    // At least one NAL unit was fragmented, or the FU-A checks above proved nothing, and none was
    // left open at the end.
    if (std::string(c.video) == "h264") {
        EXPECT_GT(fuStarts, 0);
        EXPECT_EQ(fuStarts, fuEnds);
        EXPECT_FALSE(inFu);
    }
}

// H.261 comes in both sizes because the GOB numbers reach 12 at 352x288 and only 5 at 176x144.
INSTANTIATE_TEST_SUITE_P(Encoders, LiveVideoRtp,
                         ::testing::Values(VideoCase{"h264", 176, 144, 256, 35, "h264"},
                                           VideoCase{"mpeg4", 176, 144, 256, 30, "m4v"},
                                           VideoCase{"h263", 176, 144, 256, 30, "h263"},
                                           VideoCase{"h261", 176, 144, 256, 28, "h261"},
                                           VideoCase{"h261", 352, 288, 512, 28, "h261"}),
                         [](const ::testing::TestParamInfo<VideoCase>& info) {
                             // The width keeps the names unique: h261 alone would stand for two
                             // cases.
                             return std::string(info.param.video) + "_" + std::to_string(info.param.width);
                         });

}  // namespace
