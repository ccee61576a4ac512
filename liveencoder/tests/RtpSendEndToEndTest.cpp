// orv-rtp-send against real peers: ffmpeg receives our RTP from our SDP and must decode what a
// decode of the file gives; tshark on lo checks the packets and reports on the wire.
#include "liveencoder/lib/rtp/RtpSession.h"
#include "liveencoder/lib/rtp/UdpNet.h"
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The exit status decides, so a program that is not installed also gives false; the tests use this
// to find out whether ffmpeg and tshark exist. The shell splits the text, so paths in it must have
// no spaces.
bool Runs(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }
// Runs a command with its standard output in a file.
bool RunsInto(const std::string& command, const std::string& file) {
    return system((command + " >" + file + " 2>/dev/null").c_str()) == 0;
}

// A child process with its output in files; killed at the end if still running.

double Goertzel(const std::vector<int16_t>& x, double frequency, double rate) {
    // s1 and s2 carry the filter's last two states. The result is a squared magnitude that grows
    // with the number of samples, so it is fit for comparing frequencies over the same samples,
    // not as a level.
    double k = 2 * std::cos(2 * M_PI * frequency / rate), s1 = 0, s2 = 0;
    for (int16_t v : x) {
        double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// decodeIn is used on the audio path alone: raw mu-law has no header to tell ffmpeg the format,
// rate and channel count.
struct Format {
    const char* name;      // --format
    const char* makeArgs;  // ffmpeg arguments that make the elementary stream from a test source
    const char* file;
    const char* decodeIn;  // demuxer options for the reference decode
};

// GoogleTest finds this by the argument's type and prints the name in place of the raw bytes.
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class RtpSendToFfmpeg : public ::testing::TestWithParam<Format> {};

TEST_P(RtpSendToFfmpeg, DecodesWhatTheFileDecodesTo) {
    const Format& f = GetParam();
    if (kUnderSanitizer && std::string(f.name) != "h264" && std::string(f.name) != "pcmu")
        GTEST_SKIP() << "one video and one audio format only in the sanitizer trees";
    if (!Runs("ffmpeg -version")) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    std::string es = dir.File(f.file);
    // Searching from position 0 makes rfind a prefix test.
    bool audio = std::string(f.name).rfind("pcm", 0) == 0;
    std::string source = audio ? "-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 1"
                               : "-f lavfi -i testsrc=size=176x144:rate=25 -t 1 -pix_fmt yuv420p";
    ASSERT_TRUE(Runs("ffmpeg -v error -y " + source + " " + f.makeArgs + " " + es));
    uint16_t port = FreeUdpPortPair();
    ASSERT_NE(port, 0);
    std::string sdp = dir.File("x.sdp");
    std::string to = "127.0.0.1:" + std::to_string(port);
    // This run is there for its SDP file, which ffmpeg must have before the real sender starts.
    ASSERT_TRUE(
        Runs(kBin + "orv-rtp-send --to " + to + " --sdp " + sdp + " --seconds 0 --es " + es + " --format " + f.name));

    // ffmpeg leaves a read only when a packet comes, so it is stopped while the stream still
    // flows: the input loops, and the first pass is compared once ffmpeg is well into the second.
    std::string received = dir.File(audio ? "rx.raw" : "rx.md5");
    std::string progress = dir.File("progress.txt");
    FfmpegRtpReceiver receiver(
        sdp, {}, {"-progress", progress, "-stats_period", "0.2", "-f", audio ? "s16le" : "framemd5", received},
        dir.File("ff.err"));
    ASSERT_TRUE(receiver.Started());
    // UDP sent to a port that is not yet bound is lost, and the received stream would then lack
    // the start of the first pass.
    ASSERT_TRUE(receiver.WaitBound({port}, 10000)) << "ffmpeg never bound " << port;

    // Gets an SDP file of its own, so the one ffmpeg was given stays as it was.
    ChildProcess sender({kBin + "orv-rtp-send", "--to", to, "--sdp", dir.File("y.sdp"), "--es", es, "--format", f.name,
                         "--seconds", "30"},
                        dir.File("tx.out"), dir.File("tx.err"));
    auto pastFirstPass = [&] {
        // The last "out_time_us=" of the progress file: 1.5 s of output is half into the second pass.
        std::string text = ReadFile(progress);
        // The last match is the newest report. 12 is the length of the key, and strtoll stops at
        // the end of the number.
        size_t at = text.rfind("out_time_us=");
        return at != std::string::npos && strtoll(text.c_str() + at + 12, nullptr, 10) > 1500000;
    };
    ASSERT_TRUE(WaitFor(pastFirstPass)) << ReadFile(dir.File("ff.err")) << ReadFile(dir.File("tx.err"));
    receiver.Signal(SIGINT);
    int ended = receiver.Wait();
    EXPECT_TRUE(ended == 0 || ended == 255) << "ffmpeg ended with " << ended;  // 255: stopped by the signal
    EXPECT_EQ(ReadFile(dir.File("ff.err")), "");
    EXPECT_EQ(ReadFile(dir.File("ff.err.out")), "");
    sender.Signal(SIGTERM);
    sender.Wait();
    EXPECT_EQ(ReadFile(dir.File("tx.err")), "");

    if (audio) {
        std::string reference = dir.File("ref.raw");
        ASSERT_TRUE(Runs(std::string("ffmpeg -v error ") + f.decodeIn + " -i " + es + " -f s16le " + reference));
        std::string got = ReadFile(received), want = ReadFile(reference);
        // The looped input makes the received audio longer than one pass, so it is cut to the
        // reference length before the comparison.
        ASSERT_GT(got.size(), want.size());
        got.resize(want.size());
        EXPECT_TRUE(got == want) << "decoded samples differ";
        std::vector<int16_t> samples(got.size() / 2);
        memcpy(samples.data(), got.data(), samples.size() * 2);
        // Equal samples could still both be wrong, so the 1000 Hz tone itself is checked: it must
        // hold over 1000 times the energy found at 700 and at 1300 Hz. One second at 8000 Hz has
        // whole cycles of all three, so the tone hardly leaks into the other two.
        double tone = Goertzel(samples, 1000, 8000);
        EXPECT_GT(tone, 1000 * Goertzel(samples, 700, 8000));
        EXPECT_GT(tone, 1000 * Goertzel(samples, 1300, 8000));
        return;
    }
    std::string reference = dir.File("ref.md5");
    ASSERT_TRUE(Runs("ffmpeg -v error -threads 1 -i " + es + " -f framemd5 " + reference));
    // One hash per frame. One second at 25 frames a second gives 25, and the longer received list
    // is cut to that first pass.
    std::vector<std::string> got = FrameHashes(ReadFile(received)), want = FrameHashes(ReadFile(reference));
    ASSERT_EQ(want.size(), 25u);
    ASSERT_GT(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
}

// -bf 0 turns B-frames off, so the frames are coded in display order.
const Format kFormats[] = {
    {"h264", "-c:v libx264 -bf 0 -g 25 -f h264", "a.h264", ""},
    {"h263", "-c:v h263 -f h263", "a.h263", ""},
    {"mpeg4", "-c:v mpeg4 -bf 0 -f m4v", "a.m4v", ""},
    {"mpeg2", "-c:v mpeg2video -bf 0 -f mpeg2video", "a.m2v", ""},
    {"pcmu", "-c:a pcm_mulaw -f mulaw", "a.ul", "-f mulaw -ar 8000 -ac 1"},
};
// The format name becomes part of the test name, where letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Formats, RtpSendToFfmpeg, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// getline gives no empty part after a closing separator, so one is added: "a,b," becomes a, b and
// an empty part. An RTP line from tshark ends in empty RTCP columns and would otherwise come out
// one short. An empty string gives no parts.
std::vector<std::string> Split(const std::string& s, char c) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, c)) parts.push_back(part);
    if (!s.empty() && s.back() == c) parts.push_back("");
    return parts;
}

// One captured datagram as tshark reads it.
struct Captured {
    // The port decides whether the RTP or the RTCP members are filled; the others keep their
    // zeros.
    double time = 0;
    int port = 0;
    int udpLength = 0;
    // RTP
    int version = 0, marker = 0, seq = 0;
    uint32_t ssrc = 0, timestamp = 0;
    // RTCP (compound: one entry per sub-packet)
    std::vector<int> types;
    uint32_t senderSsrc = 0, srTimestamp = 0, srPackets = 0, srOctets = 0;
    std::string cname;
};

// Base 0 takes hexadecimal with a 0x prefix as well as decimal, so one function reads SSRCs and
// counters.
uint32_t Number(const std::string& s) { return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 0)); }

TEST(RtpSendOnTheWire, PacketsAndReportsAsTsharkSeesThem) {
    if (!Runs("tshark -v") || !Runs("ffmpeg -version")) GTEST_SKIP() << "no tshark or ffmpeg";
    TempDir dir;
    std::string es = dir.File("a.h264");
    ASSERT_TRUE(
        Runs("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -pix_fmt yuv420p "
             "-c:v libx264 -bf 0 -g 25 -f h264 " +
             es));
    uint16_t port = FreeUdpPortPair();
    ASSERT_NE(port, 0);
    std::string pcap = dir.File("cap.pcap");
    // RTCP goes to the port after the RTP one, so the filter has to take both.
    std::string filter = "udp and (dst port " + std::to_string(port) + " or dst port " + std::to_string(port + 1) + ")";
    // Two later reports need at most 2 × 6.16 s; the capture stops itself well after.
    const int sendSeconds = 13;
    ChildProcess capture(
        {"tshark", "-i", "lo", "-a", "duration:" + std::to_string(sendSeconds + 10), "-f", filter, "-w", pcap},
        dir.File("ts.out"), dir.File("ts.err"));
    ASSERT_TRUE(capture.Started());
    // Sending before this message appears could lose the first packets, among them the report that
    // must come ahead of any RTP. If it does not appear within a minute, the test is skipped.
    if (!WaitFor([&] { return ReadFile(dir.File("ts.err")).find("Capture started") != std::string::npos; }, 60000))
        GTEST_SKIP() << "tshark cannot capture on lo: " << ReadFile(dir.File("ts.err"));

    const int payloadSize = 1000;
    ChildProcess sender(
        {kBin + "orv-rtp-send", "--to", "127.0.0.1:" + std::to_string(port), "--sdp", dir.File("x.sdp"), "--es", es,
         "--format", "h264", "--seconds", std::to_string(sendSeconds), "--payload-size", std::to_string(payloadSize)},
        dir.File("tx.out"), dir.File("tx.err"));
    ASSERT_EQ(sender.Wait(sendSeconds * 1000 + 20000), 0) << ReadFile(dir.File("tx.err"));
    // SIGINT lets tshark finish its file and exit with 0, so the file is read only after the wait.
    capture.Signal(SIGINT);
    ASSERT_EQ(capture.Wait(), 0) << ReadFile(dir.File("ts.err"));

    std::string fields = dir.File("fields.txt");
    std::string p = std::to_string(port), q = std::to_string(port + 1);
    // The ports are picked at run time, so -d tells tshark which one to decode as RTP and which as
    // RTCP. Columns follow the order of the -e options, and repeated values in one datagram are
    // joined by commas. The indices into v below depend on that order.
    ASSERT_TRUE(
        RunsInto("tshark -r " + pcap + " -d udp.port==" + p + ",rtp -d udp.port==" + q +
                     ",rtcp -T fields -E separator=/s -E aggregator=, -e frame.time_epoch -e udp.dstport -e "
                     "udp.length -e rtp.version -e rtp.marker -e rtp.seq -e rtp.ssrc -e rtp.timestamp -e rtcp.pt "
                     "-e rtcp.senderssrc -e rtcp.timestamp.rtp -e rtcp.sender.packetcount -e "
                     "rtcp.sender.octetcount -e rtcp.sdes.text",
                 fields));
    std::vector<Captured> all;
    std::istringstream in(ReadFile(fields));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> v = Split(line, ' ');
        ASSERT_GE(v.size(), 14u) << line;
        Captured c;
        c.time = std::stod(v[0]);
        c.port = std::stoi(v[1]);
        c.udpLength = std::stoi(v[2]);
        // std::stoi throws on empty text, so each kind of packet reads just its own columns. A
        // compound report has its types in one column, such as 200,202.
        if (c.port == port) {
            c.version = std::stoi(v[3]);
            c.marker = v[4] == "1" || v[4] == "True";
            c.seq = std::stoi(v[5]);
            c.ssrc = Number(v[6]);
            c.timestamp = Number(v[7]);
        } else {
            for (const auto& t : Split(v[8], ',')) c.types.push_back(std::stoi(t));
            c.senderSsrc = Number(Split(v[9], ',')[0]);
            // A receiver report has no sender information, so these three columns can be empty and
            // the zeros stay.
            if (!v[10].empty()) c.srTimestamp = Number(v[10]);
            if (!v[11].empty()) c.srPackets = Number(v[11]);
            if (!v[12].empty()) c.srOctets = Number(v[12]);
            c.cname = v[13];
        }
        all.push_back(c);
    }
    std::vector<size_t> rtp, rtcp;
    // Both lists hold indices into all, in capture order, so comparing an RTP index with an RTCP
    // one tells which came first.
    for (size_t i = 0; i < all.size(); ++i) (all[i].port == port ? rtp : rtcp).push_back(i);
    ASSERT_GT(rtp.size(), 300u) << ReadFile(dir.File("ts.err"));
    ASSERT_GE(rtcp.size(), 3u);

    // RTP: version 2, one SSRC, contiguous sequence numbers, payloads within the size, marker on
    // the last packet of each timestamp.
    std::set<uint32_t> ssrcs;
    for (size_t k = 0; k < rtp.size(); ++k) {
        const Captured& c = all[rtp[k]];
        EXPECT_EQ(c.version, 2);
        ssrcs.insert(c.ssrc);
        // The UDP length includes its own 8-byte header and the 12-byte RTP header.
        EXPECT_LE(c.udpLength - 8 - 12, payloadSize);
        bool lastOfTimestamp = k + 1 == rtp.size() || all[rtp[k + 1]].timestamp != c.timestamp;
        EXPECT_EQ(c.marker, lastOfTimestamp) << "packet " << k;
        if (k > 0) {
            // Sequence numbers have 16 bits: 65535 is followed by 0.
            EXPECT_EQ(c.seq, (all[rtp[k - 1]].seq + 1) & 0xFFFF) << "packet " << k;
        }
    }
    ASSERT_EQ(ssrcs.size(), 1u);
    uint32_t ssrc = *ssrcs.begin();

    // RTCP: an RR with SDES before any RTP, then SR with SDES at the randomised interval.
    std::string host = UdpHostAddress();
    std::string cname = RtpCanonicalName(host);
    ASSERT_LT(rtcp[0], rtp[0]);
    // 201 is a receiver report and 202 SDES: before any RTP there is nothing for a sender report
    // (200) to count.
    EXPECT_EQ(all[rtcp[0]].types, (std::vector<int>{201, 202}));
    std::set<uint32_t> reporters;
    for (size_t k = 0; k < rtcp.size(); ++k) {
        const Captured& c = all[rtcp[k]];
        reporters.insert(c.senderSsrc);
        EXPECT_EQ(c.cname, cname);
        if (k == 0) continue;
        EXPECT_EQ(c.types, (std::vector<int>{200, 202})) << "report " << k;
        double gap = c.time - all[rtcp[k - 1]].time;
        EXPECT_GE(gap, 2.05) << "report " << k;
        // The bound comes to 6.35 s; 0.04 s is one frame at 25 a second.
        EXPECT_LE(gap, 6.16 + 0.04 + 0.15) << "report " << k;  // the interval, a frame, scheduling
        EXPECT_EQ(c.senderSsrc, ssrc);
        // The report's totals must match the RTP captured before it. With reports at indices 0 and
        // 6 and RTP at 1 to 5, packets is 5 and next is 7. Octets count payload without headers.
        // Zero can stand for no later packet, because index 0 belongs to the first report.
        uint32_t packets = 0, octets = 0;
        size_t next = 0;
        for (size_t r : rtp) {
            if (r > rtcp[k]) {
                next = r;
                break;
            }
            ++packets;
            octets += static_cast<uint32_t>(all[r].udpLength - 8 - 12);
        }
        EXPECT_EQ(c.srPackets, packets) << "report " << k;
        EXPECT_EQ(c.srOctets, octets) << "report " << k;
        ASSERT_NE(next, 0u);
        // The report carries the timestamp of the RTP packet that follows it, so it goes out just
        // ahead of that frame.
        EXPECT_EQ(c.srTimestamp, all[next].timestamp) << "report " << k;
    }
    // The loop does not compare the first report's SSRC with the RTP one; a single reporter
    // overall ties it to the same source.
    EXPECT_EQ(reporters.size(), 1u);
}

}  // namespace
