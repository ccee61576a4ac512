#pragma once
// Media files made by ffmpeg for the file player's tests, a node that keeps what it receives,
// and a manual clock that lets the playback thread run without real waits.
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace player_test {

// Runs a shell command and returns what it wrote to stdout.
inline std::string Capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool Make(const std::string& args) {
    return std::system(("ffmpeg -nostdin -v error -y " + args + " </dev/null").c_str()) == 0;
}

// The fixtures of the tests, each made on first use, once per test program.
class Fixtures {
public:
    std::string avi() {
        return Get("a.avi", kV + "25:d=2 -f lavfi -i sine=f=440:r=48000:d=2 -ac 2 -c:v mpeg4 -bf 2 -c:a mp2");
    }
    std::string mkv() {
        return Get("b.mkv",
                   kV + "30000/1001:d=2 -f lavfi -i sine=f=300:r=44100:d=2 -ac 2 -c:v libx264 -bf 2 -c:a pcm_s16le");
    }
    std::string videoOnly() { return Get("v.mkv", kV + "25:d=1 -c:v mpeg4"); }
    std::string mp3Cover() {
        return Get("c.mp3",
                   "-f lavfi -i sine=r=44100:d=1 -f lavfi -i color=c=red:s=32x32:d=0.04 -map 0 -map 1 "
                   "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -id3v2_version 3");
    }
    // Its times start near 1.4 s.
    std::string ts() { return Get("t.ts", kV + "25:d=2 -f lavfi -i sine=r=48000:d=2 -ac 2 -c:v mpeg2video -c:a mp2"); }
    std::string surround() {
        return Get("s.mkv", kV + "25:d=1 -f lavfi -i sine=f=500:r=96000:d=1 -ac 6 -c:v mpeg4 -c:a pcm_s16le");
    }
    // The pictures jump by an hour after 1 s.
    std::string jump() {
        return Get("j.mkv", kV + "25:d=2 -f lavfi -i sine=r=48000:d=2 "
                                 "-vf \"setpts=PTS+if(gte(N\\,25)\\,3600/TB\\,0)\" -c:v libx264 -c:a pcm_s16le");
    }
    // 4.000 s of pictures and of audio.
    std::string loop4() {
        return Get("loop.mkv", kV + "25:d=4 -f lavfi -i sine=r=48000:d=4 -c:v mpeg4 -c:a pcm_s16le");
    }
    // The first three fifths of the AVI.
    std::string truncated() {
        std::string whole = ReadFile(avi());
        return Put("cut.avi", whole.substr(0, whole.size() * 3 / 5));
    }
    // 64x48 pictures, then 96x64 ones: two transport streams one after the other.
    std::string sizeChange() {
        std::string first = Get("small.ts", kV + "25:d=1 -f lavfi -i sine=r=48000:d=1 -ac 2 -c:v mpeg2video -c:a mp2");
        std::string second = Get("big.ts",
                                 "-f lavfi -i testsrc2=s=96x64:r=25:d=1 -f lavfi -i sine=r=48000:d=1 -ac 2 "
                                 "-c:v mpeg2video -c:a mp2");
        return Put("sizes.ts", ReadFile(first) + ReadFile(second));
    }
    // Pictures wider than the largest layout.
    std::string wide() {
        return Get("wide.avi",
                   "-f lavfi -i color=s=8200x2:r=25:d=0.2 -f lavfi -i sine=r=48000:d=0.2 -c:v rawvideo "
                   "-pix_fmt yuv420p -c:a pcm_s16le");
    }
    // 1 s of pictures and 10 s of sound.
    std::string shortVideo() {
        return Get("short.mkv", kV + "25:d=1 -f lavfi -i sine=f=440:r=48000:d=10 -ac 2 -c:v mpeg4 -c:a pcm_s16le");
    }
    // 4 s of pictures with a key frame every 10, beside a rising tone whose samples never repeat.
    std::string seekable() {
        return Get("seek.mkv", kV + "25:d=4 -f lavfi -i aevalsrc='0.5*sin(2*PI*(200+300*t)*t)':s=48000:d=4 "
                                    "-c:v mpeg4 -g 10 -c:a pcm_s16le");
    }
    // Its headers whole and both streams known, but not one whole packet: it opens and plays nothing.
    std::string headerOnly() {
        std::string whole =
            ReadFile(Get("head.mkv", kV + "25:d=2 -f lavfi -i sine=r=48000:d=2 -c:v mpeg4 -c:a pcm_s16le"));
        return Put("head-only.mkv", whole.substr(0, 1000));
    }
    // An HLS playlist whose one segment lies on a server the file protocol may not reach.
    std::string remoteHls() {
        return Put("remote.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:1/seg.ts\n#EXT-X-ENDLIST\n");
    }
    // 65x49 pictures: odd in both directions, their chroma rounded up in the file.
    std::string odd() {
        return Get("odd.mkv",
                   "-f lavfi -i testsrc=s=65x49:r=25:d=1 -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 -c:v ffv1 "
                   "-pix_fmt yuv420p -c:a pcm_s16le");
    }
    // A valid WAV file with sound only, which the player refuses ("No video stream found").
    std::string audioOnlyWav() { return Get("sound.wav", "-f lavfi -i sine=r=8000:d=0.05 -c:a pcm_s16le"); }
    // A playlist naming that file 20,000 times: a pass over it is long.
    std::string refusedPlaylist() {
        const std::string wav = audioOnlyWav();
        std::string list;
        for (int i = 0; i < kRefusedEntries; ++i) list += wav + "\n";
        return Put("refused.m3u", list);
    }
    static constexpr int kRefusedEntries = 20000;
    std::string text() { return Put("text.avi", "This is a letter, not a film.\nKind regards\n"); }
    std::string empty() { return Put("empty.mkv", ""); }
    std::string Folder() const { return m_dir.Folder(); }

private:
    const std::string kV = "-f lavfi -i testsrc2=s=64x48:r=";
    std::string Get(const std::string& name, const std::string& args) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string path = m_dir.File(name);
        if (m_made.insert(name).second && !Make(args + " " + path)) ADD_FAILURE() << "ffmpeg could not make " << name;
        return path;
    }
    std::string Put(const std::string& name, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string path = m_dir.File(name);
        if (m_made.insert(name).second) WriteFile(path, bytes);
        return path;
    }
    std::mutex m_mutex;
    std::set<std::string> m_made;
    TempDir m_dir;
};

inline Fixtures& GetFixtures() {
    static Fixtures f;
    return f;
}

inline std::string Md5(const uint8_t* data, size_t size) {
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// The MD5 of every picture as ffmpeg decodes the file, with extra output options.
inline std::vector<std::string> FfmpegPictureMd5s(const std::string& file, const std::string& options = "") {
    std::string text = Capture("ffmpeg -nostdin -v error -i '" + file + "' -an -fps_mode passthrough " + options +
                               " -pix_fmt yuv420p -f framemd5 - 2>/dev/null");
    std::vector<std::string> sums;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ', comma + 1);
        sums.push_back(line.substr(start));
    }
    return sums;
}

// ffmpeg's 16-bit interleaved samples of the file, with extra output options.
inline std::string FfmpegSamples(const std::string& file, const std::string& options = "") {
    return Capture("ffmpeg -nostdin -v error -i '" + file + "' -vn " + options + " -f s16le - 2>/dev/null");
}

struct Received {
    int type;
    int format;
    int size;
    double timestamp;
    double duration;
    int count;
    int width;
    int height;
    std::string md5;
    std::string bytes;  // audio only
    int64_t arrivedAt;  // the process clock's monotonic time when it arrived
};

// Keeps every packet it receives.
class MediaSink : public CGraphNode {
public:
    ~MediaSink() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_ECHO && msg.data == nullptr) {
            ++m_markersHandled;
            return 0;
        }
        auto* p = static_cast<const CMediaPacket*>(msg.data);
        if (p == nullptr) return 0;
        Received r{msg.type,
                   p->format,
                   p->size,
                   p->timestamp,
                   p->duration,
                   p->count,
                   p->width,
                   p->height,
                   "",
                   "",
                   CClock::Get().MonotonicMicros()};
        if (p->size > 0 && (p->format & MEDIA_FORMAT_VIDEO_BIT)) r.md5 = Md5(p->data, static_cast<size_t>(p->size));
        if (p->size > 0 && (p->format & MEDIA_FORMAT_AUDIO_BIT))
            r.bytes.assign(reinterpret_cast<const char*>(p->data), static_cast<size_t>(p->size));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(std::move(r));
        if (msg.type == MSG_MEDIA && (p->format & MEDIA_FORMAT_VIDEO_BIT)) ++pictures;
        return 0;
    }
    const char* GetName() override { return "media sink"; }
    std::vector<Received> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::vector<Received> Of(int type, int bit) {
        std::vector<Received> out;
        for (const Received& r : All())
            if (r.type == type && (r.format & bit)) out.push_back(r);
        return out;
    }
    std::atomic<int> pictures{0};
    // A marker behind what is queued: once it is handled, so is everything posted before it.
    bool Drained() {
        const int want = ++m_markersPosted;
        if (PostMessage(CMessage(MSG_ECHO, nullptr, false, ROUTE_LOCAL)) != 0) return false;
        return WaitFor([&] { return m_markersHandled.load() >= want; });
    }

private:
    std::atomic<int> m_markersPosted{0};
    std::atomic<int> m_markersHandled{0};
    std::mutex m_mutex;
    std::vector<Received> m_received;
};

// Counts the opens of files in one folder, as the kernel reports them. The closes are watched
// too and the events read all the time, so that no two opens in a row merge into one event and
// the kernel's queue never overflows.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& folder) {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_CLOSE);
        m_reader = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) ReadEvents();
            }
        });
    }
    ~OpenCounter() {
        m_stop = true;
        m_reader.join();
        if (m_fd >= 0) close(m_fd);
    }
    int64_t Count() {
        ReadEvents();
        return m_count;
    }
    bool Overflowed() const { return m_overflow; }

private:
    void ReadEvents() {
        std::lock_guard<std::mutex> lock(m_mutex);
        alignas(inotify_event) char buf[65536];
        for (;;) {
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->mask & IN_OPEN) ++m_count;
                if (e->mask & IN_Q_OVERFLOW) m_overflow = true;
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

    int m_fd = -1;
    std::mutex m_mutex;
    std::atomic<int64_t> m_count{0};
    std::atomic<bool> m_overflow{false};
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// Sleeps move the manual clock at once. Before each sleep the clock waits (for real, briefly)
// while the backlog reports too much queued work, so that an unpaced run never overfills a
// queue; and a sleep that begins at or after holdAt waits until holdAt is moved on.
class PlayerClock : public FakeClock {
public:
    void SleepMicros(int64_t micros) const override {
        if (backlog)
            for (int i = 0; i < 20000 && backlog(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (MonotonicMicros() >= holdAt) {
            ++held;
            while (MonotonicMicros() >= holdAt) std::this_thread::sleep_for(std::chrono::microseconds(100));
            --held;
        }
        int64_t extra = 0;
        {
            std::lock_guard<std::mutex> lock(m_sleepMutex);
            m_sleeps.push_back(micros);
            if (stallAtSleep >= 0 && static_cast<int64_t>(m_sleeps.size()) == stallAtSleep + 1) extra = stallMicros;
        }
        if (realPauseFrom > 0 && micros >= realPauseFrom) std::this_thread::sleep_for(std::chrono::microseconds(500));
        FakeClock::SleepMicros(micros + extra);
    }
    std::vector<int64_t> Sleeps() const {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        return m_sleeps;
    }
    // Holds the next sleep that begins after the given microseconds from now.
    void HoldAfter(int64_t micros) { holdAt = MonotonicMicros() + micros; }
    void Release() { holdAt = INT64_MAX; }
    // True once a sleep is being held.
    bool Holding() const { return held > 0; }

    std::function<bool()> backlog;
    int64_t stallAtSleep = -1;  // the sleep after which time jumps on
    int64_t stallMicros = 0;    // by this much
    int64_t realPauseFrom = 0;  // sleeps at least this long also pause for real

private:
    mutable std::atomic<int64_t> holdAt{INT64_MAX};
    mutable std::atomic<int> held{0};
    mutable std::mutex m_sleepMutex;
    mutable std::vector<int64_t> m_sleeps;
};

}  // namespace player_test
