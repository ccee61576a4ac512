// CPU per stream second of the graphs test source -> enc15 / enc16 / enc21 -> file writer
// (176 x 144, 25 pictures a second, 48000 Hz stereo sound), beside ffmpeg doing the same encode
// of its own test source in the same run (its CPU from wait4). The test source runs on a clock
// that moves on as soon as the graph has taken what it made, so a stream second takes less than
// a second; what is measured is the CPU of the whole process (every node, the source included)
// from the start of the stream, and ffmpeg's CPU less that of the same command for one picture
// (its start-up, which our figure leaves out as well).
//   bench_graph_encoders [--quick] [seconds]      (60 stream seconds unless given; --quick: 0.5)
#include "encoding/nodes/CAudio0x21Encoder.h"
#include "encoding/nodes/CH264EncoderNode.h"
#include "encoding/nodes/CVideo0x15Encoder.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"
#include "kelstream/CFileWriter.h"
#include "sources/CTestAVSource.h"
#include "testsupport/TempDir.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

double CpuSeconds(const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// The source's clock: each pause of the generator lasts until the graph's queues are empty. It
// looks at the queues between short real sleeps, as a live generator sleeps between passes:
// waiting on the queues instead would make every node's worker wake the generator each time its
// queue runs empty, a cost that only this measurement has.
class CatchUpClock : public CClock {
public:
    explicit CatchUpClock(std::vector<CMessageReceiverBase*> chain) : m_chain(std::move(chain)) {}
    int64_t MonotonicMicros() const override { return m_now.load(); }
    void SleepMicros(int64_t micros) const override {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit &&
               std::any_of(m_chain.begin(), m_chain.end(), [](CMessageReceiverBase* n) { return n->QueuedCount() > 0; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_now += micros > 0 ? micros : 0;
    }

private:
    std::vector<CMessageReceiverBase*> m_chain;
    mutable std::atomic<int64_t> m_now{1000000};
};

// CPU seconds of our graph for the stream seconds.
double OurGraph(const std::string& encoderWord, double seconds) {
    std::unique_ptr<CGraphNode> encoder;
    std::string init;
    if (encoderWord == "enc15") {
        encoder = std::make_unique<CVideo0x15Encoder>();
        init = "init 176 144 20 25 50";
    } else if (encoderWord == "enc16") {
        encoder = std::make_unique<CH264EncoderNode>();
        init = "init";
    } else {
        encoder = std::make_unique<CAudio0x21Encoder>();
        init = "init 2 48000 64";
    }
    CTestAVSource source;
    CFileWriter writer;
    source.Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    source.AddOutput(encoder.get());
    encoder->AddInput(&source);
    encoder->AddOutput(&writer);
    writer.AddInput(encoder.get());
    CatchUpClock clock({&source, encoder.get(), &writer});
    source.SetClock(&clock);
    encoder->PostText(init.c_str());
    writer.PostText("bin 1000000 coded.bin");
    encoder->WaitQueueEmpty(10000000);
    writer.WaitQueueEmpty(10000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const double cpu0 = ProcessCpuSeconds();
    const int64_t start = clock.MonotonicMicros();
    source.Start();
    while (clock.MonotonicMicros() - start < static_cast<int64_t>(seconds * 1e6))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    source.Stop();
    source.WaitQueueEmpty(10000000);
    encoder->WaitQueueEmpty(10000000);
    writer.WaitQueueEmpty(10000000);
    const double cpu = ProcessCpuSeconds() - cpu0;
    source.StopWorker();
    encoder->StopWorker();
    writer.StopWorker();
    return cpu;
}

// CPU seconds of the ffmpeg child, or -1 when it could not run.
double Ffmpeg(const std::string& encoderWord, double seconds) {
    const std::string t = std::to_string(seconds);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi"};
    if (encoderWord == "enc21") {
        args.insert(args.end(), {"-i", "sine=frequency=440:sample_rate=48000", "-t", t, "-ac", "2", "-c:a",
                                 "libvorbis", "-b:a", "64k", "-f", "ogg", "peer.ogg"});
    } else {
        args.insert(args.end(), {"-i", "testsrc=size=176x144:rate=25", "-t", t, "-pix_fmt", "yuv420p"});
        if (encoderWord == "enc16")
            args.insert(args.end(), {"-c:v", "libx264", "-profile:v", "baseline", "-qp", "30", "-threads", "1", "-f",
                                     "h264", "peer.h264"});
        else
            args.insert(args.end(), {"-c:v", "libtheora", "-b:v", "20k", "-g", "50", "-threads", "1", "-f", "ogg",
                                     "peer.ogg"});
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return CpuSeconds(u);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            seconds = 0.5, quick = true;
        else if ((seconds = std::atof(argv[i])) <= 0) {
            std::fprintf(stderr, "usage: %s [--quick] [seconds]\n", argv[0]);
            return 2;
        }
    }
    TempDir dir;
    if (chdir(dir.Path().c_str()) != 0) return 1;  // the file writer writes into the current folder
    std::printf("test source -> encoder -> file writer, 176x144 25 fps + 48 kHz stereo, %.1f stream s each\n",
                seconds);
    const struct {
        const char* word;
        const char* peer;
    } graphs[] = {{"enc15", "ffmpeg libtheora 20k"}, {"enc16", "ffmpeg libx264 baseline qp30"},
                  {"enc21", "ffmpeg libvorbis 64k"}};
    for (const auto& g : graphs) {
        const double ours = OurGraph(g.word, seconds) / seconds * 1000.0;
        const double full = Ffmpeg(g.word, seconds);
        // A quick run only shows that the peer runs.
        const double startup = quick ? 0.0 : Ffmpeg(g.word, 0.04);
        const double peer = full < 0 || startup < 0 ? -1 : std::max(0.0, full - startup);
        std::printf("%s graph:                            %8.2f ms CPU per stream second\n", g.word, ours);
        if (peer < 0) {
            std::printf("%s (peer): did not run\n", g.peer);
            continue;
        }
        const double theirs = peer / seconds * 1000.0;
        std::printf("%-28s (peer): %8.2f ms CPU per stream second\n", g.peer, theirs);
        std::printf("ratio %s/ffmpeg: %.2f (goal: at most 1.0)\n", g.word, theirs > 0 ? ours / theirs : 0.0);
    }
    if (chdir("/") != 0) return 1;
    return 0;
}
