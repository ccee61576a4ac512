// Sound capture in real time through ALSA's "pulse" PCM, from a sound server of the test's own.
#include "CaptureTestSupport.h"
#include "sources/capture/alsa/CAlsaCaptureBackend.h"
#include "sources/capture/alsa/CAlsaCaptureDevice.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

// Handed to the child processes, so they see the XDG_RUNTIME_DIR and HOME that the test sets.
extern char** environ;

using namespace capturetest;

namespace {
// Power of one frequency in the left channel of 16-bit stereo at 48000 Hz, per sample.
double Goertzel(const std::string& pcm, size_t firstFrame, size_t frames, double hz) {
    // The Goertzel recurrence: a resonator tuned to hz, run over the samples, whose last two
    // states give the power without a full transform.
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
    double s1 = 0, s2 = 0;
    // Stops at the end of the data if that comes first; the division below still uses the full
    // frame count, so a short recording reads as weaker.
    for (size_t i = firstFrame; i < firstFrame + frames && (i + 1) * 4 <= pcm.size(); ++i) {
        // Low byte first. The casts to unsigned keep a low byte of 0x80 or more from spreading its
        // sign into the high byte.
        int16_t v =
            static_cast<int16_t>(static_cast<uint8_t>(pcm[i * 4]) | (static_cast<uint8_t>(pcm[i * 4 + 1]) << 8));
        double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Divided by the square of the frame count, a sine of amplitude A over whole cycles gives
    // about A * A / 4, whatever the window length.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(frames * frames);
}

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void End(pid_t pid) {
    // A failed Spawn returns -1, and kill with -1 would signal every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Waits for the exit, so no zombie process is left.
    waitpid(pid, &status, 0);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
}  // namespace

TEST(AlsaPulse, TenSecondsOfToneThroughTheCaptureElement) {
    if (!HaveFfmpeg() || std::system("command -v pulseaudio >/dev/null && command -v paplay >/dev/null") != 0)
        GTEST_SKIP() << "pulseaudio, paplay or ffmpeg not installed";
    TempDir dir;
    const std::string run = dir.Path() + "/run";
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    // Set before anything is spawned, so the server, the player and the capturing client all look
    // for the socket under the same folder.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HOME", dir.Path().c_str(), 1);
    const std::string tone = dir.Path() + "/tone.wav";
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:duration=12 -ac 2 -ar 48000 " + tone).c_str()),
        0);
    // -n leaves out the default start-up script, so only the two modules named here are loaded.
    // Without daemonizing, the returned pid is the server itself, which End can stop.
    pid_t server = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                          "--log-level=0", "-L", "module-null-sink", "-L", "module-native-protocol-unix"});
    // The socket file appearing is the sign that clients can connect.
    if (server <= 0 || !WaitFor([&] { return Exists(run + "/pulse/native"); })) {
        End(server);
        GTEST_SKIP() << "pulseaudio does not start here";
    }
    // The monitor source gives back what is played into the null sink, so the capture hears
    // paplay.
    std::system("pactl set-default-source null.monitor >/dev/null 2>&1");

    setenv("ORVANTE_ALSA_PCMS", "pulse", 1);
    CAlsaCaptureBackend backend(false);
    auto list = backend.Enumerate(CaptureKind::Audio);
    unsetenv("ORVANTE_ALSA_PCMS");
    ASSERT_EQ(list.size(), 1u);
    auto device = std::dynamic_pointer_cast<CAlsaCaptureDevice>(list[0].device);
    ASSERT_EQ(device->ConnectAudio({2, 48000, 16}), S_OK);
    std::vector<CapturePinInfo> pins;
    device->GetPins(pins);
    int capturePin = -1;
    // The mixer input is chosen by its index in the pin list, found here by name and direction.
    for (size_t i = 0; i < pins.size(); ++i)
        if (pins[i].name == "Capture" && pins[i].direction == PIN_INPUT) capturePin = static_cast<int>(i);
    ASSERT_GE(capturePin, 0);
    ASSERT_EQ(pins.back().direction, PIN_OUTPUT);
    ASSERT_EQ(device->EnableMixerInput(capturePin, true), S_OK);

    pid_t player = Spawn({"paplay", tone});
    std::mutex m;
    std::string sound;
    std::vector<double> times;
    ASSERT_EQ(device->Run([&](const uint8_t* d, size_t n, double t) {
        std::lock_guard<std::mutex> lock(m);
        sound.append(reinterpret_cast<const char*>(d), n);
        times.push_back(t);
    }),
              S_OK);
    // The server takes a moment to start the stream: ten seconds from its first packet on.
    auto bytes = [&] {
        std::lock_guard<std::mutex> lock(m);
        return sound.size();
    };
    ASSERT_TRUE(WaitFor([&] { return bytes() > 0; }));
    auto start = std::chrono::steady_clock::now();
    const size_t first = bytes();
    // Both sleeps aim at fixed points after start, so time spent in the calls between them does
    // not add up.
    std::this_thread::sleep_until(start + std::chrono::seconds(5));
    EXPECT_EQ(device->EnableMixerInput(capturePin, false), S_OK);
    std::this_thread::sleep_until(start + std::chrono::seconds(10));
    // Read before Stop, so bytes delivered while stopping are not counted.
    const size_t last = bytes();
    device->Stop();
    End(player);
    End(server);

    std::lock_guard<std::mutex> lock(m);
    // Ten seconds of 48000 frames at 4 bytes are 1920000 bytes; 2 percent allows 38400, or 0.2
    // seconds.
    EXPECT_NEAR(static_cast<double>(last - first), 1920000.0, 1920000.0 * 0.02) << "overruns " << device->Recoveries();
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
    // Enabled: the tone is there and a neighbouring frequency is not; disabled: silence.
    const size_t at = first / 4;
    // Seconds 2 to 3 lie well inside the enabled half, and 8 to 9 in the muted one. Over one
    // second both frequencies make whole cycles, so the tone hardly leaks into 1370 Hz.
    double on = Goertzel(sound, at + 2 * 48000, 48000, 1000), off = Goertzel(sound, at + 2 * 48000, 48000, 1370);
    double muted = Goertzel(sound, at + 8 * 48000, 48000, 1000);
    // 1e5 matches an amplitude of about 632; the factor of 1000 below is 30 dB.
    EXPECT_GT(on, 1e5);
    EXPECT_LT(off, on / 1000);
    EXPECT_LT(muted, on / 1000);
}
