// Sound against picture as a receiver places them: a marker file (a dark picture that flashes
// white at every whole second, a 1 kHz burst at every whole second) played by the file source
// into the 3GP node under orvante --headless. The test takes our RTP and RTCP on 127.0.0.1, has
// ffmpeg decode the video alone (relayed to it), decodes the sound alone from the payloads, and
// maps both to time through each medium's own sender reports. Then the same after a stop and start.
#include "liveencoder/tests/LipSyncWire.h"
#include "liveencoder/tests/LiveTestText.h"
#include "liveencoder/tests/UdpTestReceiver.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace lipsync;

namespace {

constexpr int kLipMarkerWidth = 176, kLipMarkerHeight = 144;

struct LipSyncCase {
    const char* name;
    int videoCodec, audioCodec;  // as the node's "init" line takes them
    int sampleRate, audioBps, videoKbps;
};

const LipSyncCase kLipSyncCases[] = {
    {"H264_AAC_8000", 4, 2, 8000, 16000, 256},    {"H264_AAC_16000", 4, 2, 16000, 32000, 256},
    {"H264_AAC_32000", 4, 2, 32000, 64000, 256},  {"H264_AAC_48000", 4, 2, 48000, 64000, 256},
    {"MPEG4_AAC_44100", 3, 2, 44100, 64000, 256}, {"H263_AMR", 2, 0, 8000, 12200, 128},
    {"H261_AMR_WB", 1, 0, 16000, 12650, 256},
};

void PrintTo(const LipSyncCase& c, std::ostream* os) { *os << c.name; }

struct LipDatagram {
    int stream;  // 0 video RTP, 1 video RTCP, 2 audio RTP, 3 audio RTCP
    std::vector<uint8_t> bytes;
    int phase;       // 0 before the restart, 1 after it
    double arrival;  // s since the relay began
};

// Receives the four ports the node sends to, keeps every datagram, and hands the video RTP on to
// the port ffmpeg listens on; with a port for the audio too, each of the four goes on to its
// counterpart (RTCP to the port above).
class LipRelay {
public:
    LipRelay(uint16_t vport, uint16_t aport, uint16_t forwardPort, uint16_t audioForwardPort = 0)
        : m_sockets{std::make_unique<UdpTestReceiver>(htonl(INADDR_LOOPBACK), vport),
                    std::make_unique<UdpTestReceiver>(htonl(INADDR_LOOPBACK), vport + 1),
                    std::make_unique<UdpTestReceiver>(htonl(INADDR_LOOPBACK), aport),
                    std::make_unique<UdpTestReceiver>(htonl(INADDR_LOOPBACK), aport + 1)} {
        m_out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_to.sin_port = htons(forwardPort);
        const uint16_t ports[4] = {forwardPort, static_cast<uint16_t>(forwardPort + 1), audioForwardPort,
                                   static_cast<uint16_t>(audioForwardPort + 1)};
        for (int s = 0; s < 4; ++s) {
            m_targets[s] = m_to;
            m_targets[s].sin_port = htons(ports[s]);
            m_forward[s] = s == 0 || audioForwardPort != 0;
        }
        m_begin = std::chrono::steady_clock::now();
        m_thread = std::thread([this] { Run(); });
    }
    ~LipRelay() {
        m_stop = true;
        m_thread.join();
        close(m_out);
    }
    bool Bound(uint16_t vport, uint16_t aport) const {
        return m_sockets[0]->Port() == vport && m_sockets[1]->Port() == vport + 1 && m_sockets[2]->Port() == aport &&
               m_sockets[3]->Port() == aport + 1;
    }
    void SetPhase(int phase) { m_phase = phase; }
    std::vector<LipDatagram> Taken() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_datagrams;
    }
    int SenderReportCount(int stream, int phase) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& d : m_datagrams)
            if (d.stream == stream && d.phase == phase) n += static_cast<int>(LipSenderReports(d.bytes).size());
        return n;
    }

private:
    void Run() {
        while (!m_stop) {
            bool any = false;
            for (int s = 0; s < 4; ++s) {
                std::vector<uint8_t> b = m_sockets[s]->Receive(s == 0 ? 20 : 0);
                if (b.empty()) continue;
                any = true;
                if (m_forward[s])
                    sendto(m_out, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&m_targets[s]),
                           sizeof m_targets[s]);
                const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_begin).count();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_datagrams.push_back({s, std::move(b), m_phase.load(), at});
            }
            (void)any;
        }
    }

    std::unique_ptr<UdpTestReceiver> m_sockets[4];
    int m_out = -1;
    sockaddr_in m_to{};
    sockaddr_in m_targets[4]{};
    bool m_forward[4] = {};
    std::chrono::steady_clock::time_point m_begin;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_phase{0};
    std::mutex m_mutex;
    std::vector<LipDatagram> m_datagrams;
    std::thread m_thread;
};

// The flashes ffmpeg's metadata filter printed: (pts in seconds, mean luma) per picture.
std::vector<std::pair<double, double>> LipPictureLuma(const std::string& text) {
    std::vector<std::pair<double, double>> out;
    double pts = -1;
    for (const auto& l : Lines(text)) {
        const size_t at = l.find("pts_time:");
        if (at != std::string::npos) pts = std::atof(l.c_str() + at + 9);
        const size_t y = l.find("lavfi.signalstats.YAVG=");
        if (y != std::string::npos && pts >= 0) out.emplace_back(pts, std::atof(l.c_str() + y + 23));
    }
    return out;
}

int LipFlashCount(const std::string& text) {
    int n = 0;
    for (const auto& [pts, luma] : LipPictureLuma(text)) n += luma > 128 ? 1 : 0;
    return n;
}

// The audio payloads as a file ffmpeg decodes, and the RTP timestamp of each coded frame in it.
struct LipCodedAudio {
    std::string file;
    std::vector<uint32_t> frameTimes;
    std::vector<int> framePhase;
    int samplesPerFrame = 0;
};

LipCodedAudio LipAudioFile(const std::vector<LipDatagram>& datagrams, const LipSyncCase& c) {
    LipCodedAudio out;
    const bool aac = c.audioCodec == 2;
    const bool wide = !aac && c.sampleRate != 8000;
    static const int kNb[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
    static const int kWb[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 5, 0, 0, 0, 0, 0};
    const int* const sizes = wide ? kWb : kNb;
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    int rateIndex = 0;
    while (kRates[rateIndex] != c.sampleRate) ++rateIndex;
    out.samplesPerFrame = aac ? 1024 : wide ? 320 : 160;
    if (!aac) out.file = wide ? "#!AMR-WB\n" : "#!AMR\n";
    for (const auto& d : datagrams) {
        if (d.stream != 2) continue;
        const size_t start = LipPayloadStart(d.bytes);
        if (start == 0) continue;
        const uint32_t ts = LipBe32(&d.bytes[4]);
        const uint8_t* p = d.bytes.data() + start;
        const size_t n = d.bytes.size() - start;
        if (aac) {
            // LATM without in-band configuration: PayloadLengthInfo, then the frame; written as ADTS.
            size_t at = 0, len = 0;
            while (at < n && p[at] == 255) len += 255, ++at;
            if (at >= n) continue;
            len += p[at++];
            if (at + len > n) continue;
            const size_t total = len + 7;
            const uint8_t h[7] = {0xFF,
                                  0xF1,
                                  static_cast<uint8_t>((1 << 6) | (rateIndex << 2)),
                                  static_cast<uint8_t>((1 << 6) | (total >> 11)),
                                  static_cast<uint8_t>(total >> 3),
                                  static_cast<uint8_t>(((total & 7) << 5) | 0x1F),
                                  0xFC};
            out.file.append(reinterpret_cast<const char*>(h), 7);
            out.file.append(reinterpret_cast<const char*>(p + at), len);
            out.frameTimes.push_back(ts);
            out.framePhase.push_back(d.phase);
        } else {
            // Octet-aligned: the CMR byte, the table of contents, the speech bytes.
            std::vector<uint8_t> toc;
            size_t at = 1;
            while (at < n) {
                toc.push_back(p[at]);
                if (!(p[at++] & 0x80)) break;
            }
            uint32_t frameTs = ts;
            for (uint8_t t : toc) {
                // The frame type as a plain int, and the table chosen by pointer: with the choice
                // inside the subscript, GCC 12 at -O1 with -fsanitize=undefined read the ToC byte of
                // the narrow-band branch from a stack slot only the wide branch stores (every frame
                // came out 12 bytes long).
                const int type = (t >> 3) & 15;
                const int bytes = sizes[type];
                if (at + bytes > n) break;
                out.file += static_cast<char>(t & 0x7C);
                out.file.append(reinterpret_cast<const char*>(p + at), bytes);
                at += bytes;
                out.frameTimes.push_back(frameTs);
                out.framePhase.push_back(d.phase);
                frameTs += out.samplesPerFrame;
            }
        }
    }
    return out;
}

// orvante --headless playing the marker file through the file source into the 3GP node, which
// sends to vport and aport; its session description (from the live server's stored chunk) in sdp.
void LipStartMarkerGraph(TempDir& home, const LipSyncCase& c, uint16_t vport, uint16_t aport,
                         std::unique_ptr<ChildProcess>& serverOut, std::unique_ptr<ChildProcess>& orvanteOut,
                         std::string& sdp) {
    // The marker file: 8 s, 25 pictures a second, the sound at 48000 Hz.
    const std::string marker = home.File("marker.avi");
    ASSERT_EQ(RunChildProcess({"ffmpeg",
                               "-v",
                               "error",
                               "-nostdin",
                               "-f",
                               "lavfi",
                               "-i",
                               "color=c=0x202020:s=176x144:r=25:d=8,drawbox=x=0:y=0:w=176:h=144:color=white:t=fill:"
                               "enable='eq(mod(n,25),0)'",
                               "-f",
                               "lavfi",
                               "-i",
                               "aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=48000:d=8",
                               "-c:v",
                               "mpeg4",
                               "-q:v",
                               "2",
                               "-g",
                               "25",
                               "-c:a",
                               "pcm_s16le",
                               marker},
                              home.File("mk.out"), home.File("mk.err")),
              0)
        << ReadFile(home.File("mk.err"));

    home.Write("inputs/sources.cfg", "selecteddevice=file\nfile=" + marker + "\n");
    const std::string uploaded = home.File("uploaded");
    fs::create_directories(uploaded);
    serverOut = std::make_unique<ChildProcess>(
        std::vector<std::string>{kBin + "orv-liveserver", "--port", "0", "--dir", uploaded}, home.File("server.out"),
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
        30000))
        << ReadFile(home.File("server.err"));

    std::ostringstream script;
    script << "begingraph\naddselectedsource\nadd resizer\nadd avcconv\nadd 3gp\nadd kel\nadd qcomm\n"
              "link 0 1\nlink 1 2\nlink 1 3\nlink 2 4\nlink 3 4\nlink 4 5\nlink 5 6\n"
           << "msg 2 init " << kLipMarkerWidth << " " << kLipMarkerHeight << " 0 0 0 0\n"
           << "msg 3 init 1 " << c.sampleRate << "\n"
           << "msg 6 init lipsync 127.0.0.1 " << serverPort << "\n"
           << "msg 4 init 1 1 127.0.0.1 127.0.0.1 " << vport << " " << aport << " " << kLipMarkerWidth << " "
           << kLipMarkerHeight << " 25 1 " << c.sampleRate << " " << c.videoKbps << " " << c.audioBps << " "
           << c.videoCodec << " " << c.audioCodec << "\n"
           << "printf lipsync script done\n";
    home.Write("scripts/autostart.orv", script.str());
    orvanteOut =
        std::make_unique<ChildProcess>(std::vector<std::string>{kBin + "orvante", "--headless", "--home", home.Path()},
                                       home.File("orvante.out"), home.File("orvante.err"), true);
    ASSERT_TRUE(orvanteOut->Started());
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(home.File("orvante.out")).find("lipsync script done") != std::string::npos; }, 30000))
        << ReadFile(home.File("orvante.out"));

    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& e : fs::directory_iterator(uploaded)) {
                sdp = ReadFile(e.path().string());
                if (!sdp.empty()) return true;
            }
            return false;
        },
        30000))
        << ReadFile(home.File("orvante.out"));
    if (!sdp.empty() && sdp.back() == '\0') sdp.pop_back();
}

// Stops the graph and waits until orvante has printed mark after it: the stop has been handled.
bool LipStopAndSettle(TempDir& home, ChildProcess& orvante, const std::string& mark) {
    return orvante.WriteInput("stop\nprintf " + mark + "\n") &&
           WaitFor([&] { return ReadFile(home.File("orvante.out")).find(mark) != std::string::npos; }, 30000);
}

class LipSyncMarker : public ::testing::TestWithParam<LipSyncCase> {};

TEST_P(LipSyncMarker, SoundAndPictureMeetThroughTheSenderReports) {
    const LipSyncCase& c = GetParam();
    if (kUnderSanitizer && std::string(c.name) != "H263_AMR") GTEST_SKIP() << "one case only in sanitizer trees";
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    TempDir home;
    const uint16_t vport = FreeUdpPortPair(), aport = FreeUdpPortPair(), fport = FreeUdpPortPair();
    ASSERT_TRUE(vport && aport && fport && vport != aport && fport != vport && fport != aport);
    LipRelay relay(vport, aport, fport);
    ASSERT_TRUE(relay.Bound(vport, aport));
    std::unique_ptr<ChildProcess> server, orvanteChild;
    std::string sdp;
    LipStartMarkerGraph(home, c, vport, aport, server, orvanteChild, sdp);
    if (HasFatalFailure()) return;
    ChildProcess& orvante = *orvanteChild;
    // The video alone, at the port the relay hands it to.
    std::string videoSdp;
    bool inVideo = true;
    for (const auto& l : Lines(sdp)) {
        std::string line = l;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            inVideo = line.rfind("m=video ", 0) == 0;
            if (inVideo) line = "m=video " + std::to_string(fport) + line.substr(line.find(' ', 8));
        }
        if (inVideo) videoSdp += line + "\n";
    }
    ASSERT_NE(videoSdp.find("m=video"), std::string::npos) << sdp;
    WriteFile(home.File("v.sdp"), videoSdp);
    // The filter prints each picture's mean luma at once to ffmpeg's log (a file of its own would
    // be written only at the end).
    const std::string luma = home.File("ff.err");
    FfmpegRtpReceiver ffmpeg(home.File("v.sdp"), {"-v", "info", "-analyzeduration", "500000"},
                             {"-copyts", "-map", "0:v", "-vf",
                              "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"},
                             luma);
    const std::vector<uint16_t> fports = {fport, static_cast<uint16_t>(fport + 1)};
    ASSERT_TRUE(ffmpeg.WaitBound(fports, 30000)) << ffmpeg.Errors();

    // Each run lasts until ffmpeg has shown four flashes and each medium has sent a report, and
    // goes on for half a second of pictures after the last flash, so that its sound has come too.
    const auto runUntil = [&](int flashes, int phase) {
        return WaitFor(
            [&] {
                const auto pictures = LipPictureLuma(ReadFile(luma));
                int seen = 0;
                double lastFlash = -1;
                for (const auto& [pts, y] : pictures)
                    if (y > 128) ++seen, lastFlash = pts;
                return seen >= flashes && !pictures.empty() && pictures.back().first > lastFlash + 0.5 &&
                       relay.SenderReportCount(1, phase) + relay.SenderReportCount(1, 0) > 0 &&
                       relay.SenderReportCount(3, phase) + relay.SenderReportCount(3, 0) > 0;
            },
            60000);
    };
    ASSERT_TRUE(orvante.WriteInput("start\n"));
    const auto counts = [&] {
        int n[4] = {0, 0, 0, 0};
        for (const auto& d : relay.Taken()) ++n[d.stream];
        return "datagrams " + std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]) + " " +
               std::to_string(n[3]) + "\n" + ReadFile(home.File("orvante.out"));
    };
    ASSERT_TRUE(runUntil(4, 0)) << ffmpeg.Errors() << counts();
    ASSERT_TRUE(LipStopAndSettle(home, orvante, "lipsync stopped"));
    const int firstRunFlashes = LipFlashCount(ReadFile(luma));
    relay.SetPhase(1);
    ASSERT_TRUE(orvante.WriteInput("start\n"));
    ASSERT_TRUE(runUntil(firstRunFlashes + 4, 1)) << ffmpeg.Errors() << counts();
    ASSERT_TRUE(orvante.WriteInput("stop\n"));
    EXPECT_EQ(ffmpeg.Finish(fports), 255);
    orvante.Signal(SIGTERM);
    EXPECT_EQ(orvante.Wait(), 0);

    const std::vector<LipDatagram> datagrams = relay.Taken();
    // One sender report of each medium maps it to time (they lie on one line for the session).
    LipSenderReport videoSr{}, audioSr{};
    bool haveVideoSr = false, haveAudioSr = false;
    uint32_t firstVideoTs = 0, firstPhase1VideoTs = 0;
    bool haveFirstVideo = false, havePhase1Video = false;
    for (const auto& d : datagrams) {
        if (d.stream == 1 && !haveVideoSr && !LipSenderReports(d.bytes).empty())
            videoSr = LipSenderReports(d.bytes).front(), haveVideoSr = true;
        if (d.stream == 3 && !haveAudioSr && !LipSenderReports(d.bytes).empty())
            audioSr = LipSenderReports(d.bytes).front(), haveAudioSr = true;
        if (d.stream == 0 && LipPayloadStart(d.bytes)) {
            // ffmpeg counts its times from the first RTP timestamp that is not 0 (it takes 0 for
            // "none yet"), and our first picture is stamped 0.
            if (!haveFirstVideo && LipBe32(&d.bytes[4]) != 0)
                firstVideoTs = LipBe32(&d.bytes[4]), haveFirstVideo = true;
            if (d.phase == 1 && !havePhase1Video) firstPhase1VideoTs = LipBe32(&d.bytes[4]), havePhase1Video = true;
        }
    }
    ASSERT_TRUE(haveVideoSr && haveAudioSr && haveFirstVideo && havePhase1Video);

    // The pictures, at the RTP timestamps ffmpeg's times stand for.
    std::vector<double> flashes[2];
    std::vector<uint32_t> videoTimestamps;
    for (const auto& d : datagrams)
        if (d.stream == 0 && LipPayloadStart(d.bytes)) videoTimestamps.push_back(LipBe32(&d.bytes[4]));
    int matched = 0;
    const auto pictures = LipPictureLuma(ReadFile(luma));
    for (const auto& [pts, y] : pictures) {
        const uint32_t ts = firstVideoTs + static_cast<uint32_t>(std::llround(pts * 90000));
        if (std::find(videoTimestamps.begin(), videoTimestamps.end(), ts) != videoTimestamps.end()) ++matched;
        if (y <= 128) continue;
        const int phase = static_cast<int32_t>(ts - firstPhase1VideoTs) >= 0 ? 1 : 0;
        // The flash that opens a run has no quiet before its burst (a run may have stopped within
        // one), so its burst's start is not told apart: it is not paired.
        if (static_cast<int32_t>(ts - (phase == 0 ? firstVideoTs : firstPhase1VideoTs)) < 45000) continue;
        flashes[phase].push_back(LipMediaTime(videoSr, ts, 90000));
    }
    // ffmpeg's times are those of the RTP timestamps (a few pictures around the restart may be
    // given times of its own).
    EXPECT_GE(matched, 0.95 * static_cast<double>(pictures.size())) << "decoded pictures' times are no RTP timestamps";

    // The sound, decoded alone; each decoded frame placed at its RTP timestamp.
    const LipCodedAudio coded = LipAudioFile(datagrams, c);
    WriteFile(home.File(c.audioCodec == 2 ? "a.aac" : "a.amr"), coded.file);
    ASSERT_EQ(
        RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", home.File(c.audioCodec == 2 ? "a.aac" : "a.amr"),
                         "-ac", "1", "-f", "s16le", home.File("a.raw")},
                        home.File("dec.out"), home.File("dec.err")),
        0)
        << ReadFile(home.File("dec.err"));
    const std::string raw = ReadFile(home.File("a.raw"));
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    ASSERT_EQ(pcm.size(), coded.frameTimes.size() * coded.samplesPerFrame) << "the decoder kept every frame";
    std::vector<double> bursts[2];
    for (size_t i : LipBurstStarts(pcm, c.sampleRate)) {
        const size_t frame = i / coded.samplesPerFrame;
        const uint32_t ts = coded.frameTimes[frame] + static_cast<uint32_t>(i % coded.samplesPerFrame);
        bursts[coded.framePhase[frame]].push_back(LipMediaTime(audioSr, ts, c.sampleRate));
    }

    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "first run" : "after the restart");
        int pairs = 0;
        for (double v : flashes[phase]) {
            double best = 1e9;
            for (double a : bursts[phase])
                if (std::fabs(a - v) < std::fabs(best)) best = a - v;
            if (std::fabs(best) > 0.3) continue;  // that burst was not sent (the run's edges)
            ++pairs;
            EXPECT_LE(std::fabs(best), 0.010) << "sound minus picture at the flash of " << v << " s: " << best << " s";
        }
        EXPECT_GE(pairs, 2) << flashes[phase].size() << " flashes, " << bursts[phase].size() << " bursts";
    }
}

// The times of the lines "KEY: T" that an ffmpeg filter printed.
std::vector<double> LipPrintedTimes(const std::string& text, const std::string& key) {
    std::vector<double> out;
    for (const auto& l : Lines(text)) {
        const size_t at = l.find(key);
        if (at != std::string::npos) out.push_back(std::atof(l.c_str() + at + key.size()));
    }
    return out;
}

// gst-launch's caps for each medium of an SDP text: its rtpmap and fmtp as rtpbin's sink caps.
std::vector<std::pair<std::string, std::string>> LipRtpCaps(const std::string& sdp) {
    std::vector<std::pair<std::string, std::string>> out;  // (medium, caps)
    for (const auto& l : Lines(sdp)) {
        std::string line = l;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            const std::string medium = line.substr(2, line.find(' ') - 2);
            const std::string payload = line.substr(line.rfind(' ') + 1);
            out.push_back({medium, "application/x-rtp,media=(string)" + medium + ",payload=(int)" + payload});
        } else if (!out.empty() && line.rfind("a=rtpmap:", 0) == 0) {
            const std::string map = line.substr(line.find(' ') + 1);  // H264/90000
            const size_t slash = map.find('/');
            out.back().second += ",encoding-name=(string)" + map.substr(0, slash) +
                                 ",clock-rate=(int)" + std::to_string(std::atoi(map.c_str() + slash + 1));
        } else if (!out.empty() && line.rfind("a=fmtp:", 0) == 0) {
            std::istringstream params(line.substr(line.find(' ') + 1));
            std::string param;
            while (std::getline(params, param, ';')) {
                const size_t b = param.find_first_not_of(' '), eq = param.find('=');
                if (b == std::string::npos || eq == std::string::npos) continue;
                const std::string value = param.substr(eq + 1);
                out.back().second += "," + param.substr(b, eq - b) + "=(string)\"" +
                                     value.substr(0, value.find_last_not_of(" \t") + 1) + "\"";
            }
        }
    }
    return out;
}

// GStreamer's own lip sync: rtpbin plays the marker stream into one Matroska file, whose flashes
// and bursts ffmpeg finds. Once both media have sent a sender report they meet within 20 ms, and
// from 1 s after a stop and start within 40 ms.
TEST(LipSyncMarkerGstreamer, RtpbinPlaysSoundWithPicture) {
    const LipSyncCase& c = kLipSyncCases[1];  // H.264 with AAC at 16000 Hz
    if (kUnderSanitizer) GTEST_SKIP() << "real-time encoders are too slow under the sanitizers";
    if (!HaveProgram("ffmpeg") || !HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "no ffmpeg or gst-launch-1.0";
    TempDir home;
    const uint16_t vport = FreeUdpPortPair(), aport = FreeUdpPortPair();
    const uint16_t gv = FreeUdpPortPair(), ga = FreeUdpPortPair();
    ASSERT_TRUE(vport && aport && gv && ga);
    ASSERT_EQ(std::set<uint16_t>({vport, aport, gv, ga}).size(), 4u);
    LipRelay relay(vport, aport, gv, ga);
    ASSERT_TRUE(relay.Bound(vport, aport));
    std::unique_ptr<ChildProcess> server, orvanteChild;
    std::string sdp;
    LipStartMarkerGraph(home, c, vport, aport, server, orvanteChild, sdp);
    if (HasFatalFailure()) return;
    ChildProcess& orvante = *orvanteChild;

    // rtpbin's own lip sync, in the buffer mode that takes each packet's time from its RTP
    // timestamp alone: where the receiver is slow to read its sockets (a loaded machine), its
    // arrival clock would move each medium on its own, which is the receiver's timing, not the
    // stream's. The sender reports map both media to one time, as any receiver maps them.
    const auto caps = LipRtpCaps(sdp);
    ASSERT_EQ(caps.size(), 2u) << sdp;
    ASSERT_EQ(caps[0].first, "video");
    ASSERT_EQ(caps[1].first, "audio");
    const std::string mkv = home.File("out.mkv");
    std::vector<std::string> argv = {"gst-launch-1.0", "-e", "-q", "rtpbin", "name=r", "buffer-mode=none"};
    const uint16_t ports[2] = {gv, ga};
    for (int m = 0; m < 2; ++m) {
        const std::string n = std::to_string(m);
        argv.insert(argv.end(), {"udpsrc", "port=" + std::to_string(ports[m]), "!", caps[m].second, "!",
                                 "r.recv_rtp_sink_" + n, "udpsrc", "port=" + std::to_string(ports[m] + 1), "!",
                                 "application/x-rtcp", "!", "r.recv_rtcp_sink_" + n});
    }
    argv.insert(argv.end(), {"r.", "!", "rtph264depay", "!", "queue", "!", "decodebin", "!", "videoconvert", "!",
                             "video/x-raw,format=I420", "!", "queue", "!", "mux."});
    argv.insert(argv.end(), {"r.", "!", "rtpmp4adepay", "!", "queue", "!", "decodebin", "!", "audioconvert", "!",
                             "audioresample", "!",
                             "audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(c.sampleRate), "!", "queue",
                             "!", "mux."});
    argv.insert(argv.end(), {"matroskamux", "name=mux", "!", "filesink", "location=" + mkv});
    ChildProcess gst(argv, home.File("gst.out"), home.File("gst.err"));
    ASSERT_TRUE(WaitFor(
        [&] {
            return UdpReceiveQueue(gv) >= 0 && UdpReceiveQueue(gv + 1) >= 0 && UdpReceiveQueue(ga) >= 0 &&
                   UdpReceiveQueue(ga + 1) >= 0;
        },
        30000))
        << ReadFile(home.File("gst.err"));

    // The pictures of a phase as the relay passed them on (one a video RTP timestamp), in order,
    // and how many had gone before both media had sent a sender report (-1: not both yet).
    // Counted in pictures sent, not in time: a loaded machine may send them late or in a lump.
    const auto pictureCount = [&](int phase, int& beforeReports) {
        bool video = false, audio = false, any = false;
        uint32_t last = 0;
        int pictures = 0;
        beforeReports = -1;
        for (const auto& d : relay.Taken()) {
            if (d.phase != phase) continue;
            video = video || (d.stream == 1 && !LipSenderReports(d.bytes).empty());
            audio = audio || (d.stream == 3 && !LipSenderReports(d.bytes).empty());
            if (beforeReports < 0 && video && audio) beforeReports = pictures;
            if (d.stream != 0 || d.bytes.size() < 12) continue;
            const uint32_t ts = LipBe32(&d.bytes[4]);
            if (!any || ts != last) ++pictures;
            any = true;
            last = ts;
        }
        return pictures;
    };
    constexpr int kFps = 25;
    int reported[2] = {-1, -1}, pictures[2] = {0, 0};
    ASSERT_TRUE(orvante.WriteInput("start\n"));
    // Four seconds of pictures once both media have reported.
    ASSERT_TRUE(WaitFor(
        [&] {
            pictures[0] = pictureCount(0, reported[0]);
            return reported[0] >= 0 && pictures[0] >= reported[0] + 4 * kFps;
        },
        60000));
    ASSERT_TRUE(LipStopAndSettle(home, orvante, "lipsync stopped"));
    relay.SetPhase(1);
    ASSERT_TRUE(orvante.WriteInput("start\n"));
    ASSERT_TRUE(WaitFor(
        [&] {
            pictures[1] = pictureCount(1, reported[1]);
            return pictures[1] >= 5 * kFps;
        },
        60000));
    ASSERT_TRUE(LipStopAndSettle(home, orvante, "lipsync stopped again"));
    ASSERT_TRUE(WaitFor([&] { return UdpReceiveQueue(gv) == 0 && UdpReceiveQueue(ga) == 0; }, 30000))
        << ReadFile(home.File("gst.err"));
    gst.Signal(SIGINT);
    EXPECT_EQ(gst.Wait(30000), 0) << ReadFile(home.File("gst.err"));
    orvante.Signal(SIGTERM);
    EXPECT_EQ(orvante.Wait(), 0);

    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "info", "-nostdin", "-copyts", "-i", mkv, "-map", "0:v", "-vf",
                               "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"},
                              home.File("v.out"), home.File("v.err")),
              0)
        << ReadFile(home.File("v.err"));
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "info", "-nostdin", "-copyts", "-i", mkv, "-map", "0:a", "-af",
                               "silencedetect=n=0.1:d=0.3", "-f", "null", "-"},
                              home.File("a.out"), home.File("a.err")),
              0)
        << ReadFile(home.File("a.err"));
    const auto luma = LipPictureLuma(ReadFile(home.File("v.err")));
    ASSERT_FALSE(luma.empty());
    const std::vector<double> bursts = LipPrintedTimes(ReadFile(home.File("a.err")), "silence_end: ");
    // Each picture of the file is a picture sent, in order (the file's times follow the RTP
    // timestamps, not the arrivals). The receiver may leave out a picture now and then (1 of 369
    // in one of 30 loaded runs); that moves the later ones by a picture, which the margins below
    // (half a second and more) absorb.
    pictures[0] = pictureCount(0, reported[0]);
    pictures[1] = pictureCount(1, reported[1]);
    const size_t sent = static_cast<size_t>(pictures[0] + pictures[1]);
    ASSERT_LE(luma.size(), sent);
    ASSERT_GE(luma.size() + 2, sent) << "GStreamer kept all but at most 2 of the pictures sent";
    int checked[2] = {0, 0};
    for (size_t i = 0; i < luma.size(); ++i) {
        const auto& [pts, y] = luma[i];
        if (y <= 128) continue;
        const int phase = static_cast<int>(i) < pictures[0] ? 0 : 1;
        const int n = phase == 0 ? static_cast<int>(i) : static_cast<int>(i) - pictures[0];
        // Half a second after both reports, and a second after the restart; the last second of a
        // run may come without its sound: the encoder still holds it.
        const bool due = n >= (phase == 0 ? reported[0] + kFps / 2 : kFps) && n + kFps < pictures[phase];
        double best = 1e9;
        for (double b : bursts)
            if (std::fabs(b - pts) < std::fabs(best)) best = b - pts;
        if (!due) continue;
        if (std::fabs(best) > 0.3) continue;  // its burst fell after the end
        ++checked[phase];
        std::printf("%s: sound minus picture %+.1f ms at %.3f s\n", phase == 0 ? "first run" : "after the restart",
                    best * 1000, pts);
        EXPECT_LE(std::fabs(best), phase == 0 ? 0.020 : 0.040)
            << (phase == 0 ? "first run" : "after the restart") << ": sound minus picture " << best << " s at " << pts
            << " (picture " << n << " of " << pictures[phase] << ", " << reported[0] << " before the reports)";
    }
    EXPECT_GE(checked[0], 2);
    EXPECT_GE(checked[1], 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LipSyncMarker, ::testing::ValuesIn(kLipSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
