// CPU per frame of the Kelbo Q30 and Q40 encoders at QCIF and CIF, with the analysis on one
// thread and on the default threads, beside FFmpeg's h263 encoder (what `ffmpeg -c:v h263`
// runs) coding the same 4:2:0 pictures in the same run, in this process through libavcodec and
// timed as ours is (its opening left out). Ours is timed from the same 4:2:0 pictures too: the
// repetition of the chroma into the full-size planes the codec reads (what the nodes do before
// the call, with the nodes' own routine) is part of our cost. The peer's bit rate is set so
// that it codes within 5 % of the bytes Kelbo makes, and it gets no key interval, as Kelbo has
// none (it sends a key picture only where one codes smaller); the runs take turns.
//   bench_kelbo_search [--turns N] [frames]   (300 unless given: half test card, half zooming
//                                             fractal; 3 turns; min / median / max of the runs)
//   bench_kelbo_search [--turns N] --pictures FILE WxH [frames]
//                                             the same over raw 4:2:0 pictures of that size read
//                                             from FILE (for instance the graphs' test source
//                                             dumped), at the bit rate asked for at CIF, or at
//                                             QCIF's for pictures of at most 176 x 144
//   bench_kelbo_search --one q30|q40|h263 QCIF|CIF [frames] [h263 kbit/s]
//                                             one run of one coder on one thread and nothing
//                                             else, for a profiler (callgrind); prints the bit rate
#include "bench/BenchFair.h"
#include "bench/H263Peer.h"
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/nodes/ChromaRepetition.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFps = 25;

// A picture size and the bit rate asked for at it.
struct Format {
    const char* name;
    int width, height, bytesPerSecond;
    size_t Plane() const { return size_t(width) * size_t(height); }
    size_t Picture() const { return Plane() * 3 / 2; }
};

struct Run {
    double cpuPerFrame = 0;   // ms
    double wallPerFrame = 0;  // ms
    double kbps = 0;
    int threads = 1;
};

Run Encode(const Format& f, bool q40, int threads, const std::vector<uint8_t>& all, int frames) {
    std::unique_ptr<KBOR_Codec> codec;
    if (q40)
        codec = std::make_unique<KBOR_Q40_11>();
    else
        codec = std::make_unique<KBOR_Q30_29>();
    codec->SetAnalysisThreads(threads);
    Run run;
    if (codec->InitEncoder(f.width, f.height, 0, 0) != 0) return run;
    codec->SetRateControl(kFps, f.bytesPerSecond);
    run.threads = codec->AnalysisWorkers(f.height / 16);
    std::vector<char> out(size_t(codec->GetMaxOutputSize()));
    std::vector<uint8_t> planes(f.Plane() * 3);
    long long bytes = 0;
    const double cpu0 = bench_fair::ProcessCpu(), wall0 = bench_fair::Wall();
    for (int k = 0; k < frames; ++k) {
        Planar420To444(all.data() + size_t(k) * f.Picture(), f.width, f.height, planes.data());
        KBOR_Picture picture;
        picture.width = uint16_t(f.width);
        picture.height = uint16_t(f.height);
        picture.planes = planes.data();
        const int n = codec->EncodePicture(out.data(), &picture, nullptr);
        if (n > 0) bytes += n;
    }
    run.cpuPerFrame = (bench_fair::ProcessCpu() - cpu0) * 1000 / frames;
    run.wallPerFrame = (bench_fair::Wall() - wall0) * 1000 / frames;
    run.kbps = double(bytes) * 8 * kFps / frames / 1000;
    return run;
}

// FFmpeg's h263 encoder in this process, one thread, over the same 4:2:0 pictures: CPU ms per
// frame of this thread (its opening left out, as ours is) and the bit rate it made.
struct PeerRun {
    double cpuPerFrame = -1;
    double kbps = 0;
};

PeerRun H263(const Format& fm, const std::vector<uint8_t>& all, int frames, double kbps) {
    PeerRun run;
    const bench_fair::H263Run r = bench_fair::EncodeH263(all.data(), frames, fm.width, fm.height, kFps, kbps);
    if (r.cpuSeconds < 0) return run;
    run.cpuPerFrame = r.cpuSeconds * 1000 / frames;
    run.kbps = double(r.bytes) * 8 * kFps / frames / 1000;
    return run;
}

// The test card and then the zooming fractal at the format's size, 4:2:0, in one buffer; empty
// when ffmpeg cannot make them.
std::vector<uint8_t> Pictures(const Format& f, int frames) {
    const std::string path = "/tmp/bench_kelbo_search_" + std::to_string(getpid()) + ".yuv";
    const std::string size = std::to_string(f.width) + "x" + std::to_string(f.height);
    const std::string half = std::to_string(frames / 2), rest = std::to_string(frames - frames / 2);
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " + half +
                             " -pix_fmt yuv420p -f rawvideo " + path +
                             " && ffmpeg -v error -f lavfi -i mandelbrot=size=" + size + ":rate=25 -frames:v " + rest +
                             " -pix_fmt yuv420p -f rawvideo - >> " + path;
    std::vector<uint8_t> all;
    if (std::system(make.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        all.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    all.resize(all.size() / f.Picture() * f.Picture());
    return all;
}

}  // namespace

// One run of one coder, so that a profiler sees only it (and the pictures' reading).
int One(int argc, char** argv) {
    const std::string coder = argv[2], size = argv[3];
    const int frames = argc > 4 ? std::atoi(argv[4]) : 300;
    const Format f = size == "QCIF" ? Format{"QCIF", 176, 144, 64000 / 8} : Format{"CIF", 352, 288, 400000 / 8};
    if (frames < 2 || (coder != "q30" && coder != "q40" && coder != "h263") || (size != "QCIF" && size != "CIF")) {
        std::fprintf(stderr, "usage: %s --one q30|q40|h263 QCIF|CIF [frames] [h263 kbit/s]\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> all = Pictures(f, frames);
    const int n = int(all.size() / f.Picture());
    if (n < 2) {
        std::fprintf(stderr, "bench_kelbo_search: ffmpeg could not make the pictures\n");
        return 1;
    }
    if (coder == "h263") {
        const double kbps = argc > 5 ? std::atof(argv[5]) : f.bytesPerSecond * 8 / 1000.0;
        const PeerRun r = H263(f, all, n, kbps);
        std::printf("%s h263 %d pictures: %.1f kbit/s (asked for %.1f), %.3f CPU ms/frame\n", f.name, n, r.kbps, kbps,
                    r.cpuPerFrame);
        return r.cpuPerFrame < 0 ? 1 : 0;
    }
    const Run r = Encode(f, coder == "q40", 1, all, n);
    std::printf("%s %s %d pictures: %.1f kbit/s, %.3f CPU ms/frame\n", f.name, coder.c_str(), n, r.kbps, r.cpuPerFrame);
    return 0;
}

// "WxH" with each side from 1 to 4096.
bool ParseSize(const char* text, int& width, int& height) {
    char* end = nullptr;
    const long w = std::strtol(text, &end, 10);
    if (end == text || *end != 'x' || w < 1 || w > 4096) return false;
    const char* rest = end + 1;
    const long h = std::strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || h < 1 || h > 4096) return false;
    width = int(w);
    height = int(h);
    return true;
}

// Up to frames pictures of f's size from a raw 4:2:0 file; empty when it cannot be read.
std::vector<uint8_t> PicturesFrom(const std::string& path, const Format& f, int frames) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    all.resize(std::min(all.size() / f.Picture(), size_t(frames)) * f.Picture());
    return all;
}

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--one") return One(argc, argv);
    const int turns = bench_fair::Turns(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    std::string picturesPath;
    Format given{"given", 0, 0, 400000 / 8};
    if (argc >= 4 && std::string(argv[1]) == "--pictures") {
        picturesPath = argv[2];
        if (!ParseSize(argv[3], given.width, given.height) || given.width < 16 ||
            given.height < 16 || given.width % 16 || given.height % 16 || given.width > 4080 || given.height > 4080) {
            std::fprintf(stderr, "bench_kelbo_search: --pictures wants WxH, multiples of 16 up to 4080\n");
            return 2;
        }
        if (given.width * given.height <= 176 * 144) given.bytesPerSecond = 64000 / 8;
        for (int j = 1; j + 3 <= argc; ++j) argv[j] = argv[j + 3];
        argc -= 3;
    }
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames < 2) {
        std::fprintf(stderr, "usage: %s [--turns N] [--pictures FILE WxH] [frames]\n", argv[0]);
        return 2;
    }
    if (picturesPath.empty())
        std::printf("Kelbo from 4:2:0 pictures (testsrc, then mandelbrot), asked for 25 frames/s\n");
    else
        std::printf("Kelbo from 4:2:0 pictures of %s, asked for 25 frames/s\n", picturesPath.c_str());
    std::printf("%d runs each taking turns with the peer; CPU of the coding threads, min / median / max\n", turns);
    std::vector<Format> formats = {Format{"QCIF", 176, 144, 64000 / 8}, Format{"CIF", 352, 288, 400000 / 8}};
    if (!picturesPath.empty()) {
        given.name = given.width == 352 && given.height == 288   ? "CIF"
                     : given.width == 176 && given.height == 144 ? "QCIF"
                                                                 : "given";
        formats = {given};
    }
    for (const Format& f : formats) {
        const std::vector<uint8_t> all = picturesPath.empty() ? Pictures(f, frames) : PicturesFrom(picturesPath, f, frames);
        const int n = int(all.size() / f.Picture());
        if (n < 2) {
            std::fprintf(stderr, "bench_kelbo_search: %s\n",
                         picturesPath.empty() ? "ffmpeg could not make the pictures" : "fewer than 2 pictures in the file");
            return 1;
        }
        std::printf("%s %dx%d, %d pictures, %d kbit/s asked\n", f.name, f.width, f.height, n,
                    f.bytesPerSecond * 8 / 1000);
        for (const bool q40 : {false, true}) {
            const char* name = q40 ? "Q40" : "Q30";
            // The peer's target moved until it codes within 5 % of Kelbo's bit rate.
            const double ourKbps = Encode(f, q40, 1, all, n).kbps;
            double peerTarget = ourKbps, peerKbps = 0;
            for (int k = 0; k < 8; ++k) {
                peerKbps = H263(f, all, n, peerTarget).kbps;
                const double off = peerKbps > 0 ? ourKbps / peerKbps : 0;
                if (off > 0.95 && off < 1.05) break;
                peerTarget *= off > 0 ? off : 1;
            }
            std::vector<double> one, many, manyWall, peer;
            int threads = 1;
            for (int k = 0; k < turns; ++k) {
                one.push_back(Encode(f, q40, 1, all, n).cpuPerFrame);
                const PeerRun ff = H263(f, all, n, peerTarget);
                if (ff.cpuPerFrame < 0) {
                    std::fprintf(stderr, "bench_kelbo_search: libavcodec's h263 encoder does not open\n");
                    return 1;
                }
                peer.push_back(ff.cpuPerFrame);
                const Run r = Encode(f, q40, 0, all, n);
                many.push_back(r.cpuPerFrame);
                manyWall.push_back(r.wallPerFrame);
                threads = r.threads;
            }
            // A ratio only at the same bits.
            const bool comparable = peerKbps > 0 && ourKbps / peerKbps > 0.95 && ourKbps / peerKbps < 1.05;
            const auto ratio = [&](const std::vector<double>& ours) {
                return comparable ? bench_fair::Text(bench_fair::RatioOf(ours, peer), "%.2f")
                                  : std::string("not comparable (bit rates more than 5 % apart)");
            };
            std::printf("%s %s: Kelbo %.1f kbit/s, h263 %.1f kbit/s (asked for %.1f)\n", f.name, name, ourKbps,
                        peerKbps, peerTarget);
            std::printf("  FFmpeg h263, one thread (peer)  CPU ms/frame  %s\n",
                        bench_fair::Text(bench_fair::SpreadOf(peer)).c_str());
            std::printf("  Kelbo, 1 analysis thread        CPU ms/frame  %s  ratio %s\n",
                        bench_fair::Text(bench_fair::SpreadOf(one)).c_str(), ratio(one).c_str());
            // The pool's own count: a small picture gets one thread even on many cores.
            std::printf("  Kelbo, pool of %d thread%s        CPU ms/frame  %s  ratio %s  (wall %s)\n", threads,
                        threads == 1 ? " " : "s",
                        bench_fair::Text(bench_fair::SpreadOf(many)).c_str(), ratio(many).c_str(),
                        bench_fair::Text(bench_fair::SpreadOf(manyWall)).c_str());
        }
    }
    return 0;
}
