// CPU per stream second of the graphs test source -> enc12 / enc13 / enc15 / enc16 / enc21 ->
// file writer (176 x 144, 25 pictures a second, and the Kelbo graphs at 352 x 288 too; 44100 Hz
// stereo sound for enc21, as Vorbis takes no 48000), beside ffmpeg doing the same encode in the
// same run (its CPU from wait4) of the very pictures or sound our source makes, dumped to a raw
// file before the measured runs. The Kelbo graphs' peer is ffmpeg's h263 encoder in this
// process (libavcodec, one thread, no key interval as Kelbo has none), coding the dump from
// memory, its bit rate set until it codes within 5 % of what our graph coded in its first run
// (both rates are printed): the program's start-up and its file reading, which cost as much as
// the encode and vary as much, stay out. The test source runs
// on a clock that moves on as soon as the graph has taken what it made, so a stream second takes
// less than a second. Ours is the CPU of the whole process from the start of the stream less
// that of the source alone feeding a node that drops what it gets (making pictures and sound is
// no part of the encode, and the video graphs' source makes sound nobody takes). The Kelbo
// graphs are also set beside their coder alone on the dumped pictures, in the same turns: back to
// back, and woken for each picture as a node's worker is; both must code the graph's stream
// (the hash of its packets), and graph/coder is what the node and the graph add. ffmpeg's is its
// CPU less that of the same command for one picture (its start-up). Both Vorbis outputs are read
// back, so that a graph that encoded nothing fails the run instead of showing a figure. The enc16
// peer is ffmpeg's libx264 (the library our H.264 core is) with the parameters our core runs with
// (kOurH264Core), checked by comparing the two streams' slices. Both bit rates of each graph are
// printed; a ratio at the same bits whose rates differ by more than 5 % says "not comparable".
// Each side runs five times, the two taking turns; min / median / max.
//   bench_graph_encoders [--quick] [--cpu N] [seconds] [encNN...]
//                                   (60 stream seconds unless given; --quick: 0.5 and one run;
//                                   enc21 at least 2; the graphs named, every one by default;
//                                   --cpu: the whole run, peers too, on processor N, so that no
//                                   hand-off between the graph's threads crosses processors)
#include "bench/BenchFair.h"
#include "bench/H263Peer.h"
#include "encoding/nodes/CAudio0x21Encoder.h"
#include "encoding/nodes/CH264EncoderNode.h"
#include "encoding/nodes/CVideo0x12Encoder.h"
#include "encoding/nodes/CVideo0x13Encoder.h"
#include "encoding/nodes/CVideo0x15Encoder.h"
#include "encoding/nodes/ChromaRepetition.h"
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "engine/base/ByteOrder.h"
#include "engine/base/Clock.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "kelstream/CFileWriter.h"
#include "sources/CTestAVSource.h"
#include "testsupport/TempDir.h"

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sound that enc21 takes closest to the other graphs' 48000 Hz stereo.
constexpr int kVorbisRate = 44100;
constexpr int kVorbisChannels = 2;
constexpr int kVorbisFormat = MEDIA_FORMAT_PCM_STEREO_44100;
constexpr const char* kSoundDump = "sound.raw";
constexpr const char* kPictureDump = "pictures.yuv";
// At 64 kbit/s an Ogg page holds about half a second, and the first waits for the encoder's
// look-ahead: a shorter run writes no sound to check.
constexpr double kMinSoundSeconds = 2.0;
// Runs of each side.
constexpr int kRuns = 5;

double CpuSeconds(const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// The source's clock: each pause of the generator lasts until the graph's queues are empty, and
// the clock stops at the end of the stream. It looks at the queues between short real sleeps,
// each twice the last, as a live generator sleeps once between passes: waiting on the queues
// instead would make every node's worker wake the generator each time its queue runs empty, a
// cost that only this measurement has.
class CatchUpClock : public CClock {
public:
    explicit CatchUpClock(std::vector<CMessageReceiverBase*> chain) : m_chain(std::move(chain)) {}
    int64_t MonotonicMicros() const override { return m_now.load(); }
    void SleepMicros(int64_t micros) const override {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto nap = std::chrono::milliseconds(1);
        while (
            std::chrono::steady_clock::now() < limit &&
            std::any_of(m_chain.begin(), m_chain.end(), [](CMessageReceiverBase* n) { return n->QueuedCount() > 0; })) {
            std::this_thread::sleep_for(nap);
            nap = std::min(2 * nap, std::chrono::milliseconds(16));
        }
        const int64_t now = m_now.load();
        const int64_t end = m_end.load();
        // At the end the generator waits for its stop, making nothing more.
        if (now >= end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_now = std::min(end, now + (micros > 0 ? micros : 0));
        if (m_now.load() >= end) {
            std::lock_guard<std::mutex> lock(m_endMutex);
            m_endCv.notify_all();
        }
    }
    void StopAt(int64_t micros) { m_end = micros; }
    // Returns once the clock has reached the end (at most the real time given).
    void WaitForEnd(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_endMutex);
        m_endCv.wait_for(lock, limit, [this] { return m_now.load() >= m_end.load(); });
    }

private:
    std::vector<CMessageReceiverBase*> m_chain;
    mutable std::atomic<int64_t> m_now{1000000};
    std::atomic<int64_t> m_end{std::numeric_limits<int64_t>::max()};
    mutable std::mutex m_endMutex;
    mutable std::condition_variable m_endCv;
};

// Runs the source for the stream seconds of its clock and waits until it has passed on all it made.
void RunSource(CTestAVSource& source, CatchUpClock& clock, double seconds) {
    const int64_t start = clock.MonotonicMicros();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e6);
    clock.StopAt(end);
    source.Start();
    // Woken by the clock rather than looking at it: the wait costs the measurement nothing.
    while (clock.MonotonicMicros() < end) clock.WaitForEnd(std::chrono::seconds(1));
    source.Stop();
    source.WaitQueueEmpty(10000000);
}

// FNV-1a over the coded packets in order, each one's size first: equal for equal streams.
struct StreamHash {
    uint64_t value = 1469598103934665603ull;
    void Add(const uint8_t* data, size_t size) {
        const uint64_t n = size;
        for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(n >> (8 * i)));
        for (size_t i = 0; i < size; ++i) Byte(data[i]);
    }
    void Byte(uint8_t b) { value = (value ^ b) * 1099511628211ull; }
};

// Counts and hashes the coded bytes that reach it: the file writer keeps no Kelbo packets.
class ByteCounter : public CGraphNode {
public:
    ~ByteCounter() override { StopWorker(); }
    const char* GetName() override { return "byte counter"; }
    int OnMessage(CMessage msg) override {
        const auto* p = static_cast<const CMediaPacket*>(msg.data);
        if ((msg.type == MSG_MEDIA || msg.type == MSG_VIDEO_PACKET) && p && p->data) {
            m_bytes += p->size;
            if (msg.type == MSG_VIDEO_PACKET) {
                CMutexLock lock(m_mutex);
                m_hash.Add(p->data, static_cast<size_t>(std::max(0, p->size)));
                ++m_packets;
            }
        }
        return 0;
    }
    long Bytes() const { return m_bytes.load(); }
    uint64_t Hash() {
        CMutexLock lock(m_mutex);
        return m_hash.value;
    }
    int Packets() {
        CMutexLock lock(m_mutex);
        return m_packets;
    }

private:
    std::atomic<long> m_bytes{0};
    OrvMutex m_mutex;
    StreamHash m_hash;
    int m_packets = 0;
};

// A graph measured: its encoder word, its picture size and, for the Kelbo codecs, its bit rate.
struct Graph {
    const char* word;
    const char* peer;
    int width = 176;
    int height = 144;
    int kbps = 0;
};

bool IsKelbo(const std::string& encoderWord) { return encoderWord == "enc12" || encoderWord == "enc13"; }

// Pictures every 50th a key picture, as the enc15 graph and its peer have them (the Kelbo
// graphs' "init" carries it too, and their nodes leave it unused).
constexpr int kKeyInterval = 50;
// The peer's bit rate is set again until it codes within this of ours.
constexpr double kSameBits = bench_fair::kSameBitsTolerance;

// What our H.264 core runs with for enc16, as x264 parameters: the adapter's parameter lines
// (QPISlice=QPPSlice=30, IntraPeriod=30, FrameRate=10, SearchRange=16, NumberReferenceFrames=1,
// RDOptimization=0, UseFME=1) through the table's mapping onto the core (FillCoreParameters:
// one thread, no look-ahead, no B pictures, no scene cuts, CAVLC, hexagon search, subme 5, I/P
// factor 1, no macroblock tree, Baseline at level 2.1). The rest are x264's defaults on both
// sides. The run checks the claim: equal parameters on equal pictures code equal slices.
constexpr const char* kOurH264Core =
    "threads=1:lookahead-threads=1:sliced-threads=0:sync-lookahead=0:deterministic=1:fps=10:level=2.1:"
    "ref=1:bframes=0:scenecut=0:keyint=30:intra-refresh=0:cabac=0:me=hex:merange=16:subme=5:"
    "qp=30:qpmin=0:ipratio=1.0:rc-lookahead=0:mbtree=0:psnr=0:ssim=0";

// What a Kelbo stream came to: its packets and their hash.
struct Coded {
    int packets = 0;
    uint64_t hash = 0;
};

// CPU seconds of our graph for the stream seconds; the Kelbo graphs' coded bytes to *coded.
double OurGraph(const Graph& g, double seconds, long* coded = nullptr, Coded* stream = nullptr) {
    const std::string encoderWord = g.word;
    std::unique_ptr<CGraphNode> encoder;
    std::string init;
    if (IsKelbo(encoderWord)) {
        if (encoderWord == "enc12")
            encoder = std::make_unique<CVideo0x12Encoder>();
        else
            encoder = std::make_unique<CVideo0x13Encoder>();
        init = "init " + std::to_string(g.width) + " " + std::to_string(g.height) + " " + std::to_string(g.kbps) +
               " 25 " + std::to_string(kKeyInterval);
    } else if (encoderWord == "enc15") {
        encoder = std::make_unique<CVideo0x15Encoder>();
        init = "init 176 144 20 25 50";
    } else if (encoderWord == "enc16") {
        encoder = std::make_unique<CH264EncoderNode>();
        init = "init";
    } else {
        encoder = std::make_unique<CAudio0x21Encoder>();
        init = "init " + std::to_string(kVorbisChannels) + " " + std::to_string(kVorbisRate) + " 64";
    }
    CTestAVSource source;
    CFileWriter fileWriter;
    ByteCounter counter;
    CGraphNode& writer = IsKelbo(encoderWord) ? static_cast<CGraphNode&>(counter) : fileWriter;
    source.Configure(g.width, g.height, MEDIA_FORMAT_YUV420P,
                     encoderWord == "enc21" ? kVorbisFormat : MEDIA_FORMAT_PCM_STEREO_48000);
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
    RunSource(source, clock, seconds);
    encoder->WaitQueueEmpty(10000000);
    writer.WaitQueueEmpty(10000000);
    const double cpu = ProcessCpuSeconds() - cpu0;
    source.StopWorker();
    encoder->StopWorker();
    writer.StopWorker();
    if (coded) *coded = counter.Bytes();
    if (stream) *stream = Coded{counter.Packets(), counter.Hash()};
    return cpu;
}

// The Kelbo graph's coder alone over the dumped pictures, opened and driven as the node's "init"
// drives it, fed the same 4:4:4 planes. Only its EncodePicture calls are timed (the CPU of the
// process, so that analysis threads count): the node's work on each picture is the graph's
// cost, not the coder's. Back to back, the coder finds its state in the caches of the core it
// ran on; with woken set, each picture is handed to a thread that waits for it, after a pause
// in which that thread sleeps, as a node's worker gets its pictures: the coder then starts
// each picture as the graph's does. CPU seconds, or -1 when it did not open.
double CoderAlone(const Graph& g, Coded* stream, bool woken) {
    std::unique_ptr<KBOR_Codec> codec;
    if (std::strcmp(g.word, "enc12") == 0)
        codec = std::make_unique<KBOR_Q30_29>();
    else
        codec = std::make_unique<KBOR_Q40_11>();
    if (codec->InitEncoder(g.width, g.height, 0, 0) != 0) return -1;
    codec->SetRateControl(25, g.kbps * 1000 / 8);
    const size_t picture = static_cast<size_t>(g.width) * g.height * 3 / 2;
    std::vector<uint8_t> in(picture), planes(picture * 2);
    std::vector<char> out(static_cast<size_t>(std::max(CVideoEncoderNode::kOutputRoom, codec->GetMaxOutputSize())));
    StreamHash hash;
    int packets = 0;
    double cpu = 0;
    const auto encode = [&] {
        KBOR_Picture p;
        p.width = static_cast<uint16_t>(g.width);
        p.height = static_cast<uint16_t>(g.height);
        p.planes = planes.data();
        const double cpu0 = bench_fair::ProcessCpu();
        const int n = codec->EncodePicture(out.data(), &p, nullptr);
        cpu += bench_fair::ProcessCpu() - cpu0;
        if (n < 0) return;
        hash.Add(reinterpret_cast<const uint8_t*>(out.data()), static_cast<size_t>(n));
        ++packets;
    };
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false, done = false, stop = false;
    std::thread worker;
    if (woken)
        worker = std::thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                cv.wait(lock, [&] { return ready || stop; });
                if (stop) return;
                ready = false;
                encode();
                done = true;
                cv.notify_all();
            }
        });
    std::ifstream dump(kPictureDump, std::ios::binary);
    while (dump.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(picture))) {
        Planar420To444(in.data(), g.width, g.height, planes.data());
        if (!woken) {
            encode();
            continue;
        }
        // The graph's clock gives its first look after a millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::unique_lock<std::mutex> lock(mutex);
        ready = true;
        done = false;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    }
    if (woken) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_all();
        worker.join();
    }
    if (stream) *stream = Coded{packets, hash.value};
    return cpu;
}

// Keeps the sound (or picture) packets of the first stream seconds that reach it; with keep
// false it drops everything.
class SoundCollector : public CGraphNode {
public:
    explicit SoundCollector(double seconds, bool pictures = false, bool keep = true)
        : m_seconds(seconds), m_pictures(pictures), m_keep(keep) {}
    ~SoundCollector() override { StopWorker(); }
    const char* GetName() override { return "sound collector"; }
    int OnMessage(CMessage msg) override {
        const auto* p = static_cast<const CMediaPacket*>(msg.data);
        const bool audio = p && (p->format & MEDIA_FORMAT_AUDIO_BIT);
        // A chunk's time is its index x its period, a hair off: the one that starts at the end stays out.
        if (m_keep && msg.type == MSG_MEDIA && p && p->data && audio != m_pictures && p->timestamp < m_seconds - 1e-6) {
            CMutexLock lock(m_mutex);
            m_pcm.insert(m_pcm.end(), p->data, p->data + p->size);
        }
        return 0;
    }
    std::vector<uint8_t> Pcm() {
        CMutexLock lock(m_mutex);
        return m_pcm;
    }

private:
    const double m_seconds;
    const bool m_pictures;
    const bool m_keep;
    OrvMutex m_mutex;
    std::vector<uint8_t> m_pcm;
};

// The source of a graph, configured as OurGraph configures it.
int SourceAudioFormat(const std::string& encoderWord) {
    return encoderWord == "enc21" ? kVorbisFormat : MEDIA_FORMAT_PCM_STEREO_48000;
}

// CPU seconds of the graph's source alone for the stream seconds, into a node that drops all.
double SourceAlone(const Graph& g, double seconds) {
    CTestAVSource source;
    SoundCollector sink(seconds, false, false);
    source.Configure(g.width, g.height, MEDIA_FORMAT_YUV420P, SourceAudioFormat(g.word));
    source.AddOutput(&sink);
    sink.AddInput(&source);
    CatchUpClock clock({&source, &sink});
    source.SetClock(&clock);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpu0 = ProcessCpuSeconds();
    RunSource(source, clock, seconds);
    sink.WaitQueueEmpty(10000000);
    const double cpu = ProcessCpuSeconds() - cpu0;
    source.StopWorker();
    sink.StopWorker();
    return cpu;
}

// Runs the graphs' test source alone for the stream seconds and writes what it makes of one kind
// (pictures, or the sound of soundFormat) to path; the same source on the same clock as in the
// graph, so its passes fall at the same stream times and make the same bytes. Returns the bytes
// written, or -1 when they fall short of wanted.
long DumpTestSource(double seconds, bool pictures, int soundFormat, const char* path, size_t wanted, int width = 176,
                    int height = 144) {
    CTestAVSource source;
    SoundCollector collector(seconds, pictures);
    source.Configure(width, height, MEDIA_FORMAT_YUV420P, soundFormat);
    source.AddOutput(&collector);
    collector.AddInput(&source);
    CatchUpClock clock({&source, &collector});
    source.SetClock(&clock);
    RunSource(source, clock, seconds);
    collector.WaitQueueEmpty(10000000);
    source.StopWorker();
    collector.StopWorker();
    const std::vector<uint8_t> bytes = collector.Pcm();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.good() && bytes.size() >= wanted ? static_cast<long>(bytes.size()) : -1;
}

// The pictures the video graphs' source makes, to kPictureDump.
long DumpTestPictures(double seconds, int width, int height) {
    return DumpTestSource(seconds, true, MEDIA_FORMAT_PCM_STEREO_48000, kPictureDump,
                          static_cast<size_t>(seconds * 25 - 1) * width * height * 3 / 2, width, height);
}

// The sound the enc21 graph's source makes, to kSoundDump.
long DumpTestSound(double seconds) {
    return DumpTestSource(seconds, false, kVorbisFormat, kSoundDump,
                          static_cast<size_t>(seconds * kVorbisRate) * kVorbisChannels * 2);
}

// What an Ogg Vorbis file holds: its bytes, the pages that carry sound (a granule position past
// 0) and the sample frames up to the last of them.
struct OggContents {
    long bytes = 0;
    int soundPages = 0;
    int64_t frames = 0;
};

long FileBytes(const char* name) {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg()) : 0;
}

OggContents ReadOgg(const char* name) {
    OggContents c;
    std::ifstream in(name, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    c.bytes = static_cast<long>(b.size());
    constexpr size_t kPageHeader = 27;
    size_t at = 0;
    while (at + kPageHeader <= b.size() && std::memcmp(b.data() + at, "OggS", 4) == 0) {
        const size_t segments = b[at + 26];
        if (at + kPageHeader + segments > b.size()) break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += b[at + kPageHeader + i];
        const auto granule = static_cast<int64_t>(static_cast<uint64_t>(GetLE32(b.data() + at + 6)) |
                                                  static_cast<uint64_t>(GetLE32(b.data() + at + 10)) << 32);
        // -1: no packet ends on the page.
        if (granule > 0) {
            ++c.soundPages;
            c.frames = std::max(c.frames, granule);
        }
        at += kPageHeader + segments + body;
    }
    return c;
}

// The slices (NAL unit types 1 and 5) of an Annex B stream, in order, start codes left out.
std::vector<std::vector<uint8_t>> Slices(const char* name) {
    std::ifstream in(name, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;  // first byte after each 00 00 01
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> slices;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        if (k + 1 < starts.size() && end > starts[k] && b[end - 1] == 0) --end;  // a 4-byte start code's 00
        const int type = starts[k] < end ? b[starts[k]] & 0x1f : 0;
        if (type == 1 || type == 5)
            slices.emplace_back(b.begin() + static_cast<long>(starts[k]), b.begin() + static_cast<long>(end));
    }
    return slices;
}

// CPU seconds of the ffmpeg child, or -1 when it could not run. It writes peer.ogg / peer.h264,
// or with startup set (its start-up only) startup.*.
double Ffmpeg(const Graph& g, double seconds, bool startup) {
    const std::string encoderWord = g.word;
    const std::string base = startup ? "startup" : "peer";
    const std::string t = std::to_string(seconds);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    if (encoderWord == "enc21") {
        // Our codec gives libvorbis the 64 kbit/s as a managed minimum. -minrate keeps ffmpeg's
        // libvorbis managed too; without it ffmpeg turns the rate management off, which leaves
        // out most of the work of our encode.
        args.insert(args.end(), {"-f", "s16le", "-ar", std::to_string(kVorbisRate), "-ac",
                                 std::to_string(kVorbisChannels), "-t", t, "-i", kSoundDump, "-c:a", "libvorbis",
                                 "-b:a", "64k", "-minrate", "64k", "-f", "ogg", base + ".ogg"});
    } else {
        args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                 std::to_string(g.width) + "x" + std::to_string(g.height), "-r", "25", "-i",
                                 kPictureDump, "-t", t});
        if (encoderWord == "enc16")
            args.insert(args.end(), {"-c:v", "libx264", "-profile:v", "baseline", "-threads", "1", "-x264-params",
                                     kOurH264Core, "-f", "h264", base + ".h264"});
        else
            args.insert(args.end(),
                        {"-c:v", "libtheora", "-b:v", "20k", "-g", "50", "-threads", "1", "-f", "ogg", base + ".ogg"});
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Spawned without a copy of our address space: after a fork every page this process writes
    // faults once more, a cost that would land in the next graph's figure.
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return CpuSeconds(u);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    double streamSeconds = 60.0;
    bool quick = false;
    int pinned = -1;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            streamSeconds = 0.5, quick = true;
        else if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
            cpu_set_t set;
            CPU_ZERO(&set);
            const int n = std::atoi(argv[++i]);
            if (n < 0 || n >= CPU_SETSIZE) return 2;
            CPU_SET(n, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) {
                std::fprintf(stderr, "%s: processor %d cannot be had\n", argv[0], n);
                return 2;
            }
            pinned = n;
        }
        else if (std::strncmp(argv[i], "enc", 3) == 0)
            only.emplace_back(argv[i]);
        else if ((streamSeconds = std::atof(argv[i])) <= 0) {
            std::fprintf(stderr, "usage: %s [--quick] [--cpu N] [seconds] [encNN...]\n", argv[0]);
            return 2;
        }
    }
    const int runs = quick ? 1 : kRuns;
    TempDir dir;
    if (chdir(dir.Path().c_str()) != 0) return 1;  // the file writer writes into the current folder
    std::printf(
        "test source -> encoder -> file writer, 176x144 (Kelbo also 352x288) 25 fps + 48 kHz stereo (enc21: 44.1 kHz), "
        "%.1f stream s each (enc21: at least %.1f), %d runs of each side taking turns\n",
        streamSeconds, kMinSoundSeconds, runs);
    if (pinned >= 0) std::printf("everything on processor %d\n", pinned);
    const Graph graphs[] = {{"enc12", "libavcodec h263, same bits", 176, 144, 64},
                            {"enc13", "libavcodec h263, same bits", 176, 144, 64},
                            {"enc12", "libavcodec h263, same bits", 352, 288, 400},
                            {"enc13", "libavcodec h263, same bits", 352, 288, 400},
                            {"enc15", "ffmpeg libtheora 20k"},
                            {"enc16", "ffmpeg libx264, our core's parameters"},
                            {"enc21", "ffmpeg libvorbis min 64k"}};
    int status = 0;
    for (const auto& g : graphs) {
        if (!only.empty() && std::find(only.begin(), only.end(), g.word) == only.end()) continue;
        const bool sound = std::strcmp(g.word, "enc21") == 0;
        const double seconds = sound ? std::max(streamSeconds, kMinSoundSeconds) : streamSeconds;
        if (sound) {
            if (DumpTestSound(seconds) < 0) {
                std::printf("%s: the test sound could not be dumped\n", g.word);
                status = 1;
                continue;
            }
            std::remove("coded.bin");
        } else if (DumpTestPictures(seconds, g.width, g.height) < 0) {
            std::printf("%s: the test pictures could not be dumped\n", g.word);
            status = 1;
            continue;
        }
        // The Kelbo graphs' peer codes the dumped pictures from memory.
        std::vector<uint8_t> pictures;
        int peerPictures = 0;
        if (IsKelbo(g.word)) {
            std::ifstream in(kPictureDump, std::ios::binary);
            pictures.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            peerPictures = static_cast<int>(pictures.size() / (static_cast<size_t>(g.width) * g.height * 3 / 2));
        }
        // The sides take turns, so that a slow spell of the machine falls on both alike.
        std::vector<double> ours, theirs, coder, coderWoken;
        bool sameStream = true;
        Coded graphStream, coderStream;
        bool peerRan = true, oursRan = true;
        double full = -1;
        const bool kelbo = IsKelbo(g.word);
        const bool h264 = std::strcmp(g.word, "enc16") == 0;
        size_t sameSlices = 0, slicesCompared = 0, slicesOurs = 0, slicesPeer = 0;
        double ourKbps = 0, peerKbps = 0;
        double peerTarget = 0;  // kbit/s
        for (int run = 0; run < runs; ++run) {
            std::remove("coded.bin");
            long coded = 0;
            const double graph = OurGraph(g, seconds, &coded, &graphStream), alone = SourceAlone(g, seconds);
            if (kelbo) {
                Coded wokenStream;
                const double c = CoderAlone(g, &coderStream, false), w = CoderAlone(g, &wokenStream, true);
                coder.push_back(std::max(0.0, c) / seconds * 1000.0);
                coderWoken.push_back(std::max(0.0, w) / seconds * 1000.0);
                if (c < 0 || w < 0 || graphStream.packets != coderStream.packets ||
                    graphStream.hash != coderStream.hash || wokenStream.hash != coderStream.hash)
                    sameStream = false;
            }
            // The peer codes at the rate our graph reached, measured from its output.
            if (kelbo && run == 0) {
                ourKbps = coded * 8.0 / seconds / 1000.0;
                peerTarget = std::max(1.0, ourKbps);
            }
            const double peerSeconds = kelbo ? peerPictures / 25.0 : seconds;
            long long peerBytes = 0;
            const auto peer = [&] {
                if (!kelbo) return Ffmpeg(g, seconds, false);
                const bench_fair::H263Run r =
                    bench_fair::EncodeH263(pictures.data(), peerPictures, g.width, g.height, 25, peerTarget);
                peerBytes = r.bytes;
                return r.cpuSeconds;
            };
            full = peer();
            // Its rate control misses low rates and jumps: the target moves until the bits are the
            // same, halving the gap between the closest targets below and above once both are
            // known; otherwise the closest target tried is kept.
            double bestTarget = peerTarget, bestOff = 1e9, below = 0, above = 0;
            for (int tries = 0; kelbo && run == 0 && full >= 0 && ourKbps > 0 && tries < 16; ++tries) {
                peerKbps = peerBytes * 8.0 / peerSeconds / 1000.0;
                const double off = peerKbps > 0 ? std::abs(peerKbps / ourKbps - 1) : 1e9;
                if (off < bestOff) bestOff = off, bestTarget = peerTarget;
                if (off <= kSameBits) break;
                if (peerKbps < ourKbps) below = std::max(below, peerTarget);
                else above = above > 0 ? std::min(above, peerTarget) : peerTarget;
                peerTarget = below > 0 && above > 0 ? (below + above) / 2
                                                   : std::max(1.0, peerTarget * ourKbps / std::max(peerKbps, 1.0));
                if (tries == 15) peerTarget = bestTarget;
                full = peer();
            }
            if (kelbo && run == 0) peerKbps = peerBytes * 8.0 / peerSeconds / 1000.0;
            if (h264 && run == 0) {
                ourKbps = FileBytes("coded.bin") * 8.0 / seconds / 1000.0;
                peerKbps = full >= 0 ? FileBytes("peer.h264") * 8.0 / seconds / 1000.0 : 0.0;
                const auto ourSlices = Slices("coded.bin"), peerSlices = Slices("peer.h264");
                sameSlices = 0;
                slicesCompared = std::min(ourSlices.size(), peerSlices.size());
                for (size_t i = 0; i < slicesCompared; ++i) sameSlices += ourSlices[i] == peerSlices[i];
                slicesOurs = ourSlices.size();
                slicesPeer = peerSlices.size();
            }
            // A quick run only shows that the peer runs.
            const double startup = quick || kelbo ? 0.0 : Ffmpeg(g, 0.04, true);
            if (graph < 0 || alone < 0) oursRan = false;
            if (full < 0 || startup < 0) peerRan = false;
            ours.push_back(std::max(0.0, graph - alone) / seconds * 1000.0);
            theirs.push_back(std::max(0.0, full - (full < 0 ? 0 : startup)) / peerSeconds * 1000.0);
        }
        if (!oursRan) {
            std::printf("%s graph: did not run\n", g.word);
            status = 1;
            continue;
        }
        const OggContents peerOgg = sound && full >= 0 ? ReadOgg("peer.ogg") : OggContents{};
        const std::string label = std::string(g.word) + " " + std::to_string(g.width) + "x" + std::to_string(g.height);
        std::printf("%-16s graph:                %s ms CPU per stream second\n", label.c_str(),
                    bench_fair::Text(bench_fair::SpreadOf(ours), "%8.2f").c_str());
        if (kelbo) {
            std::printf("%-16s coder back to back:   %s ms CPU per stream second (same pictures; %s)\n",
                        label.c_str(), bench_fair::Text(bench_fair::SpreadOf(coder), "%8.2f").c_str(),
                        sameStream ? "same stream, hash equal" : "a DIFFERENT stream: not comparable");
            std::printf("%-16s coder, woken a picture:%s ms CPU per stream second\n", label.c_str(),
                        bench_fair::Text(bench_fair::SpreadOf(coderWoken), "%8.2f").c_str());
            const auto perFrame = [](const std::vector<double>& v) { return bench_fair::SpreadOf(v).median / 25; };
            const auto ratio = [&](const std::vector<double>& v) {
                return sameStream ? bench_fair::Text(bench_fair::RatioOf(ours, v), "%.3f") : std::string("not comparable");
            };
            std::printf("%-16s a frame: graph %.3f ms, coder %.3f ms back to back, %.3f ms woken (medians)\n",
                        label.c_str(), perFrame(ours), perFrame(coder), perFrame(coderWoken));
            std::printf("%-16s graph/coder: %s back to back, %s woken\n", label.c_str(), ratio(coder).c_str(),
                        ratio(coderWoken).c_str());
            // The node must hand its coder the very pictures it got.
            if (!sameStream) {
                std::printf("%s: graph %d packets hash %016llx, coder %d packets hash %016llx\n", label.c_str(),
                            graphStream.packets, static_cast<unsigned long long>(graphStream.hash),
                            coderStream.packets, static_cast<unsigned long long>(coderStream.hash));
                status = 1;
            }
            std::printf("%s asked %d kbit/s: ours coded %.1f kbit/s, ffmpeg %.1f kbit/s (%+.1f %%, asked %.1f)\n",
                        label.c_str(), g.kbps, ourKbps, peerKbps, ourKbps > 0 ? (peerKbps / ourKbps - 1) * 100 : 0.0,
                        peerTarget);
            if (ourKbps <= 0) {
                std::printf("%s graph coded nothing: its figure measures nothing\n", label.c_str());
                status = 1;
                continue;
            }
        }
        if (h264) {
            std::printf(
                "%s: ours coded %.1f kbit/s, ffmpeg %.1f kbit/s (%+.1f %%); slices: %zu of %zu the same "
                "(ours %zu, ffmpeg %zu)\n",
                label.c_str(), ourKbps, peerKbps, ourKbps > 0 ? (peerKbps / ourKbps - 1) * 100 : 0.0, sameSlices,
                slicesCompared, slicesOurs, slicesPeer);
            if (ourKbps <= 0) {
                std::printf("%s graph coded nothing: its figure measures nothing\n", label.c_str());
                status = 1;
                continue;
            }
        }
        if (sound) {
            const OggContents o = ReadOgg("coded.bin");
            std::printf(
                "%s, %.1f stream s: wrote %d sound pages, %ld bytes, %.2f s of sound; "
                "ffmpeg %d pages, %ld bytes, %.2f s\n",
                g.word, seconds, o.soundPages, o.bytes, static_cast<double>(o.frames) / kVorbisRate, peerOgg.soundPages,
                peerOgg.bytes, static_cast<double>(peerOgg.frames) / kVorbisRate);
            if (o.soundPages == 0) {
                std::printf("%s graph encoded no sound: its figure measures nothing\n", g.word);
                status = 1;
                continue;
            }
        }
        if (!peerRan) {
            std::printf("%s (peer): did not run\n", g.peer);
            continue;
        }
        std::printf("%-28s (peer): %s ms CPU per stream second\n", g.peer,
                    bench_fair::Text(bench_fair::SpreadOf(theirs), "%8.2f").c_str());
        const std::string ratio = kelbo || h264
                                      ? bench_fair::SameBitsRatio(bench_fair::RatioOf(ours, theirs), ourKbps, peerKbps)
                                      : bench_fair::Text(bench_fair::RatioOf(ours, theirs), "%.2f");
        std::printf("ratio %s/ffmpeg%s: %s\n", label.c_str(),
                    kelbo || h264 ? " at the same bits" : "", ratio.c_str());
    }
    if (chdir("/") != 0) return 1;
    return status;
}
