// CPU spent capturing sound from an ALSA PCM (argument 1, default "null") per second of sound,
// beside arecord capturing the same PCM in the same run. arecord does not hold a PCM that runs
// ahead of real time (null, a file) to real time, so ours runs on a clock whose sleeps return at
// once and both read the same length of sound as fast as the PCM gives it. arecord's start-up is
// taken out by difference (seconds minus one second); the runs take turns.
//   bench_capture_alsa [--turns N] [pcm] [seconds]   (null, 60 s and 3 turns unless given)
#include "bench/BenchFair.h"
#include "sources/capture/alsa/CAlsaCaptureDevice.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// Time that moves only by the sleeps asked for: the capture's pacing costs nothing.
class SleeplessClock : public CClock {
public:
    int64_t MonotonicMicros() const override { return m_now.load(); }
    void SleepMicros(int64_t micros) const override { m_now.fetch_add(micros > 0 ? micros : 1); }

private:
    mutable std::atomic<int64_t> m_now{1000000};
};

constexpr double kBytesPerSecond = 48000.0 * 4;

// Our CPU seconds per second of sound, or -1 when the PCM does not run.
double Ours(const std::string& pcm, int seconds) {
    SleeplessClock clock;
    CAlsaCaptureDevice device(pcm, "");
    device.SetClock(&clock);
    if (device.ConnectAudio({2, 48000, 16}) != S_OK) return -1;
    std::atomic<long long> bytes{0};
    const long long wanted = static_cast<long long>(seconds * kBytesPerSecond);
    const double before = CpuSeconds(RUSAGE_SELF);
    if (device.Run([&](const uint8_t*, size_t size, double) { bytes += static_cast<long long>(size); }) != S_OK)
        return -1;
    while (bytes.load() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device.Stop();
    const double cpu = CpuSeconds(RUSAGE_SELF) - before;
    return cpu / (static_cast<double>(bytes.load()) / kBytesPerSecond);
}

std::vector<std::string> Arecord(const std::string& pcm, int seconds) {
    return {"arecord", "-q", "-D", pcm, "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", std::to_string(seconds),
            "-t", "raw", "/dev/null"};
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv);
    const std::string pcm = argc > 1 ? argv[1] : "null";
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 60;

    std::vector<double> ours, peer;
    for (int k = 0; k < turns; ++k) {
        const double o = Ours(pcm, seconds);
        if (o < 0) {
            std::printf("%s cannot deliver 2 x 16 bit at 48000 Hz\n", pcm.c_str());
            return 1;
        }
        ours.push_back(o * 100);
        const double p = bench_fair::ChildCpuPerUnit([&](int s) { return Arecord(pcm, s); }, seconds, 1);
        if (p < 0) {
            std::printf("arecord of %s could not run\n", pcm.c_str());
            return 1;
        }
        peer.push_back(p * 100);
    }
    std::printf("capture of %s, %d s of 2 x 16 bit at 48000 Hz, %d runs each taking turns\n", pcm.c_str(), seconds,
                turns);
    std::printf("%% of a core per second of sound   min / median / max\n");
    std::printf("ours:    %s\n", bench_fair::Text(bench_fair::SpreadOf(ours), "%7.3f").c_str());
    std::printf("arecord: %s\n", bench_fair::Text(bench_fair::SpreadOf(peer), "%7.3f").c_str());
    std::printf("ratio:   %s\n", bench_fair::Text(bench_fair::RatioOf(ours, peer), "%7.2f").c_str());
    return 0;
}
