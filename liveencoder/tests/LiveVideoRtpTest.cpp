// orv-rtp-send's live video encoders against real peers: ffmpeg receives our RTP from our SDP
// and decodes what it decodes from our elementary stream; tshark on lo sees the packets.
#include "liveencoder/tests/VideoTestTools.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace videotest;

const std::string kBin = std::string(ORV_BINARY_DIR) + "/bin/";

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A child process with its output in files; killed at the end if still running.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }
    bool Started() const { return m_pid > 0; }
    void Signal(int sig) {
        if (m_pid > 0) kill(m_pid, sig);
    }
    int Wait(int timeoutMs = 30000) {
        if (m_pid <= 0) return m_status;
        bool ended = WaitFor(
            [&] {
                int st = 0;
                pid_t r = waitpid(m_pid, &st, WNOHANG);
                if (r == m_pid) m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return r == m_pid;
            },
            timeoutMs);
        if (ended) m_pid = -1;
        return ended ? m_status : -1;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// An even port P with P and P + 1 free on 127.0.0.1.
uint16_t FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(a, reinterpret_cast<sockaddr*>(&s), sizeof s);
        socklen_t n = sizeof s;
        getsockname(a, reinterpret_cast<sockaddr*>(&s), &n);
        uint16_t p = ntohs(s.sin_port) & 0xFFFE;
        close(a);
        bool free = true;
        for (uint16_t q : {p, static_cast<uint16_t>(p + 1)}) {
            int b = socket(AF_INET, SOCK_DGRAM, 0);
            s.sin_port = htons(q);
            if (bind(b, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) free = false;
            close(b);
        }
        if (free && p > 1024) return p;
    }
    return 0;
}

// The receive queue of a bound UDP port (bytes), or -1 when nothing is bound there.
long UdpQueue(uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) {
            size_t colon = queues.find(':');
            return colon == std::string::npos ? 0 : strtol(queues.c_str() + colon + 1, nullptr, 16);
        }
    }
    return -1;
}

std::vector<std::string> Hashes(const std::string& text) {
    std::vector<std::string> h;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // stream, dts, pts, duration, size, hash: decoder notes are no frames
        if (line.empty() || line[0] == '#' || std::count(line.begin(), line.end(), ',') != 5) continue;
        h.push_back(line.substr(line.rfind(',') + 1));
    }
    return h;
}

// The bytes of a line of hex digits; empty for any other line (tshark's own notes).
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Case {
    const char* video;
    int width, height, kbps;
    double minPsnr;
    const char* esFormat;
};

class LiveVideoRtp : public ::testing::TestWithParam<Case> {};

TEST_P(LiveVideoRtp, FfmpegDecodesOurSdpAsOurStream) {
    const Case& c = GetParam();
    if (!enctest::HaveTool("ffmpeg") || !enctest::HaveTool("tshark") || !enctest::HaveTool("dumpcap")) GTEST_SKIP() << "no ffmpeg or tshark";
    TempDir dir;
    const int count = 20;
    auto frames = TestFrames(dir.Path(), c.width, c.height, count, 10);
    ASSERT_EQ(frames.size(), static_cast<size_t>(count));
    const std::string yuv = dir.Path() + "/testsrc2_" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".yuv";
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    const std::string to = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> input = {"--yuv", yuv, "--in-size", size, "--video", c.video, "--size", size,
                                            "--fps", "10", "--kbps", std::to_string(c.kbps)};

    // The SDP alone first (the encoders are deterministic: the sending run makes the same one).
    std::vector<std::string> first = {kBin + "orv-rtp-send", "--to", to, "--sdp", dir.File("x.sdp"), "--seconds", "0",
                                      "--es-out", dir.File("es")};
    first.insert(first.end(), input.begin(), input.end());
    Child sdp(first, dir.File("sdp.out"), dir.File("sdp.err"));
    ASSERT_EQ(sdp.Wait(), 0) << Slurp(dir.File("sdp.err"));

    // dumpcap (tshark's capture engine) starts far quicker than tshark itself.
    Child capture({"dumpcap", "-q", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-w", dir.File("cap.pcap")},
                  dir.File("ts.out"), dir.File("ts.err"));
    ASSERT_TRUE(WaitFor([&] { return Slurp(dir.File("ts.err")).find("Capturing on") != std::string::npos; }, 30000))
        << Slurp(dir.File("ts.err"));
    Child receiver({"ffmpeg", "-v", "error", "-threads", "1", "-analyzeduration", "1000000", "-protocol_whitelist", "file,udp,rtp", "-i",
                    dir.File("x.sdp"), "-flush_packets", "1", "-f", "framemd5", dir.File("rx.md5")},
                   dir.File("ff.out"), dir.File("ff.err"));
    ASSERT_TRUE(WaitFor([&] { return UdpQueue(port) >= 0; }, 10000)) << "ffmpeg never bound " << port;

    std::vector<std::string> send = {kBin + "orv-rtp-send", "--to", to, "--sdp", dir.File("y.sdp")};
    send.insert(send.end(), input.begin(), input.end());
    Child sender(send, dir.File("tx.out"), dir.File("tx.err"));
    ASSERT_EQ(sender.Wait(), 0) << Slurp(dir.File("tx.err"));
    auto media = [](const std::string& sdp) { return sdp.substr(sdp.find("m=")); };
    EXPECT_EQ(media(Slurp(dir.File("x.sdp"))), media(Slurp(dir.File("y.sdp")))) << "the two runs differ";

    // Our stream decoded from the file: the reference, and its PSNR against the input.
    const std::string es = dir.File("es");
    enctest::CommandResult ref =
        enctest::RunCommand(std::string("ffmpeg -v error -f ") + c.esFormat + " -i " + es + " -f framemd5 -");
    const std::vector<std::string> want = Hashes(ref.output);
    ASSERT_EQ(want.size(), static_cast<size_t>(count)) << ref.output;
    // ffmpeg has read every datagram once its queue is empty; at SIGINT it decodes what it holds.
    EXPECT_TRUE(WaitFor([&] { return UdpQueue(port) == 0; }, 10000));
    receiver.Signal(SIGINT);
    EXPECT_EQ(receiver.Wait(), 255) << "ffmpeg did not end at SIGINT";  // its status when interrupted
    capture.Signal(SIGINT);
    capture.Wait();

    std::string errors = Slurp(dir.File("ff.err"));
    if (std::string(c.video) == "h261") {
        std::string rest;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);)
            if (line.find("first frame is no keyframe") == std::string::npos) rest += line + "\n";
        errors = rest;
    }
    EXPECT_EQ(errors, "");
    EXPECT_EQ(Hashes(Slurp(dir.File("rx.md5"))), want);

    const std::string raw = dir.File("dec.yuv");
    ASSERT_EQ(enctest::RunCommand(std::string("ffmpeg -v error -f ") + c.esFormat + " -i " + es +
                                  " -f rawvideo -pix_fmt yuv420p -y " + raw).status, 0);
    std::vector<uint8_t> decoded = enctest::ReadFile(raw);
    const size_t frameSize = frames[0].size(), luma = static_cast<size_t>(c.width) * c.height;
    ASSERT_EQ(decoded.size(), frameSize * count);
    double total = 0;
    for (int i = 0; i < count; ++i) total += PsnrY(frames[i].data(), decoded.data() + i * frameSize, luma);
    EXPECT_GE(total / count, c.minPsnr);

    // The packets on the wire.
    enctest::CommandResult pcap = enctest::RunCommand("tshark -r " + dir.File("cap.pcap") + " -T fields -e udp.payload");
    struct Packet {
        bool marker;
        uint32_t ts;
        std::vector<uint8_t> payload;
    };
    std::vector<Packet> packets;
    std::istringstream lines(pcap.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<uint8_t> b = FromHex(line);
        if (b.size() < 12 || (b[0] >> 6) != 2) continue;
        const size_t header = 12 + 4 * (b[0] & 15);
        packets.push_back({(b[1] & 0x80) != 0, (uint32_t(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7],
                           std::vector<uint8_t>(b.begin() + header, b.end())});
    }
    ASSERT_GT(packets.size(), static_cast<size_t>(count));
    int fuStarts = 0, fuEnds = 0;
    bool inFu = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        const bool lastOfTimestamp = i + 1 == packets.size() || packets[i + 1].ts != p.ts;
        EXPECT_EQ(p.marker, lastOfTimestamp) << "packet " << i;
        EXPECT_LE(p.payload.size(), 1460u);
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
            if (h.gobn == 0) {
                EXPECT_EQ(h.mbap, 0);
                EXPECT_EQ(h.quant, 0);
            }
            if (i + 1 < packets.size() && packets[i + 1].ts == p.ts) {
                H261Header n = ParseH261Header(packets[i + 1].payload.data());
                EXPECT_TRUE(h.ebit + n.sbit == 0 || h.ebit + n.sbit == 8) << "packet " << i;
            } else {
                EXPECT_EQ(ParseH261Header(packets[i + 1 < packets.size() ? i + 1 : i].payload.data()).sbit == 0 ||
                              i + 1 == packets.size(),
                          true);
            }
        }
    }
    if (std::string(c.video) == "h264") {
        EXPECT_GT(fuStarts, 0);
        EXPECT_EQ(fuStarts, fuEnds);
        EXPECT_FALSE(inFu);
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, LiveVideoRtp,
                         ::testing::Values(Case{"h264", 176, 144, 256, 35, "h264"},
                                           Case{"mpeg4", 176, 144, 256, 30, "m4v"},
                                           Case{"h263", 176, 144, 256, 30, "h263"},
                                           Case{"h261", 176, 144, 256, 28, "h261"},
                                           Case{"h261", 352, 288, 512, 28, "h261"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.video) + "_" + std::to_string(info.param.width);
                         });

}  // namespace
