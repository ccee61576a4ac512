// CPU spent capturing sound from an ALSA PCM (argument 1, default "null") for a number of
// seconds (argument 2, default 60): the capture device's share of a core per second of sound,
// beside arecord's capture of the same PCM and length, measured in the same run.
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
}  // namespace

int main(int argc, char** argv) {
    const std::string pcm = argc > 1 ? argv[1] : "null";
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

    CAlsaCaptureDevice device(pcm, "");
    if (device.ConnectAudio({2, 48000, 16}) != S_OK) {
        std::printf("%s cannot deliver 2 x 16 bit at 48000 Hz\n", pcm.c_str());
        return 1;
    }
    std::atomic<long long> bytes{0};
    const double before = CpuSeconds(RUSAGE_SELF);
    if (device.Run([&](const uint8_t*, size_t size, double) { bytes += static_cast<long long>(size); }) != S_OK) {
        std::printf("%s does not start\n", pcm.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    device.Stop();
    const double ours = CpuSeconds(RUSAGE_SELF) - before;
    const double sound = static_cast<double>(bytes.load()) / (48000.0 * 4);

    const double childBefore = CpuSeconds(RUSAGE_CHILDREN);
    const std::string command =
        "arecord -q -D " + pcm + " -f S16_LE -c 2 -r 48000 -d " + std::to_string(seconds) + " -t raw /dev/null";
    const bool peerRan = std::system(command.c_str()) == 0;
    const double peer = CpuSeconds(RUSAGE_CHILDREN) - childBefore;

    std::printf("capture of %s: %.1f s of sound, %.3f s CPU = %.2f %% of a core\n", pcm.c_str(), sound, ours,
                sound > 0 ? 100.0 * ours / sound : 0.0);
    if (peerRan && sound > 0)
        std::printf("arecord of %s: %d s of sound, %.3f s CPU = %.2f %% of a core; ratio ours/arecord %.2f\n",
                    pcm.c_str(), seconds, peer, 100.0 * peer / seconds,
                    peer > 0 ? (ours / sound) / (peer / seconds) : 0.0);
    else
        std::printf("arecord of %s could not run\n", pcm.c_str());
    return 0;
}
