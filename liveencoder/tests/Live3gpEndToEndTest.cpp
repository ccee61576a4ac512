// The 3GP node end to end: orvante --headless runs a script with the test source, the resizer
// and the audio converter feeding the node, whose session description goes through kel and
// qcomm to orv-liveserver. ffmpeg starts from the stored SDP chunk before "start" and decodes
// our RTP; tshark on lo checks the packets.
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/Base64Decode.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {


constexpr bool kSanitized = kUnderSanitizer;

constexpr int kWidth = 176, kHeight = 144;
constexpr double kFrameSeconds = 0.04;

struct Pair {
    const char* name;
    int videoCodec, audioCodec;
    int channels, sampleRate, audioBps, videoKbps;
    const char* videoRtpmap;  // encoding name in the SDP
    const char* audioRtpmap;
};

const Pair kPairs[] = {
    {"H263_AMR", 2, 0, 1, 8000, 12200, 64, "H263-2000", "AMR"},
    {"H264_AAC", 4, 2, 2, 44100, 64000, 256, "H264", "MP4A-LATM"},
    {"MPEG4_AAC", 3, 2, 2, 44100, 64000, 256, "MP4V-ES", "MP4A-LATM"},
    {"H261_AMR", 1, 0, 1, 8000, 12200, 256, "H261", "AMR"},
};

std::vector<std::string> Fields(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(line);
    while (std::getline(in, f, sep)) out.push_back(f);
    return out;
}

// The payload type of "m=KIND PORT RTP/AVP PT" and the rtpmap name of that type.
struct Medium {
    int port = 0, pt = -1;
    std::string encoding, fmtp;
};

std::map<std::string, Medium> Media(const std::string& sdp) {
    std::map<std::string, Medium> media;
    Medium* at = nullptr;
    for (const auto& l : Lines(sdp)) {
        if (l.rfind("m=", 0) == 0) {
            const auto f = Fields(l.substr(2), ' ');
            if (f.size() < 4) continue;
            at = &media[f[0]];
            at->port = std::stoi(f[1]);
            at->pt = std::stoi(f[3]);
            if (at->pt == 31) at->encoding = "H261";  // static payload types need no rtpmap line
        } else if (at && l.rfind("a=rtpmap:" + std::to_string(at->pt) + " ", 0) == 0) {
            const std::string v = l.substr(l.find(' ') + 1);
            at->encoding = v.substr(0, v.find('/'));
        } else if (at && l.rfind("a=fmtp:" + std::to_string(at->pt) + " ", 0) == 0) {
            at->fmtp = l.substr(l.find(' ') + 1);
        }
    }
    return media;
}

// Where the source puts its square (top left corner) in each picture, moving it 2 pixels a
// picture, and the pictures where it turns.
struct Model {
    std::vector<std::pair<int, int>> corner;
    std::vector<int> bounces;
};

Model SourceModel(int pictures) {
    Model m;
    int x = 0, y = 0, dx = 1, dy = 1;
    const int maxX = kWidth - 16, maxY = kHeight - 16;
    for (int k = 0; k < pictures; ++k) {
        x += 2 * dx;
        y += 2 * dy;
        bool b = false;
        if (x < 0) {
            x = 0;
            dx = -dx;
            b = true;
        }
        if (x > maxX) {
            x = maxX;
            dx = -dx;
            b = true;
        }
        if (y < 0) {
            y = 0;
            dy = -dy;
            b = true;
        }
        if (y > maxY) {
            y = maxY;
            dy = -dy;
            b = true;
        }
        m.corner.emplace_back(x, y);
        if (b) m.bounces.push_back(k);
    }
    return m;
}

// The top left corner of the 16 x 16 block that stands out most from the 4 pixels around it.
std::pair<int, int> FindSquare(const uint8_t* y) {
    const int W = kWidth + 1;
    std::vector<int64_t> sum(static_cast<size_t>(W) * (kHeight + 1), 0);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            sum[(r + 1) * W + c + 1] = y[r * kWidth + c] + sum[r * W + c + 1] + sum[(r + 1) * W + c] - sum[r * W + c];
    auto box = [&](int x0, int y0, int x1, int y1) {  // [x0, x1) x [y0, y1), clipped
        x0 = std::clamp(x0, 0, kWidth), x1 = std::clamp(x1, 0, kWidth);
        y0 = std::clamp(y0, 0, kHeight), y1 = std::clamp(y1, 0, kHeight);
        const int64_t s = sum[y1 * W + x1] - sum[y0 * W + x1] - sum[y1 * W + x0] + sum[y0 * W + x0];
        return std::make_pair(s, static_cast<int64_t>(x1 - x0) * (y1 - y0));
    };
    double best = -1e9;
    std::pair<int, int> at{-1, -1};
    for (int r = 0; r + 16 <= kHeight; ++r)
        for (int c = 0; c + 16 <= kWidth; ++c) {
            const auto inner = box(c, r, c + 16, r + 16);
            const auto outer = box(c - 4, r - 4, c + 20, r + 20);
            const int64_t ringArea = outer.second - inner.second;
            const double ring = ringArea > 0 ? static_cast<double>(outer.first - inner.first) / ringArea : 0;
            const double score = static_cast<double>(inner.first) / 256.0 - ring;
            if (score > best) best = score, at = {c, r};
        }
    return at;
}

// Times (s) where 10 ms windows of the decoded sound turn unpredictable: the tone and its faint
// noise follow a two-tap predictor closely, the source's click does not.
std::vector<double> ClickOnsets(const std::vector<int16_t>& pcm, int rate) {
    const size_t win = static_cast<size_t>(rate) / 100;
    std::vector<double> residual;
    for (size_t at = 0; at + win <= pcm.size(); at += win) {
        double r11 = 0, r12 = 0, r22 = 0, r01 = 0, r02 = 0, r00 = 0;
        for (size_t i = at + 2; i < at + win; ++i) {
            const double x0 = pcm[i], x1 = pcm[i - 1], x2 = pcm[i - 2];
            r11 += x1 * x1, r12 += x1 * x2, r22 += x2 * x2, r01 += x0 * x1, r02 += x0 * x2, r00 += x0 * x0;
        }
        const double det = r11 * r22 - r12 * r12;
        double e = r00;
        if (std::fabs(det) > 1e-9) {
            const double a = (r01 * r22 - r02 * r12) / det, b = (r02 * r11 - r01 * r12) / det;
            e = r00 - a * r01 - b * r02;
        }
        residual.push_back(e / static_cast<double>(win));
    }
    if (residual.empty()) return {};
    std::vector<double> sorted = residual;
    std::sort(sorted.begin(), sorted.end());
    const double floor = sorted[sorted.size() / 2];
    std::vector<double> onsets;
    double last = -1;
    for (size_t k = 0; k < residual.size(); ++k) {
        const double t = static_cast<double>(k * win) / rate;
        if (residual[k] > 6 * floor && floor > 0) {
            if (last < 0 || t - last > 0.15) onsets.push_back(t);
            last = t;
        }
    }
    return onsets;
}

void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

class Live3gpEndToEnd : public ::testing::TestWithParam<Pair> {};

TEST_P(Live3gpEndToEnd, HeadlessGraphStreamsWhatFfmpegAndTsharkSee) {
    const Pair& c = GetParam();
    const bool shortRun = kSanitized;
    if (shortRun && std::string(c.name) != "H263_AMR") GTEST_SKIP() << "one short pair only in sanitizer trees";
    if (!HaveProgram("ffmpeg") || !HaveProgram("dumpcap") || !HaveProgram("tshark"))
        GTEST_SKIP() << "no ffmpeg or tshark";
    const int seconds = shortRun ? 4 : 10;
    const int pictures = seconds * 25;

    TempDir home;
    home.Write(
        "inputs/sources.cfg",
        "selecteddevice=test\nfile=\nvideocapturedevice=\nvideoinputpin=\naudiocapturedevice=\naudioinputpin=\n");
    const std::string uploaded = home.File("uploaded");
    fs::create_directories(uploaded);

    ChildProcess server({kBin + "orv-liveserver", "--port", "0", "--dir", uploaded}, home.File("server.out"),
                        home.File("server.err"));
    int serverPort = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = ReadFile(home.File("server.out"));
            const size_t at = log.find("listening on 127.0.0.1:");
            if (at == std::string::npos) return false;
            serverPort = std::atoi(log.c_str() + at + 23);
            return serverPort > 0;
        },
        10000))
        << ReadFile(home.File("server.err"));

    const uint16_t vport = FreeUdpPortPair();
    const uint16_t aport = FreeUdpPortPair();
    ASSERT_TRUE(vport != 0 && aport != 0 && aport != vport);

    std::ostringstream script;
    script << "begingraph\naddselectedsource\nadd resizer\nadd avcconv\nadd 3gp\nadd kel\nadd qcomm\n"
              "link 0 1\nlink 1 2\nlink 1 3\nlink 2 4\nlink 3 4\nlink 4 5\nlink 5 6\n"
           << "msg 2 init " << kWidth << " " << kHeight << " 0 0 0 0\n"
           << "msg 3 init " << c.channels << " " << c.sampleRate << "\n"
           << "msg 6 init e2e3gp 127.0.0.1 " << serverPort << "\n"
           << "msg 4 init 1 1 127.0.0.1 127.0.0.1 " << vport << " " << aport << " " << kWidth << " " << kHeight
           << " 25 " << c.channels << " " << c.sampleRate << " " << c.videoKbps << " " << c.audioBps << " "
           << c.videoCodec << " " << c.audioCodec << "\n"
           << "printf e2e script done\n";
    home.Write("scripts/autostart.orv", script.str());

    ChildProcess orvante({kBin + "orvante", "--headless", "--home", home.Path()}, home.File("orvante.out"),
                         home.File("orvante.err"), true);
    ASSERT_TRUE(orvante.Started());
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(home.File("orvante.out")).find("e2e script done") != std::string::npos; }, 30000))
        << ReadFile(home.File("orvante.out"));

    // The node's first session description, stored by the server as a chunk.
    std::string sdp;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& e : fs::directory_iterator(uploaded)) {
                sdp = ReadFile(e.path().string());
                if (!sdp.empty()) return true;
            }
            return false;
        },
        30000))
        << ReadFile(home.File("orvante.out")) << ReadFile(home.File("server.out"));
    ASSERT_EQ(sdp.back(), '\0') << "the chunk holds the text with its end";
    sdp.pop_back();
    WriteFile(home.File("x.sdp"), sdp);
    auto media = Media(sdp);
    ASSERT_EQ(media.size(), 2u) << sdp;
    EXPECT_EQ(media["video"].port, vport) << sdp;
    EXPECT_EQ(media["audio"].port, aport) << sdp;
    EXPECT_EQ(media["video"].encoding, c.videoRtpmap) << sdp;
    EXPECT_EQ(media["audio"].encoding, c.audioRtpmap) << sdp;

    const std::string pcap = home.File("cap.pcap");
    ChildProcess capture(
        {"dumpcap", "-q", "-i", "lo", "-f",
         "udp dst port " + std::to_string(vport) + " or udp dst port " + std::to_string(aport), "-w", pcap},
        home.File("cap.out"), home.File("cap.err"));
    if (!WaitFor([&] { return ReadFile(home.File("cap.err")).find("Capturing on") != std::string::npos; }, 30000))
        GTEST_SKIP() << "capturing on lo is not permitted here: " << ReadFile(home.File("cap.err"));

    // Decoded pictures (luma) and the sound (one channel). FFmpeg 5.1's AMR decoder keeps only
    // the first frame of a packet that holds several, so AMR is decoded from the captured
    // payloads instead (as a storage file).
    const bool amr = c.audioCodec != 2;
    std::vector<std::string> outputs = {"-map",     "0:v",  "-fps_mode", "passthrough", "-enc_time_base",   "-1",
                                        "-pix_fmt", "gray", "-f",        "rawvideo",    home.File("v.gray")};
    if (!amr) outputs.insert(outputs.end(), {"-map", "0:a", "-ac", "1", "-f", "s16le", home.File("a.raw")});
    FfmpegRtpReceiver ffmpeg(home.File("x.sdp"), {"-analyzeduration", "1000000"}, outputs, home.File("ff.err"));
    const std::vector<uint16_t> ports = {vport, static_cast<uint16_t>(vport + 1), aport,
                                         static_cast<uint16_t>(aport + 1)};
    ASSERT_TRUE(ffmpeg.WaitBound(ports)) << ffmpeg.Errors();

    ASSERT_TRUE(orvante.WriteInput("start\n"));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the source runs on the real clock
    ASSERT_TRUE(orvante.WriteInput("stop\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the encoders' last frames
    EXPECT_EQ(ffmpeg.Finish(ports), 255) << ffmpeg.Errors();
    capture.Signal(SIGINT);
    capture.Wait();
    orvante.Signal(SIGTERM);
    EXPECT_EQ(orvante.Wait(), 0);

    // The wire.
    const std::string fields = home.File("fields.txt");
    ASSERT_EQ(RunChildProcess({"tshark",
                               "-r",
                               pcap,
                               "-d",
                               "udp.port==" + std::to_string(vport) + ",rtp",
                               "-d",
                               "udp.port==" + std::to_string(aport) + ",rtp",
                               "-Y",
                               "rtp",
                               "-T",
                               "fields",
                               "-E",
                               "separator=/t",
                               "-e",
                               "udp.dstport",
                               "-e",
                               "rtp.p_type",
                               "-e",
                               "rtp.ssrc",
                               "-e",
                               "rtp.seq",
                               "-e",
                               "rtp.timestamp",
                               "-e",
                               "rtp.payload"},
                              fields, home.File("tshark.err")),
              0)
        << ReadFile(home.File("tshark.err"));
    struct Packet {
        int pt;
        uint32_t ssrc, ts;
        int seq;
        std::vector<uint8_t> payload;
    };
    std::map<int, std::vector<Packet>> byPort;
    for (const auto& l : Lines(ReadFile(fields))) {
        const auto f = Fields(l, '\t');
        if (f.size() < 5) continue;
        byPort[std::stoi(f[0])].push_back({std::stoi(f[1]), static_cast<uint32_t>(std::stoul(f[2], nullptr, 0)),
                                           static_cast<uint32_t>(std::stoul(f[4])), std::stoi(f[3]),
                                           f.size() > 5 ? HexBytes(f[5]) : std::vector<uint8_t>{}});
    }
    for (const auto& [kind, port] :
         {std::make_pair(std::string("video"), vport), std::make_pair(std::string("audio"), aport)}) {
        SCOPED_TRACE(kind);
        const auto& packets = byPort[port];
        ASSERT_GT(packets.size(), 20u);
        std::set<uint32_t> ssrcs;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].pt, media[kind].pt) << i;
            ssrcs.insert(packets[i].ssrc);
            if (i > 0) {
                EXPECT_EQ((packets[i].seq - packets[i - 1].seq + 65536) % 65536, 1) << "gap before " << i;
            }
            if (i > 0 && kind == "video" && packets[i].ts != packets[i - 1].ts) {
                EXPECT_EQ(packets[i].ts - packets[i - 1].ts, 3600u) << "packet " << i;
            }
        }
        EXPECT_EQ(ssrcs.size(), 1u);
    }
    // The media times of the pictures sent, from their RTP timestamps (both media count from
    // the source's start).
    std::vector<double> sentPictures;
    for (const auto& p : byPort[vport])
        if (sentPictures.empty() || p.ts / 90000.0 != sentPictures.back()) sentPictures.push_back(p.ts / 90000.0);
    ASSERT_FALSE(byPort[aport].empty());
    const double audioStart = byPort[aport].front().ts / static_cast<double>(c.sampleRate);

    if (amr) {
        // Octet-aligned payloads: the CMR byte, the table of contents (F bit, type, Q), the frames.
        static const int kBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
        std::string file = "#!AMR\n";
        for (const auto& p : byPort[aport]) {
            std::vector<uint8_t> toc;
            size_t at = 1;
            while (at < p.payload.size()) {
                toc.push_back(p.payload[at]);
                if (!(p.payload[at++] & 0x80)) break;
            }
            for (uint8_t t : toc) {
                const int n = kBytes[(t >> 3) & 15];
                ASSERT_LE(at + n, p.payload.size());
                file += static_cast<char>(t & 0x7C);
                file.append(reinterpret_cast<const char*>(p.payload.data() + at), n);
                at += n;
            }
            EXPECT_EQ(at, p.payload.size());
        }
        WriteFile(home.File("a.amr"), file);
        ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-f", "amr", "-i", home.File("a.amr"), "-f",
                                   "s16le", home.File("a.raw")},
                                  home.File("amr.out"), home.File("amr.err")),
                  0);
        EXPECT_EQ(ReadFile(home.File("amr.err")), "");
    }

    // No decoder message. H.261 has no key frames: its first picture is always called no key.
    // When the first sender report of the second stream arrives, ffmpeg moves that stream's
    // times onto the reports' shared clock, which its muxer may call non-monotonic once; our
    // timestamps are checked on the wire above.
    std::string errors;
    for (const auto& l : Lines(ffmpeg.Errors())) {
        if (c.videoCodec == 1 && l.find("first frame is no keyframe") != std::string::npos) continue;
        if (l.find("non monotonically increasing dts to muxer") != std::string::npos) continue;
        errors += l + "\n";
    }
    EXPECT_EQ(errors, "");

    const std::string gray = ReadFile(home.File("v.gray"));
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    EXPECT_EQ(gray.size() % luma, 0u);
    const size_t decoded = gray.size() / luma;
    EXPECT_GE(static_cast<double>(decoded), 0.95 * pictures) << decoded << " pictures";
    EXPECT_LE(decoded, sentPictures.size());
    const std::string raw = ReadFile(home.File("a.raw"));
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    EXPECT_NEAR(static_cast<double>(pcm.size()) / c.sampleRate, seconds, 0.2);

    // The decoded pictures show the source's square where the source put it, and so tell which
    // picture each one is: a decoder may leave out a few at the start or the end.
    const Model model = SourceModel(static_cast<int>(sentPictures.size()) + 1);
    std::vector<std::pair<int, int>> found;
    for (size_t k = 0; k < decoded; ++k)
        found.push_back(FindSquare(reinterpret_cast<const uint8_t*>(gray.data()) + k * luma));
    size_t shift = 0;
    double bestError = 1e18;
    for (size_t s = 0; decoded > 0 && s + decoded <= sentPictures.size(); ++s) {
        double error = 0;
        for (size_t k = 0; k < decoded; ++k) {
            const size_t p = static_cast<size_t>(std::lround(sentPictures[k + s] / kFrameSeconds));
            if (p >= model.corner.size()) {
                error = 1e18;
                break;
            }
            error +=
                std::abs(found[k].first - model.corner[p].first) + std::abs(found[k].second - model.corner[p].second);
        }
        if (error < bestError) bestError = error, shift = s;
    }
    ASSERT_LT(bestError / std::max<size_t>(decoded, 1), 2.0) << "the square is not where the source put it";

    // Bounce to click: the source clicks in the first 0.1 s sound chunk it makes after the
    // bounce's picture; its generator makes each chunk once its start time has passed, so that
    // is the chunk holding the bounce's time (when both come in one pass) or the next one. Its
    // own offset is one of those two chunk starts minus the bounce; ours stays within 0.1 s of it.
    const std::vector<double> clicks = ClickOnsets(pcm, c.sampleRate);
    int checked = 0;
    for (size_t k = 0; k < decoded; ++k) {
        const double bounce = sentPictures[k + shift];
        const int p = static_cast<int>(std::lround(bounce / kFrameSeconds));
        if (std::find(model.bounces.begin(), model.bounces.end(), p) == model.bounces.end()) continue;
        // Late in the run the source's tone sweeps through the band the 8000 Hz sound keeps, where
        // a click stands out less.
        if (p < 10 || bounce > seconds - 1.0) continue;
        const double held = std::floor(p * kFrameSeconds / 0.1 + 1e-9) * 0.1 - p * kFrameSeconds;
        const double next = std::ceil(p * kFrameSeconds / 0.1 - 1e-9) * 0.1 - p * kFrameSeconds;
        double best = 1e9;
        for (double onset : clicks) {
            const double offset = audioStart + onset - bounce;
            if (std::fabs(offset - (held + next) / 2) < std::fabs(best - (held + next) / 2)) best = offset;
        }
        EXPECT_TRUE(best >= held - 0.1 && best <= next + 0.1) << "bounce at picture " << p << ": click " << best
                                                              << " s after it, the source's " << held << " or " << next;
        ++checked;
    }
    EXPECT_GT(checked, 0);

    // H.264: the stream decoded from the parameter sets of the SDP alone; the packetiser keeps
    // them out of the stream, and any that went in band would have to be the same. The
    // profile-level-id is that of the SPS.
    if (c.videoCodec == 4) {
        const std::string fmtp = media["video"].fmtp;
        const size_t at = fmtp.find("sprop-parameter-sets=");
        ASSERT_NE(at, std::string::npos) << fmtp;
        std::string sets = fmtp.substr(at + 21);
        sets = sets.substr(0, sets.find(';'));
        std::set<std::vector<uint8_t>> sprop, inBand;
        for (const auto& s : Fields(sets, ',')) sprop.insert(DecodeBase64(s));
        std::vector<uint8_t> sps;
        for (const auto& s : sprop)
            if (!s.empty() && (s[0] & 0x1F) == 7) sps = s;
        ASSERT_GE(sps.size(), 4u);
        char level[8];
        std::snprintf(level, sizeof level, "%02x%02x%02x", sps[1], sps[2], sps[3]);
        EXPECT_NE(fmtp.find(std::string("profile-level-id=") + level), std::string::npos) << fmtp;
        for (const auto& p : byPort[vport]) {
            if (p.payload.empty()) continue;
            const int type = p.payload[0] & 0x1F;
            if (type == 7 || type == 8) inBand.insert(p.payload);
            if (type == 24) {  // STAP-A: 16-bit sizes, then the units
                for (size_t q = 1; q + 2 <= p.payload.size();) {
                    const size_t n = (p.payload[q] << 8) | p.payload[q + 1];
                    if (q + 2 + n > p.payload.size()) break;
                    const int t = p.payload[q + 2] & 0x1F;
                    if (t == 7 || t == 8)
                        inBand.insert(std::vector<uint8_t>(p.payload.begin() + q + 2, p.payload.begin() + q + 2 + n));
                    q += 2 + n;
                }
            }
        }
        for (const auto& s : inBand) EXPECT_TRUE(sprop.count(s)) << "a parameter set in band differs from the SDP's";
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Live3gpEndToEnd, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
