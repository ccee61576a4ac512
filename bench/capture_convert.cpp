// 720 x 576 YUY2 pictures to planar YUV 4:2:0: the capture object's CPU per conversion beside
// ffmpeg's single-threaded conversion of the same pictures, the two taking turns. ffmpeg's
// figure is its own per-picture cost: the user CPU of a long run less that of a short one (its
// start-up out), less the same difference for the same file read without conversion (its file
// reading out; the kernel's copies are system CPU and not counted on either side).
//   bench_capture_convert [--turns N]      (5 turns unless given; min / median / max)
#include "bench/BenchFair.h"
#include "engine/core/CMediaPacket.h"
#include "sources/capture/CCaptureBackends.h"
#include "sources/capture/CSimulatedCaptureBackend.h"
#include "sources/capture/CVideoCapture.h"
#include "sources/capture/SimulatedPicture.h"
#include "sources/capture/CCaptureCallbackBase.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int kWidth = 720;
constexpr int kHeight = 576;
constexpr int kFrames = 50;
constexpr int kLoops = 10;
// The peer's long run: the file this many times (the short run reads it once).
constexpr int kPeerLongLoops = 201;

class NoReceiver : public CCaptureCallbackBase {
public:
    int CaptureBufferCB(CMediaPacket* packet, bool) override {
        delete packet;
        return 0;
    }
};

// ffmpeg reading the file loops times over, with the conversion or without (the pictures stay
// YUY2, handed to the null output as they were read).
std::vector<std::string> FfmpegArgs(const std::string& input, int loops, bool convert) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
                                     "-filter_threads", "1", "-stream_loop", std::to_string(loops - 1), "-f",
                                     "rawvideo", "-pix_fmt", "yuyv422", "-s",
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", input};
    if (convert)
        args.insert(args.end(), {"-sws_flags", "bicubic", "-pix_fmt", "yuv420p"});
    else
        args.insert(args.end(), {"-pix_fmt", "yuyv422"});
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

// ffmpeg's user CPU seconds for the file read loops times, with or without the conversion; -1
// when it failed.
double FfmpegUserCpu(const std::string& input, int loops, bool convert) {
    double user = -1;
    return bench_fair::ChildCpu(FfmpegArgs(input, loops, convert), nullptr, &user) < 0 ? -1 : user;
}

// ffmpeg's user CPU seconds per conversion once started, its reading left out; -1 when it
// failed or when the machine's noise left nothing of the conversion. User CPU only: the
// conversion makes no system calls, the reading's copies are the kernel's.
double FfmpegPerPicture(const std::string& input) {
    const auto perPicture = [&](bool convert) {
        const double a = FfmpegUserCpu(input, kPeerLongLoops, convert), b = FfmpegUserCpu(input, 1, convert);
        return a < 0 || b < 0 ? -1 : (a - b) / (kPeerLongLoops - 1);
    };
    const double converting = perPicture(true), reading = perPicture(false);
    if (converting < 0 || reading < 0 || converting <= reading) return -1;
    return (converting - reading) / kFrames;
}
}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv, 5);
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--turns N]\n", argv[0]);
        return 2;
    }
    unsetenv("ORVANTE_CAPTURE_DEVICES");
    auto backend = std::make_shared<CSimulatedCaptureBackend>();
    SimulatedDeviceConfig config;
    config.kind = CaptureKind::Video;
    config.description = "bench camera";
    config.capabilities.push_back({CaptureSubtype::YUY2, kWidth, kHeight, true, 128});
    backend->AddDevice(config);
    CCaptureBackends::Add("bench", backend);

    NoReceiver receiver;
    CVideoCapture video(&receiver);
    if (video.Init(0, 0) < 0) {
        std::fprintf(stderr, "capture init failed: %s\n", video.GetLastError().c_str());
        return 1;
    }
    std::vector<std::vector<uint8_t>> frames(kFrames);
    std::string path = (std::filesystem::temp_directory_path() / "orv_bench_yuy2.raw").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < kFrames; ++i) {
            DrawSimulatedFrame(CaptureSubtype::YUY2, kWidth, kHeight, 0, false, i, frames[static_cast<size_t>(i)]);
            out.write(reinterpret_cast<const char*>(frames[static_cast<size_t>(i)].data()),
                      static_cast<std::streamsize>(frames[static_cast<size_t>(i)].size()));
        }
    }
    std::vector<uint8_t> dst(static_cast<size_t>(video.GetFrameSize()) + CMediaPacket::kPadding);
    const auto ours = [&] {
        const double start = bench_fair::ThreadUserCpu();
        for (int loop = 0; loop < kLoops; ++loop)
            for (const auto& f : frames) video.Convert(f.data(), f.size(), dst.data());
        return (bench_fair::ThreadUserCpu() - start) / (static_cast<double>(kFrames) * kLoops);
    };
    std::vector<double> oursFigures, peerFigures;
    bench_fair::TakeTurns(turns, ours, [&] { return FfmpegPerPicture(path); }, oursFigures, peerFigures);
    std::remove(path.c_str());
    CCaptureBackends::Remove("bench");
    std::printf("720x576 YUY2 -> I420, %d turns taking turns with the peer; user CPU ms a conversion, min / median / max\n",
                turns);
    // Only the turns in which the peer was measured are compared.
    std::vector<double> oursMs, peerMs, oursMeasured, peerMeasured;
    for (size_t i = 0; i < oursFigures.size(); ++i) {
        oursMs.push_back(oursFigures[i] * 1000);
        if (peerFigures[i] < 0) continue;
        peerMs.push_back(peerFigures[i] * 1000);
        oursMeasured.push_back(oursFigures[i]);
        peerMeasured.push_back(peerFigures[i]);
    }
    std::printf("capture object, %d conversions a turn:   %s\n", kFrames * kLoops,
                bench_fair::Text(bench_fair::SpreadOf(oursMs)).c_str());
    if (peerMs.empty()) {
        std::printf("ffmpeg 1 thread (peer): not measured (ffmpeg missing or failed, or lost in the noise)\n");
        return 0;
    }
    std::printf("ffmpeg 1 thread (peer), %d pictures more: %s (start-up and file reading out; %zu of %d turns)\n",
                kFrames * (kPeerLongLoops - 1), bench_fair::Text(bench_fair::SpreadOf(peerMs)).c_str(),
                peerMs.size(), turns);
    std::printf("ratio ours/ffmpeg, CPU a conversion (below 1: ours costs less): %s\n",
                bench_fair::Text(bench_fair::RatioOf(oursMeasured, peerMeasured), "%.2f").c_str());
    return 0;
}
