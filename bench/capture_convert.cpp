// 720 x 576 YUY2 pictures to planar YUV 4:2:0: the capture object's conversions per second
// beside ffmpeg's single-threaded conversion of the same pictures, measured in the same run.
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

class NoReceiver : public CCaptureCallbackBase {
public:
    int CaptureBufferCB(CMediaPacket* packet, bool) override {
        delete packet;
        return 0;
    }
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ffmpeg's own processing time (rtime of -benchmark) for the file read kLoops times.
double FfmpegSeconds(const std::string& input) {
    std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark -threads 1 -filter_threads 1 -stream_loop " +
                      std::to_string(kLoops - 1) + " -f rawvideo -pix_fmt yuyv422 -s " + std::to_string(kWidth) + "x" +
                      std::to_string(kHeight) + " -i " + input + " -sws_flags bicubic -pix_fmt yuv420p -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char line[512];
    double rtime = -1;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const char* at = std::strstr(line, "rtime=");
        if (at != nullptr) rtime = std::atof(at + 6);
    }
    pclose(p);
    return rtime;
}
}  // namespace

int main() {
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
    auto start = std::chrono::steady_clock::now();
    for (int loop = 0; loop < kLoops; ++loop)
        for (const auto& f : frames) video.Convert(f.data(), f.size(), dst.data());
    double ours = Seconds(start);
    double theirs = FfmpegSeconds(path);
    std::remove(path.c_str());
    const double n = static_cast<double>(kFrames) * kLoops;
    std::printf("720x576 YUY2 -> I420, %d conversions\n", kFrames * kLoops);
    std::printf("capture object : %8.1f conversions/s\n", n / ours);
    if (theirs <= 0) {
        std::printf("ffmpeg         : not measured (ffmpeg missing or without -benchmark)\n");
        return 0;
    }
    std::printf("ffmpeg 1 thread: %8.1f conversions/s (decode, convert, null output)\n", n / theirs);
    std::printf("ratio ours/ffmpeg: %.2f\n", theirs / ours);
    CCaptureBackends::Remove("bench");
    return 0;
}
