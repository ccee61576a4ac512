// CPU per CIF frame of the Kelbo Q30 and Q40 encoders (analysis on one thread) and their wall
// time per frame with the threaded analysis, beside `ffmpeg -threads 1 -c:v h263 -b:v 400k`
// coding the same pictures in the same run (its CPU time measured from the child's rusage).
//   bench_kelbo_search [frames]      (300 unless given: half test card, half zooming fractal)
// Each figure is the best of three runs, which keeps a busy machine's noise out of the ratios.
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 352, kHeight = 288, kBytesPerSecond = 400000 / 8, kFps = 25;
constexpr size_t kPlane = size_t(kWidth) * kHeight;
constexpr size_t kPicture = kPlane * 3 / 2;

double ProcessCpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double Wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs a program (no shell) and returns its user + system CPU seconds, or -1 when it failed.
double ChildCpu(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The codec's input: full-size chroma planes, each 4:2:0 sample repeated over a 2x2 square.
std::vector<uint8_t> To444(const uint8_t* in) {
    std::vector<uint8_t> out(kPlane * 3);
    std::memcpy(out.data(), in, kPlane);
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* src = in + kPlane + size_t(plane) * kPlane / 4;
        uint8_t* dst = out.data() + kPlane * (1 + plane);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) dst[size_t(y) * kWidth + x] = src[size_t(y / 2) * (kWidth / 2) + x / 2];
    }
    return out;
}

struct Run {
    double cpuPerFrame = 0;   // ms
    double wallPerFrame = 0;  // ms
    double kbps = 0;
    int threads = 1;
};

Run Encode(bool q40, int threads, const std::vector<std::vector<uint8_t>>& pictures) {
    std::unique_ptr<KBOR_Codec> codec;
    if (q40)
        codec = std::make_unique<KBOR_Q40_11>();
    else
        codec = std::make_unique<KBOR_Q30_29>();
    codec->SetAnalysisThreads(threads);
    Run run;
    if (codec->InitEncoder(kWidth, kHeight, 0, 0) != 0) return run;
    codec->SetRateControl(kFps, kBytesPerSecond);
    run.threads = codec->GetAnalysisThreads();
    std::vector<char> out(size_t(codec->GetMaxOutputSize()));
    long long bytes = 0;
    const double cpu0 = ProcessCpu(), wall0 = Wall();
    for (const auto& p : pictures) {
        KBOR_Picture picture;
        picture.width = uint16_t(kWidth);
        picture.height = uint16_t(kHeight);
        picture.planes = const_cast<uint8_t*>(p.data());
        const int n = codec->EncodePicture(out.data(), &picture, nullptr);
        if (n > 0) bytes += n;
    }
    const double frames = double(pictures.size());
    run.cpuPerFrame = (ProcessCpu() - cpu0) * 1000 / frames;
    run.wallPerFrame = (Wall() - wall0) * 1000 / frames;
    run.kbps = double(bytes) * 8 * kFps / frames / 1000;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames < 2) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    const std::string path = "/tmp/bench_kelbo_search_" + std::to_string(getpid()) + ".yuv";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string half = std::to_string(frames / 2), rest = std::to_string(frames - frames / 2);
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " + half +
                             " -pix_fmt yuv420p -f rawvideo " + path +
                             " && ffmpeg -v error -f lavfi -i mandelbrot=size=" + size + ":rate=25 -frames:v " + rest +
                             " -pix_fmt yuv420p -f rawvideo - >> " + path;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_kelbo_search: ffmpeg could not make the pictures\n");
        std::remove(path.c_str());
        return 1;
    }
    std::vector<std::vector<uint8_t>> pictures;
    {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at + kPicture <= all.size(); at += kPicture) pictures.push_back(To444(all.data() + at));
    }
    if (pictures.empty()) {
        std::fprintf(stderr, "bench_kelbo_search: no pictures\n");
        std::remove(path.c_str());
        return 1;
    }
    const std::string h263 = "/tmp/bench_kelbo_search_" + std::to_string(getpid()) + ".h263";
    double ffCpu = -1;
    for (int k = 0; k < 3; ++k) {
        const double cpu =
            ChildCpu({"ffmpeg",  "-v",   "error", "-y",   "-threads", "1",    "-f", "rawvideo", "-pix_fmt",
                      "yuv420p", "-s",   size,    "-r",   "25",       "-i",   path, "-threads", "1",
                      "-c:v",    "h263", "-b:v",  "400k", "-f",       "h263", h263});
        if (cpu < 0) {
            ffCpu = -1;
            break;
        }
        ffCpu = ffCpu < 0 ? cpu : std::min(ffCpu, cpu);
    }
    std::ifstream coded(h263, std::ios::binary | std::ios::ate);
    const double ffKbps = coded ? double(coded.tellg()) * 8 * kFps / double(pictures.size()) / 1000 : 0;
    coded.close();
    std::remove(h263.c_str());
    std::remove(path.c_str());
    if (ffCpu < 0) {
        std::fprintf(stderr, "bench_kelbo_search: ffmpeg could not code the pictures with h263\n");
        return 1;
    }
    const double ffPerFrame = ffCpu * 1000 / double(pictures.size());

    std::printf("Kelbo at CIF, %zu pictures (testsrc, then mandelbrot), 400 kbit/s at 25 frames/s\n", pictures.size());
    std::printf("FFmpeg h263 -threads 1 (peer):   CPU %7.3f ms/frame  %7.1f kbit/s\n", ffPerFrame, ffKbps);
    for (const bool q40 : {false, true}) {
        const char* name = q40 ? "Q40" : "Q30";
        Run one = Encode(q40, 1, pictures), many = Encode(q40, 0, pictures);
        for (int k = 0; k < 2; ++k) {
            const Run a = Encode(q40, 1, pictures), b = Encode(q40, 0, pictures);
            one.cpuPerFrame = std::min(one.cpuPerFrame, a.cpuPerFrame);
            many.wallPerFrame = std::min(many.wallPerFrame, b.wallPerFrame);
            many.cpuPerFrame = std::min(many.cpuPerFrame, b.cpuPerFrame);
        }
        std::printf("Kelbo %s, 1 analysis thread:    CPU %7.3f ms/frame  %7.1f kbit/s  ratio to h263 %.2f\n", name,
                    one.cpuPerFrame, one.kbps, ffPerFrame > 0 ? one.cpuPerFrame / ffPerFrame : 0.0);
        std::printf("Kelbo %s, %d analysis threads:   wall %6.3f ms/frame (CPU %7.3f)  ratio to h263 CPU %.2f\n", name,
                    many.threads, many.wallPerFrame, many.cpuPerFrame,
                    ffPerFrame > 0 ? many.wallPerFrame / ffPerFrame : 0.0);
    }
    return 0;
}
