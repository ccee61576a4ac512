// CPU seconds per second of media of the 3GP node for each video/audio pair at QCIF and CIF,
// beside ffmpeg encoding the same pictures and sound to RTP with the same codecs in the same run.
// Debian's ffmpeg has no AMR narrow-band encoder: for the AMR pairs the peer is ffmpeg for the
// video plus opencore-amrnb's own encoder over the same sound (12.2 kbit/s).
//   bench_live3gp [--turns N] [--only NAME] [seconds]   (10 unless given, 3 turns; ours is fed in
//   real time; NAME picks one pair and/or size, e.g. "H.264+AAC", "CIF" or "H.264+AAC CIF")
// Both sides are paced in real time (ffmpeg with -re) and measured over the same steady window:
// the CPU of the whole process from 2 s into the run to 1 s before its end, over the wall time
// between, so start-up, the first key picture and the stop stay out. ffmpeg is also run unpaced,
// as fast as it can, its start-up and stop taken out by difference (a run of the given seconds
// less a one-second run, over the seconds between): warm caches and no waiting, a floor rather
// than a live peer. The runs take turns; the figures are min / median / max.
// Both send RTP to 127.0.0.1 ports nobody reads, except in one run of each side before the turns
// (not measured), where the RTP payload bytes are counted for the bit rates: the ratios are given
// at the same bits only, a pair whose video (or AAC) rates differ by more than 5 % says
// "not comparable". ffmpeg's AAC is the same encoder as ours (FFmpeg's, under our faac layer)
// with the options that layer sets.
#include "bench/BenchFair.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessageTypes.h"
#include "liveencoder/node/C3gpAVEncoder.h"
#include "liveencoder/node/RegisterLiveEncoderNodes.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <opencore-amrnb/interf_enc.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

struct Pair {
    const char* name;
    int videoCodec, audioCodec, channels, rate, audioBps;
    const char* ffVideo;
    const char* ffAudio;
};

const Pair kPairs[] = {
    {"H.263+AMR", 2, 0, 1, 8000, 12200, "h263", nullptr},
    {"H.264+AAC", 4, 2, 2, 44100, 64000, "libx264", "aac"},
    {"MPEG-4+AAC", 3, 2, 2, 44100, 64000, "mpeg4", "aac"},
    {"H.261+AMR", 1, 0, 1, 8000, 12200, "h261", nullptr},
};

double Seconds(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return -1;
    return t.tv_sec + t.tv_nsec / 1e9;
}
double ProcessCpu() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }
double Wall() { return Seconds(CLOCK_MONOTONIC); }

// Counts the RTP payload bytes (datagram less its 12-byte header) reaching a 127.0.0.1 port.
class RtpPayloadCounter {
public:
    explicit RtpPayloadCounter(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        m_thread = std::thread([this] {
            std::vector<uint8_t> b(70000);
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                const ssize_t n = recv(m_fd, b.data(), b.size(), 0);
                if (n > 12) m_bytes += n - 12;
            }
        });
    }
    ~RtpPayloadCounter() {
        Finish();
        if (m_fd >= 0) close(m_fd);
    }
    // Once the sender is done: on loopback all it sent is already queued here, so the rest is
    // read without waiting.
    void Finish() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        std::vector<uint8_t> b(70000);
        ssize_t n = 0;
        while (m_fd >= 0 && (n = recv(m_fd, b.data(), b.size(), MSG_DONTWAIT)) >= 0)
            if (n > 12) m_bytes += n - 12;
    }
    RtpPayloadCounter(const RtpPayloadCounter&) = delete;
    RtpPayloadCounter& operator=(const RtpPayloadCounter&) = delete;
    double Kbps(double seconds) const { return m_bytes.load() * 8.0 / seconds / 1000.0; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_bytes{0};
    std::thread m_thread;
};

// The ports of a run: counted, or a fresh pair nobody reads.
struct Ports {
    uint16_t video = 0, audio = 0;
};
Ports PortsOr(const Ports& given) { return given.video ? given : Ports{FreeUdpPortPair(), FreeUdpPortPair()}; }

// The steady window of a run of the given seconds, in seconds from its start.
constexpr int kWindowStart = 2;
int WindowEnd(int seconds) { return seconds - 1; }

// Our node: init, then the pictures and sound posted at their media times.
double OursCpu(const Pair& p, int w, int h, int kbps, const std::string& yuv, const std::string& pcm, int seconds,
               Ports ports = {}) {
    C3gpAVEncoder node;
    ports = PortsOr(ports);
    const uint16_t vport = ports.video, aport = ports.audio;
    char line[256];
    std::snprintf(line, sizeof line, "init 1 1 127.0.0.1 127.0.0.1 %u %u %d %d 25 %d %d %d %d %d %d", vport, aport, w,
                  h, p.channels, p.rate, kbps, p.audioBps, p.videoCodec, p.audioCodec);
    if (node.OnMessage(CMessage(MSG_TEXT, line, false, ROUTE_LOCAL)) != 0) return -1;
    const size_t picture = static_cast<size_t>(w) * h * 3 / 2;
    const size_t chunk = static_cast<size_t>(p.rate) * p.channels * 2 / 10;
    const int audioFormat = p.rate == 8000 ? MEDIA_FORMAT_PCM_MONO_8000 : MEDIA_FORMAT_PCM_STEREO_44100;
    const auto start = std::chrono::steady_clock::now();
    int nextChunk = 0;
    double cpu0 = 0, wall0 = 0, cpu1 = 0, wall1 = 0;
    for (int k = 0; k < seconds * 25; ++k) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * k));
        if (k == kWindowStart * 25) cpu0 = ProcessCpu(), wall0 = Wall();
        if (k == WindowEnd(seconds) * 25) cpu1 = ProcessCpu(), wall1 = Wall();
        node.PostMessage(CMessage(MSG_MEDIA,
                                  new CMediaPacket(yuv.data() + k * picture, k * 0.04, MEDIA_FORMAT_YUV420P, 0.04, 1, w,
                                                   h, static_cast<int>(picture)),
                                  true, ROUTE_LOCAL));
        // 0.1 s of sound once its start time has come.
        for (; nextChunk * 0.1 <= k * 0.04 + 1e-9 && nextChunk < seconds * 10; ++nextChunk)
            node.PostMessage(CMessage(MSG_MEDIA,
                                      new CMediaPacket(pcm.data() + nextChunk * chunk, nextChunk * 0.1, audioFormat,
                                                       0.1, 1, 0, 0, static_cast<int>(chunk)),
                                      true, ROUTE_LOCAL));
    }
    while (node.QueuedCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the encoders' queues
    node.StopEncoderTransmitter();
    return wall1 > wall0 ? (cpu1 - cpu0) / (wall1 - wall0) : -1;
}

// ffmpeg: the same files, the same codecs and rates, one thread, two RTP outputs, reading at the
// media's own rate; its process CPU clock is read over the same window as ours.
double FfmpegCpu(const Pair& p, int w, int h, int kbps, const std::string& yuv, const std::string& pcm, int seconds,
                 bool paced = true, Ports ports = {}) {
    ports = PortsOr(ports);
    const uint16_t vport = ports.video, aport = ports.audio;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string time = std::to_string(seconds);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    // Paced: both inputs read at the media's own rate, as ours is fed.
    if (paced) argv.push_back("-re");
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", "25", "-t", time, "-i", yuv});
    if (paced) argv.push_back("-re");
    argv.insert(argv.end(), {"-f", "s16le", "-ar", std::to_string(p.rate), "-ac", std::to_string(p.channels), "-t",
                             time, "-i", pcm});
    argv.insert(argv.end(), {"-threads", "1", "-map", "0:v", "-c:v", p.ffVideo, "-b:v", std::to_string(kbps) + "k"});
    // x264 as our H.264 encoder sets it up: one thread, no lookahead, no B pictures, CAVLC, two
    // reference pictures, a key picture every 6 s, constant frame rate.
    if (std::string(p.ffVideo) == "libx264")
        argv.insert(argv.end(), {"-bf", "0", "-coder", "0", "-refs", "2", "-g", "150", "-x264-params",
                                 "threads=1:lookahead-threads=1:rc-lookahead=0:sync-lookahead=0:force-cfr=1"});
    // ffmpeg's H.261 packetiser is marked experimental.
    if (std::string(p.ffVideo) == "h261") argv.insert(argv.end(), {"-f_strict", "experimental"});
    argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(vport)});
    // Our AAC is FFmpeg's encoder under the faac layer, which opens it (AacEncoder.cpp, with
    // CFaacAudioEncoder's configuration) as Low Complexity at the profile's whole bit rate, the
    // encoder's own band width, no temporal noise shaping and no mid/side stereo; the rest, the
    // coder (two-loop), noise substitution and intensity stereo, are the encoder's defaults.
    if (p.ffAudio) {
        argv.insert(argv.end(), {"-map", "1:a", "-c:a", p.ffAudio, "-profile:a", "aac_low"});
        argv.insert(argv.end(), {"-b:a", std::to_string(p.audioBps), "-cutoff", "0", "-aac_tns", "0", "-aac_ms", "0"});
        argv.insert(argv.end(), {"-aac_coder", "twoloop", "-aac_pns", "1", "-aac_is", "1"});
        argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(aport)});
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return -1;
    if (!paced) {
        int status = 0;
        rusage use{};
        if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        return use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + use.ru_stime.tv_sec + use.ru_stime.tv_usec / 1e6;
    }
    const auto start = std::chrono::steady_clock::now();
    clockid_t clock{};
    const bool clocked = clock_getcpuclockid(pid, &clock) == 0;
    std::this_thread::sleep_until(start + std::chrono::seconds(kWindowStart));
    const double cpu0 = clocked ? Seconds(clock) : -1, wall0 = Wall();
    std::this_thread::sleep_until(start + std::chrono::seconds(WindowEnd(seconds)));
    const double cpu1 = clocked ? Seconds(clock) : -1, wall1 = Wall();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (cpu0 < 0 || cpu1 < 0 || wall1 <= wall0) return -1;
    return (cpu1 - cpu0) / (wall1 - wall0);
}

// opencore-amrnb over the sound, 20 ms frames at 12.2 kbit/s; the CPU time of this thread.
double AmrCpu(const std::string& pcm, int seconds) {
    void* enc = Encoder_Interface_init(0);
    if (!enc) return -1;
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    unsigned char out[64];
    size_t bytes = 0;
    for (int f = 0; f < seconds * 50; ++f) {
        short speech[160];
        for (int i = 0; i < 160; ++i) {
            const size_t at = (static_cast<size_t>(f) * 160 + i) * 2;
            speech[i] = static_cast<short>(static_cast<uint8_t>(pcm[at]) | (static_cast<uint8_t>(pcm[at + 1]) << 8));
        }
        bytes += static_cast<size_t>(std::max(0, Encoder_Interface_Encode(enc, MR122, speech, out, 0)));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    Encoder_Interface_exit(enc);
    return bytes > 0 ? (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv);
    std::string only;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--only") {
            only = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    auto picked = [&only](const std::string& pair, const std::string& size) {
        return only.empty() || only == pair || only == size || only == pair + " " + size;
    };
    const int seconds = argc > 1 ? std::max(kWindowStart + 2, std::atoi(argv[1])) : 10;
    RegisterLiveEncoderNodes();
    TempDir dir;
    std::printf("CPU seconds per second of media, %d runs each taking turns, min / median / max\n", turns);
    for (auto [w, h, kbps] : {std::make_tuple(176, 144, 256), std::make_tuple(352, 288, 768)}) {
        const char* name = w == 176 ? "QCIF" : "CIF";
        bool any = false;
        for (const Pair& p : kPairs) any = any || picked(p.name, name);
        if (!any) continue;
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const std::string yuv = dir.File("v" + size + ".yuv");
        std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -t " +
                          std::to_string(seconds) + " -pix_fmt yuv420p -f rawvideo " + yuv;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "bench_live3gp: ffmpeg cannot make the pictures\n");
            return 1;
        }
        const std::string pictures = ReadFile(yuv);
        for (const Pair& p : kPairs) {
            if (!picked(p.name, name)) continue;
            const std::string pcmFile =
                dir.File("a" + std::to_string(p.rate) + "_" + std::to_string(p.channels) + ".pcm");
            cmd = "ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(p.rate) +
                  " -t " + std::to_string(seconds + 1) + " -ac " + std::to_string(p.channels) + " -f s16le " + pcmFile;
            if (std::system(cmd.c_str()) != 0) return 1;
            const std::string sound = ReadFile(pcmFile);
            // The bit rates, from one run of each side not measured.
            double rates[2][2] = {};  // [ours, ffmpeg][video, audio] kbit/s
            for (int side = 0; side < 2; ++side) {
                const Ports ports{FreeUdpPortPair(), FreeUdpPortPair()};
                RtpPayloadCounter video(ports.video), audio(ports.audio);
                const double r = side == 0 ? OursCpu(p, w, h, kbps, pictures, sound, seconds, ports)
                                           : FfmpegCpu(p, w, h, kbps, yuv, pcmFile, seconds, false, ports);
                video.Finish();
                audio.Finish();
                if (r >= 0) rates[side][0] = video.Kbps(seconds), rates[side][1] = audio.Kbps(seconds);
            }
            std::vector<double> ours, peer, unpaced;
            bool failed = false;
            for (int k = 0; k < turns && !failed; ++k) {
                const double oursSteady = OursCpu(p, w, h, kbps, pictures, sound, seconds);
                double peerSteady = FfmpegCpu(p, w, h, kbps, yuv, pcmFile, seconds);
                const double burstLong = FfmpegCpu(p, w, h, kbps, yuv, pcmFile, seconds, false);
                const double burstShort = FfmpegCpu(p, w, h, kbps, yuv, pcmFile, 1, false);
                double amr = 0;
                if (!p.ffAudio) amr = AmrCpu(sound, seconds);
                if (oursSteady < 0 || peerSteady < 0 || burstLong < 0 || burstShort < 0 || amr < 0) {
                    failed = true;
                    break;
                }
                ours.push_back(oursSteady);
                peer.push_back(peerSteady + amr / seconds);
                unpaced.push_back(std::max(0.0, burstLong - burstShort) / (seconds - 1) + amr / seconds);
            }
            if (failed) {
                std::printf("%-11s %-5s failed\n", p.name, name);
                continue;
            }
            auto line = [](const char* pair, const char* size, const char* what, const std::string& figures) {
                std::printf("%-11s %-5s %-15s %s\n", pair, size, what, figures.c_str());
            };
            char rateText[200];
            if (p.ffAudio)
                std::snprintf(rateText, sizeof rateText,
                              "ours video %.1f audio %.1f kbit/s, ffmpeg video %.1f audio %.1f kbit/s", rates[0][0],
                              rates[0][1], rates[1][0], rates[1][1]);
            else  // the AMR peer codes no RTP: its rate is the mode's
                std::snprintf(rateText, sizeof rateText, "ours video %.1f audio %.1f kbit/s, ffmpeg video %.1f kbit/s",
                              rates[0][0], rates[0][1], rates[1][0]);
            // The same bits: video alike, and AAC alike where ffmpeg codes it.
            const bool videoSame = bench_fair::SameBits(rates[0][0], rates[1][0]);
            const int which = !videoSame || !p.ffAudio ? 0 : 1;
            auto sameBits = [&](const bench_fair::Spread& ratio) {
                const std::string text = bench_fair::SameBitsRatio(ratio, rates[0][which], rates[1][which]);
                if (bench_fair::SameBits(rates[0][which], rates[1][which])) return text;
                return text + (which == 0 ? " (video)" : " (audio)");
            };
            line(p.name, name, "bit rates", rateText);
            line("", "", "ours", bench_fair::Text(bench_fair::SpreadOf(ours), "%.4f"));
            line("", "", "ffmpeg paced", bench_fair::Text(bench_fair::SpreadOf(peer), "%.4f"));
            line("", "", "ratio same bits", sameBits(bench_fair::RatioOf(ours, peer)));
            line("", "", "ffmpeg unpaced", bench_fair::Text(bench_fair::SpreadOf(unpaced), "%.4f"));
            line("", "", "ratio same bits", sameBits(bench_fair::RatioOf(ours, unpaced)));
        }
    }
    return 0;
}
