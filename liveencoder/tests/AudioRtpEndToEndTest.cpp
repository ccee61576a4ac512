// A 10 s 1 kHz tone at 44100 Hz stereo through orv-rtp-send in every audio mode: ffmpeg decodes
// our RTP from our SDP without a word, and tshark on lo shows the RTP timestamps stepping by the
// samples each packet carries (counted from the payload itself).
#include "liveencoder/audio/AudioFrameParsers.h"
#include "liveencoder/tests/AudioMeasure.h"
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace audiomeasure;

namespace {


// A child process with its output in files; killed at the end if still running.

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

enum class Payload { Latm, AacHbr, Amr, Mpa, G711 };

// Samples per channel the payload carries, counted from its own headers; 0 for a continuation
// piece of a fragmented frame (it shares its frame's timestamp).
long SamplesInPayload(Payload kind, const std::vector<uint8_t>& p, bool marker, bool wideBand) {
    switch (kind) {
    case Payload::G711:
        return static_cast<long>(p.size());
    case Payload::Amr: {
        long frames = 0;
        for (size_t i = 1; i < p.size(); ++i) {  // after the CMR: ToC entries up to the one without F
            ++frames;
            if (!(p[i] & 0x80)) break;
        }
        return frames * (wideBand ? 320 : 160);
    }
    case Payload::AacHbr: {
        if (p.size() < 4) return -1;
        const long headers = ((p[0] << 8) | p[1]) / 16;
        const long auSize = ((p[2] << 8) | p[3]) >> 3;
        // A fragment carries one AU header with the whole size and less than that.
        if (headers == 1 && static_cast<long>(p.size()) - 4 < auSize) return -2;
        return headers * 1024;
    }
    case Payload::Latm:
        return marker ? 1024 : 0;  // one element per packet; the marker ends a long one's pieces
    case Payload::Mpa: {
        if (p.size() < 8) return -1;
        if (p[2] || p[3]) return 0;  // a later piece of a frame
        long frames = 0;
        size_t at = 4;
        while (at + 4 <= p.size()) {
            size_t n = MpegAudioFrameLength(p.data() + at);
            if (n == 0) return -1;
            ++frames;
            at += n;
        }
        return at > p.size() ? 0 : frames * 1152;  // the first piece of a long frame
    }
    }
    return -1;
}

}  // namespace

TEST(AudioRtpEndToEnd, EveryModeDecodesFromOurSdp) {
    // Ten real-time senders side by side: the encoders under the sanitizers cannot keep up.
    if (kUnderSanitizer) GTEST_SKIP() << "the sender's encoders under the sanitizers are too slow for this test";
    if (system("ffmpeg -version >/dev/null 2>&1") != 0 || system("tshark -v >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg or tshark missing";
    TempDir dir;
    const std::string pcm = dir.Path() + "/tone.pcm";
    {
        std::vector<int16_t> tone = Tone(1000, 44100, 441000, 12000, 2);
        std::ofstream f(pcm, std::ios::binary);
        for (int16_t s : tone) {  // little-endian
            f.put(static_cast<char>(s & 0xFF));
            f.put(static_cast<char>((s >> 8) & 0xFF));
        }
    }
    struct Case {
        std::string mode;
        std::vector<std::string> extra;
        int rate, channels;
        Payload payload;
        uint32_t clock;
    };
    const Case cases[] = {
        {"aac-latm", {}, 44100, 2, Payload::Latm, 44100},
        {"aac", {}, 44100, 2, Payload::AacHbr, 44100},
        // FFmpeg 5.1's AMR decoders keep only the first frame of a packet that holds several.
        {"amr", {"--rate", "8000", "--frames-per-packet", "1"}, 8000, 1, Payload::Amr, 8000},
        {"amr", {"--rate", "16000", "--bps", "23850", "--frames-per-packet", "1"}, 16000, 1, Payload::Amr, 16000},
        {"mp2", {}, 44100, 2, Payload::Mpa, 44100},
        {"mp2-pt14", {}, 44100, 2, Payload::Mpa, 90000},
        {"alaw", {}, 8000, 1, Payload::G711, 8000},
        {"ulaw", {}, 8000, 1, Payload::G711, 8000},
        {"g711-alaw", {}, 8000, 1, Payload::G711, 8000},
        {"g711-ulaw", {}, 8000, 1, Payload::G711, 8000},
    };
    // ffmpeg ends by itself once its input has been silent for its read time-out.
    struct Run {
        const Case* c;
        std::string name, sdp, wav, err;
        uint16_t port;
        std::vector<std::string> send;
        std::unique_ptr<FfmpegRtpReceiver> ffmpeg;
    };
    std::vector<Run> runs;
    std::string filter;
    for (const Case& c : cases) {
        Run r;
        r.c = &c;
        r.name = c.mode + "_" + std::to_string(c.rate);
        r.port = FreeUdpPortPair();
        ASSERT_NE(0, r.port);
        for (const Run& other : runs) ASSERT_NE(other.port, r.port);
        r.sdp = dir.Path() + "/" + r.name + ".sdp";
        r.wav = dir.Path() + "/" + r.name + ".wav";
        r.err = dir.Path() + "/" + r.name + ".ffmpeg";
        r.send = {kBin + "orv-rtp-send",
                  "--to",
                  "127.0.0.1:" + std::to_string(r.port),
                  "--sdp",
                  r.sdp,
                  "--pcm",
                  pcm,
                  "--in-rate",
                  "44100",
                  "--in-channels",
                  "2",
                  "--audio",
                  c.mode};
        r.send.insert(r.send.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> sdpOnly = r.send;
        sdpOnly.insert(sdpOnly.end(), {"--seconds", "0"});
        ASSERT_EQ(0, RunChildProcess(sdpOnly, "/dev/null", dir.Path() + "/" + r.name + ".log")) << r.name;
        filter += (filter.empty() ? "" : " or ") + std::string("udp port ") + std::to_string(r.port);
        runs.push_back(std::move(r));
    }
    const std::string cap = dir.Path() + "/all.pcap";
    ChildProcess tshark({"tshark", "-i", "lo", "-f", filter, "-w", cap}, "/dev/null", dir.Path() + "/tshark.err");
    ASSERT_TRUE(WaitFor([&] { return FileSize(cap) > 0; }, 30000));  // capturing
    // Each receiver starts just before its sender (a receiver waiting too long for its input
    // ends); they then wait out their read time-outs together.
    for (Run& r : runs) {
        r.ffmpeg = std::make_unique<FfmpegRtpReceiver>(
            r.sdp, std::vector<std::string>{"-analyzeduration", "1000000"},
            std::vector<std::string>{"-flush_packets", "1", "-f", "wav", "-y", r.wav}, r.err);
        ASSERT_TRUE(r.ffmpeg->WaitBound({r.port}, 30000)) << r.name;
        r.send.push_back("--fast");
        ASSERT_EQ(0, RunChildProcess(r.send, "/dev/null", dir.Path() + "/" + r.name + ".log")) << r.name;
    }
    for (Run& r : runs) EXPECT_EQ(0, r.ffmpeg->Wait(40000)) << r.name;
    tshark.Signal(SIGINT);
    tshark.Wait();

    for (Run& r : runs) {
        const Case& c = *r.c;
        SCOPED_TRACE(r.name);
        // Nothing but the receiver's end of input.
        EXPECT_EQ(r.sdp + ": Connection timed out\n", ReadFile(r.err));

        // The decode: WAV header by hand, then the first channel.
        std::string w = ReadFile(r.wav);
        ASSERT_GT(w.size(), 44u);
        auto le32 = [&](size_t at) {
            return static_cast<uint32_t>(static_cast<uint8_t>(w[at]) | static_cast<uint8_t>(w[at + 1]) << 8 |
                                         static_cast<uint8_t>(w[at + 2]) << 16 | static_cast<uint8_t>(w[at + 3]) << 24);
        };
        const int channels = static_cast<uint8_t>(w[22]);
        const uint32_t rate = le32(24);
        size_t at = 12;
        while (at + 8 <= w.size() && w.compare(at, 4, "data") != 0) at += 8 + le32(at + 4);
        ASSERT_LE(at + 8, w.size());
        at += 8;
        EXPECT_EQ(static_cast<uint32_t>(c.rate), rate);
        EXPECT_EQ(c.channels, channels);
        ASSERT_GT(channels, 0);
        std::vector<double> first;
        for (size_t i = at; i + 2 * static_cast<size_t>(channels) <= w.size(); i += 2 * static_cast<size_t>(channels))
            first.push_back(static_cast<int16_t>(static_cast<uint8_t>(w[i]) | static_cast<uint8_t>(w[i + 1]) << 8));
        const double seconds = static_cast<double>(first.size()) / rate;
        EXPECT_NEAR(10.0, seconds, 0.2);
        ASSERT_GT(first.size(), static_cast<size_t>(rate) * 3);
        std::vector<double> middle(first.begin() + static_cast<long>(first.size() / 4),
                                   first.begin() + static_cast<long>(first.size() / 4 + rate * 2));
        double best = 0, bestF = 0;
        for (double f = 990; f <= 1010; f += 0.25) {
            double a = GoertzelAmplitude(middle, f, rate);
            if (a > best) best = a, bestF = f;
        }
        EXPECT_NEAR(1000.0, bestF, 2.0);

        // The packets on the wire.
        const std::string fields = dir.Path() + "/" + r.name + ".fields";
        ASSERT_EQ(0, RunChildProcess({"tshark", "-r", cap, "-d", "udp.port==" + std::to_string(r.port) + ",rtp", "-Y",
                                      "rtp && udp.dstport==" + std::to_string(r.port), "-T", "fields", "-e",
                                      "rtp.timestamp", "-e", "rtp.marker", "-e", "rtp.payload"},
                                     fields, "/dev/null"));
        std::istringstream rows(ReadFile(fields));
        std::string row;
        std::vector<std::pair<uint32_t, long>> packets;  // timestamp, samples
        while (std::getline(rows, row)) {
            std::istringstream cols(row);
            std::string ts, marker, payload;
            cols >> ts >> marker >> payload;
            long samples = SamplesInPayload(c.payload, HexBytes(payload), marker == "1", c.rate == 16000);
            packets.emplace_back(static_cast<uint32_t>(std::stoul(ts)), samples);
        }
        ASSERT_GT(packets.size(), 10u);
        int checked = 0;
        for (size_t i = 0; i + 1 < packets.size(); ++i) {
            const uint32_t step = packets[i + 1].first - packets[i].first;
            const long samples = packets[i].second;
            ASSERT_NE(-1, samples) << i;
            if (samples <= 0) continue;  // a piece of a fragmented frame
            if (c.clock == static_cast<uint32_t>(c.rate)) {
                ASSERT_EQ(static_cast<uint32_t>(samples), step) << i;
            } else {
                ASSERT_NEAR(static_cast<double>(samples) * c.clock / c.rate, step, 1.0) << i;
            }
            ++checked;
        }
        EXPECT_GT(checked, 10);
    }
}
