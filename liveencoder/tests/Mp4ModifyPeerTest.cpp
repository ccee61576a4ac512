// Files of other makers (ffmpeg, GStreamer) hinted by live-record: what ffprobe sees stays the same,
// refusals leave the file byte for byte, faults while writing are told, and a writer killed at any
// step leaves a readable file. Our AMR recordings play whole in VLC and GStreamer reads them all.
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/CMp4File.h"
#include "liveencoder/lib/mp4/Mp4.h"
#include "liveencoder/tests/Mp4TestMedia.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace mp4test;

namespace {

bool Have(const char* program) {
    return mp4test::Run(std::string("command -v ") + program + " >/dev/null 2>&1 && echo y") == "y\n";
}

std::string FileBytes(const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void PutBytes(const std::string& f, const std::string& bytes) { std::ofstream(f, std::ios::binary) << bytes; }

std::string Streams(const std::string& f) {
    return mp4test::Run(
        "ffprobe -v error -show_entries stream=index,codec_name,start_time,duration,nb_frames:stream_tags=language"
        " -of csv=p=0 '" +
        f + "' 2>&1");
}
std::string FormatTags(const std::string& f) {
    return mp4test::Run("ffprobe -v error -show_entries format_tags -of csv=p=0 '" + f + "' 2>&1");
}
std::string Md5(const std::string& f) {
    return mp4test::Run("ffmpeg -v error -i '" + f + "' -map 0:v:0 -map 0:a:0 -c copy -f md5 - 2>&1");
}
std::string FirstLines(const std::string& text, size_t n) {
    std::istringstream in(text);
    std::string line, out;
    for (size_t i = 0; i < n && std::getline(in, line); ++i) out += line + "\n";
    return out;
}
size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }
std::string Top(const std::string& f) {
    return mp4test::Run(
        "python3 -c \"import json,sys,subprocess; print(json.loads(subprocess.check_output(['python3','" +
        std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/mp4_boxes.py','" + f + "']))['top'])\" 2>&1");
}
// "hint media" stream indexes, one pair a line, from the tracks' hint references
std::string HintPairs(const std::string& f) {
    return mp4test::Run(
        "python3 -c \"import json,sys,subprocess; t=json.loads(subprocess.check_output(['python3','" +
        std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/mp4_boxes.py','" + f +
        "']))['tracks']; ids=[x['id'] for x in t]; [print(i, ids.index(x['hintref'])) for i, x in enumerate(t) if "
        "'hintref' in x]\" 2>&1");
}
std::vector<std::string> StartTimes(const std::string& f) {
    std::istringstream in(
        mp4test::Run("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" + f + "' 2>&1"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
// exit status of a shell command, with its output
int Status(const std::string& cmd, std::string* out = nullptr) {
    std::string text = mp4test::Run(cmd + " 2>&1; echo \"rc=$?\"");
    size_t at = text.rfind("rc=");
    if (out) *out = text.substr(0, at);
    return std::atoi(text.c_str() + at + 3);
}

const std::string kLavfi =
    "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=4 -f lavfi -i "
    "sine=frequency=440:sample_rate=44100:duration=4 -f lavfi -i sine=frequency=660:sample_rate=44100:duration=4 "
    "-map 0:v -map 1:a -map 2:a -c:v libx264 -g 25 -bf 2 -c:a aac -metadata title='A title' -metadata "
    "artist=Someone -metadata:s:v:0 language=eng -metadata:s:a:0 language=eng -metadata:s:a:1 language=fre ";
const std::string kGst =
    "gst-launch-1.0 -q videotestsrc num-buffers=100 ! video/x-raw,width=176,height=144,framerate=25/1 ! "
    "avenc_mpeg4 ! queue ! MUX name=m ! filesink location=OUT audiotestsrc num-buffers=172 ! "
    "audio/x-raw,rate=44100,channels=1 ! avenc_aac ! queue ! m. ";

std::string Gst(const std::string& mux, const std::string& out) {
    std::string c = kGst;
    c.replace(c.find("MUX"), 3, mux);
    c.replace(c.find("OUT"), 3, out);
    return c;
}

}  // namespace

// After --hint a peer sees the same streams, times, tags and languages, and the same media bytes;
// a file that is refused keeps every byte.
TEST(Mp4ModifyPeer, HintKeepsWhatPeersSeeAndRefusalsKeepTheFile) {
    if (!Have("ffmpeg") || !Have("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    TempDir dir;
    const std::string plain = dir.File("plain.mp4");
    ASSERT_EQ(mp4test::Run(kLavfi + "'" + plain + "' 2>&1"), "");
    struct Case {
        const char* name;
        std::string make;  // shell command making the file from plain.mp4 (or from scratch)
        bool hinted;       // else refused
        const char* peer;  // program the case needs
    };
    const std::string p = "'" + plain + "'";
    std::vector<Case> cases = {
        {"moov_at_end", "cp " + p + " OUT", true, "ffmpeg"},
        {"faststart", "ffmpeg -v error -i " + p + " -map 0 -c copy -movflags faststart OUT", true, "ffmpeg"},
        {"faststart_room", "ffmpeg -v error -i " + p + " -map 0 -c copy -moov_size 400000 OUT", true, "ffmpeg"},
        {"edit_list_start", "ffmpeg -v error -i " + p + " -map 0 -c copy -output_ts_offset 0.5 OUT", true, "ffmpeg"},
        {"fragmented", "ffmpeg -v error -i " + p + " -map 0 -c copy -movflags frag_keyframe+empty_moov OUT", false,
         "ffmpeg"},
        {"truncated", "head -c -3000 " + p + " > OUT", false, "ffmpeg"},
        {"truncated_faststart",
         "ffmpeg -v error -i " + p + " -map 0 -c copy -movflags faststart T.mp4 && head -c -30000 T.mp4 > OUT", false,
         "ffmpeg"},
        {"gst_mp4mux", Gst("mp4mux faststart=true", "OUT"), true, "gst-launch-1.0"},
        {"gst_qtmux", Gst("qtmux", "OUT"), true, "gst-launch-1.0"},
    };
    // The sanitizer trees take one file of each way through our code (moved movie box, in place,
    // refused, a peer's muxer); the normal tree takes them all.
    const std::vector<std::string> sanitized = {"moov_at_end", "faststart_room", "fragmented", "truncated",
                                                "gst_qtmux"};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!Have(c.peer)) continue;
        if (kUnderSanitizer && std::find(sanitized.begin(), sanitized.end(), c.name) == sanitized.end()) continue;
        const std::string f = dir.File(std::string(c.name) + ".mp4");
        std::string make = c.make;
        while (make.find("OUT") != std::string::npos) make.replace(make.find("OUT"), 3, "'" + f + "'");
        ASSERT_EQ(mp4test::Run("cd '" + dir.Folder() + "' && " + make + " 2>&1"), "");
        const std::string bytes = FileBytes(f), streams = Streams(f), tags = FormatTags(f), top = Top(f);
        const std::string md5 = c.hinted ? Md5(f) : std::string();
        std::string out;
        const int rc = Status(kLiveRecord + " --hint '" + f + "'", &out);
        if (!c.hinted) {
            EXPECT_NE(rc, 0) << out;
            EXPECT_TRUE(FileBytes(f) == bytes) << "a refused file was changed";
            EXPECT_TRUE(std::filesystem::exists(f));
            continue;
        }
        ASSERT_EQ(rc, 0) << out;
        const std::string after = Streams(f);
        const size_t n = LineCount(streams);
        EXPECT_EQ(FirstLines(after, n), streams);
        EXPECT_GT(LineCount(after), n) << "no hint track added";
        EXPECT_EQ(FormatTags(f), tags);
        EXPECT_EQ(Md5(f), md5) << after;
        // each hint track starts where its media does: it carries the media's edit list
        const std::vector<std::string> starts = StartTimes(f);
        std::istringstream pairs(HintPairs(f));
        size_t hints = 0;
        for (size_t hint = 0, media = 0; pairs >> hint >> media; ++hints) {
            ASSERT_LT(std::max(hint, media), starts.size()) << after;
            EXPECT_EQ(starts[hint], starts[media]) << "hint stream " << hint << "\n" << after;
        }
        EXPECT_EQ(hints, LineCount(after) - n) << HintPairs(f);
        // a movie box first stays first
        if (top.find("'moov'") < top.find("'mdat'")) {
            const std::string now = Top(f);
            EXPECT_LT(now.find("'moov'"), now.find("'mdat'")) << now;
        }
        // a second run adds nothing and says so
        const std::string once = FileBytes(f);
        EXPECT_EQ(Status(kLiveRecord + " --hint '" + f + "'", &out), 0);
        EXPECT_NE(out.find("already has a hint track"), std::string::npos) << out;
        EXPECT_TRUE(FileBytes(f) == once) << "hinted twice";
    }
}

namespace {

// A tmpfs of the given size (root only); empty when it cannot be mounted.
struct SmallDisk {
    std::string path;
    explicit SmallDisk(const std::string& at, size_t bytes) {
        std::filesystem::create_directories(at);
        std::string opts = "size=" + std::to_string(bytes);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0) path = at;
    }
    ~SmallDisk() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
};

// Lines of a tool's output that tell of the failure (the bridge prints its own progress lines).
size_t FaultLines(const std::string& out) {
    std::istringstream in(out);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find("can't") != std::string::npos || line.find("removed") != std::string::npos ||
            line.find("nothing recorded") != std::string::npos)
            ++n;
    return n;
}

}  // namespace

// Writing into what cannot take a file, or a disk that fills: one line, a failing exit, the target of a
// symbolic link untouched, no death by SIGXFSZ, and a file ffprobe reads (or none).
TEST(Mp4ModifyPeer, FaultsWhileWritingAreToldAndHarmNothing) {
    if (!Have("ffprobe")) GTEST_SKIP() << "ffprobe missing";
    TempDir dir;
    const std::string rec = kLiveRecord + " --video h263 --audio amr --seconds 2 ";
    const std::string good = dir.File("good.3gp");
    ASSERT_EQ(Status(rec + "'" + good + "'"), 0);
    const std::string goodBytes = FileBytes(good);

    // a symbolic link planted at the name
    const std::string victim = dir.File("victim.txt"), link = dir.File("link.3gp");
    PutBytes(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    std::string out;
    EXPECT_NE(Status(rec + "'" + link + "'", &out), 0) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_EQ(FileBytes(victim), "keep me");
    const std::string hintLink = dir.File("hintlink.3gp");
    const std::string copy = dir.File("copy.3gp");
    PutBytes(copy, goodBytes);
    ASSERT_EQ(symlink(copy.c_str(), hintLink.c_str()), 0);
    EXPECT_NE(Status(kLiveRecord + " --hint '" + hintLink + "'", &out), 0) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_TRUE(FileBytes(copy) == goodBytes);

    // a FIFO (nobody reads it: nothing may wait for a reader) and /dev/full
    const std::string fifo = dir.File("fifo.3gp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_NE(Status("timeout 60 " + rec + "'" + fifo + "'", &out), 0) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_NE(Status("timeout 60 " + kLiveRecord + " --hint '" + fifo + "'", &out), 0) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_NE(Status(rec + "/dev/full", &out), 0) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_NE(Status(kLiveRecord + " --hint /dev/full", &out), 0) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;

    // a file-size limit: no SIGXFSZ death (exit 153), what was written stays readable
    const std::string limited = dir.File("limited.3gp");
    int rc = Status("bash -c \"ulimit -f 8; exec " + rec + "'" + limited + "'\"", &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    if (std::filesystem::exists(limited)) {
        EXPECT_LE(std::filesystem::file_size(limited), 8u * 1024);
        EXPECT_EQ(mp4test::Run("ffprobe -v error '" + limited + "' 2>&1"), "");
    }
    const std::string big = dir.File("big.3gp");
    PutBytes(big, goodBytes);
    rc = Status("bash -c \"ulimit -f " + std::to_string(goodBytes.size() / 1024) + "; exec " + kLiveRecord +
                    " --hint '" + big + "'\"",
                &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_TRUE(FileBytes(big) == goodBytes);

    // a full disk: the file's size and 64 KB
    SmallDisk disk(dir.File("disk"), goodBytes.size() + 65536);
    if (disk.path.empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string onDisk = disk.path + "/rec.3gp";
    rc = Status("cd / && " + kLiveRecord + " --video h263 --audio amr --seconds 30 '" + onDisk + "'", &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    if (std::filesystem::exists(onDisk)) {
        EXPECT_EQ(mp4test::Run("ffprobe -v error '" + onDisk + "' 2>&1"), "");
    }
    std::filesystem::remove(onDisk);
    const std::string hintOnDisk = disk.path + "/hint.3gp";
    PutBytes(hintOnDisk, goodBytes);
    PutBytes(disk.path + "/filler", std::string(40000, 'x'));
    rc = Status(kLiveRecord + " --hint '" + hintOnDisk + "'", &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(FaultLines(out), 1u) << out;
    EXPECT_TRUE(FileBytes(hintOnDisk) == goodBytes);
    EXPECT_EQ(mp4test::Run("ls -a '" + disk.path + "' | grep -c orv"), "0\n") << "a temporary file was left";
}

namespace {

int g_stopAt = 0, g_steps = 0;
void StopHere(const char*) {
    if (++g_steps == g_stopAt) _exit(7);
}

// Hints every media track in this process (the child of a fork).
bool HintAll(const std::string& file) {
    MP4FileHandle f = MP4Modify(file);
    if (!f) return false;
    std::vector<MP4TrackId> media;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); ++i)
        if (MP4GetTrackType(f, MP4FindTrackId(f, i)) != "hint") media.push_back(MP4FindTrackId(f, i));
    for (MP4TrackId id : media) {
        const std::string format = MP4GetTrackMediaDataName(f, id);
        if (format == "avc1") H264Hinter(f, id, 1460);
        if (format == "mp4a") LatmHinter(f, id, 1460);
    }
    return MP4Close(f);
}

}  // namespace

// Killed before any step that changes the disk, a hint run leaves a file ffprobe reads as before.
TEST(Mp4ModifyPeer, KilledAtEveryStepTheFileStaysReadable) {
    if (!Have("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    const std::string src = dir.File("src.mp4"), room = dir.File("room.mp4");
    ASSERT_EQ(mp4test::Run(kLavfi + "'" + src + "' 2>&1"), "");
    // a movie box with free room after it takes the change in place
    ASSERT_EQ(mp4test::Run("ffmpeg -v error -i '" + src + "' -map 0 -c copy -moov_size 400000 '" + room + "' 2>&1"),
              "");
    for (const std::string& original : {src, room}) {
        SCOPED_TRACE(original);
        const std::string streams = Streams(original), md5 = Md5(original);
        int finished = 0, stopped = 0;
        for (int step = 1; step < 40 && !finished; ++step) {
            const std::string f = dir.File("kill.mp4");
            std::filesystem::copy_file(original, f, std::filesystem::copy_options::overwrite_existing);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_stopAt = step;
                CMp4File::SetStepHook(StopHere);
                _exit(HintAll(f) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 1) << step;
            if (WEXITSTATUS(status) == 0) ++finished;
            if (WEXITSTATUS(status) == 7) ++stopped;
            EXPECT_EQ(FirstLines(Streams(f), LineCount(streams)), streams) << step;
            EXPECT_EQ(Md5(f), md5) << step;
        }
        EXPECT_EQ(finished, 1);
        EXPECT_GE(stopped, 2);
    }
}

namespace {

// Writes of a change made in place: recorded, or cut after some of their bytes (a child then exits).
struct InPlaceWrite {
    uint64_t offset;
    size_t n;
};
std::vector<InPlaceWrite> g_writes;
size_t g_cutWrite = 0;  // 1-based; 0 records
uint64_t g_cutAfter = 0;
void CutWrite(int fd, uint64_t offset, const void* p, size_t n) {
    g_writes.push_back({offset, n});
    if (g_writes.size() != g_cutWrite) return;
    if (pwrite(fd, p, std::min<uint64_t>(g_cutAfter, n), static_cast<off_t>(offset)) < 0) _exit(1);
    fdatasync(fd);
    _exit(7);
}

// Sizes of the top-level boxes, "type size" a line.
std::string TopSizes(const std::string& f) {
    return mp4test::Run("python3 -c \"import sys; sys.path.insert(0, '" + std::string(ORV_SOURCE_DIR) +
                        "/liveencoder/tests'); from mp4_boxes import boxes; f = open('" + f +
                        "', 'rb'); f.seek(0, 2); [print(t, d - a) for t, a, b, d in boxes(f, 0, f.tell())]\" 2>&1");
}
uint64_t TopSize(const std::string& f, const std::string& type) {
    std::istringstream in(TopSizes(f));
    std::string t;
    uint64_t n = 0;
    while (in >> t >> n)
        if (t == type) return n;
    return 0;
}

}  // namespace

// A disk keeps whole sectors of a write cut by a power loss: cut after any sector of any write of a
// change made in place, the file still reads as before, with every box inside its parent.
TEST(Mp4ModifyPeer, CutInTheMiddleOfAnInPlaceWriteTheFileStaysReadable) {
    if (!Have("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    const std::string src = dir.File("src.mp4"), room = dir.File("room.mp4"), tight = dir.File("tight.mp4");
    ASSERT_EQ(mp4test::Run(kLavfi + "'" + src + "' 2>&1"), "");
    ASSERT_EQ(mp4test::Run("ffmpeg -v error -i '" + src + "' -map 0 -c copy -moov_size 400000 '" + room + "' 2>&1"),
              "");
    // room for the new movie box only where the old one stood: the old one and its free box
    const std::string probe = dir.File("probe.mp4");
    std::filesystem::copy_file(room, probe);
    ASSERT_TRUE(HintAll(probe));
    const uint64_t oldMoov = TopSize(room, "moov"), newMoov = TopSize(probe, "moov");
    ASSERT_GT(newMoov, oldMoov) << TopSizes(probe);
    ASSERT_EQ(mp4test::Run("ffmpeg -v error -i '" + src + "' -map 0 -c copy -moov_size " +
                           std::to_string(newMoov + oldMoov / 2) + " '" + tight + "' 2>&1"),
              "");
    for (const std::string& original : {room, tight}) {
        SCOPED_TRACE(original);
        const std::string streams = Streams(original), md5 = Md5(original), tags = FormatTags(original);
        // the writes of a whole run
        const std::string f = dir.File("cut.mp4");
        std::filesystem::copy_file(original, f, std::filesystem::copy_options::overwrite_existing);
        g_writes.clear();
        g_cutWrite = 0;
        CMp4File::SetWriteHook(CutWrite);
        const bool hinted = HintAll(f);
        CMp4File::SetWriteHook(nullptr);
        ASSERT_TRUE(hinted);
        const std::vector<InPlaceWrite> writes = g_writes;
        int cuts = 0;
        for (size_t w = 0; w < writes.size(); ++w) {
            // the sector ends inside the write, at most a dozen of them spread over it
            std::vector<uint64_t> at;
            for (uint64_t end = (writes[w].offset / 512 + 1) * 512; end < writes[w].offset + writes[w].n; end += 512)
                at.push_back(end - writes[w].offset);
            std::vector<size_t> chosen;
            for (size_t k = 0; k < std::min<size_t>(12, at.size()); ++k)
                chosen.push_back(at.size() <= 12 ? k : k * (at.size() - 1) / 11);
            for (size_t i : chosen) {
                SCOPED_TRACE("write " + std::to_string(w + 1) + " cut after " + std::to_string(at[i]) + " of " +
                             std::to_string(writes[w].n));
                std::filesystem::copy_file(original, f, std::filesystem::copy_options::overwrite_existing);
                pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    g_writes.clear();
                    g_cutWrite = w + 1;
                    g_cutAfter = at[i];
                    CMp4File::SetWriteHook(CutWrite);
                    _exit(HintAll(f) ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                ASSERT_EQ(WEXITSTATUS(status), 7);
                ++cuts;
                EXPECT_EQ(FirstLines(Streams(f), LineCount(streams)), streams);
                EXPECT_EQ(Md5(f), md5);
                EXPECT_EQ(FormatTags(f), tags);
                const std::string boxes = Boxes(f);
                EXPECT_EQ(boxes.find("Error"), std::string::npos) << boxes;
            }
        }
        if (original == room) {
            EXPECT_GT(cuts, 0) << "no write of the run could be cut";
        }
    }
}

// Sample tables that overlap, or point past the media, refuse the track: the file keeps every byte and
// no output grows past its input.
TEST(Mp4ModifyPeer, MutatedSampleTablesAreRefused) {
    TempDir dir;
    const std::string good = dir.File("good.3gp");
    ASSERT_EQ(Status(kLiveRecord + " --video h263 --audio amr --seconds 2 '" + good + "'"), 0);
    const std::string bytes = FileBytes(good);
    const size_t stco = bytes.find("stco");
    ASSERT_NE(stco, std::string::npos);
    auto get = [&](const std::string& b, size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
                                     static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]));
    };
    auto put = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    const uint32_t count = get(bytes, stco + 8);
    ASSERT_GT(count, 2u);
    std::string overlap = bytes, outside = bytes, intoMoov = bytes;
    for (uint32_t i = 0; i < count; ++i) put(overlap, stco + 12 + 4 * i, get(bytes, stco + 12));
    put(outside, stco + 12 + 4 * (count - 1), static_cast<uint32_t>(bytes.size() - 2));
    put(intoMoov, stco + 12, static_cast<uint32_t>(stco));
    for (const std::string* m : {&overlap, &outside, &intoMoov}) {
        const std::string f = dir.File("mutated.3gp");
        PutBytes(f, *m);
        std::string out;
        EXPECT_NE(Status(kLiveRecord + " --hint '" + f + "'", &out), 0) << out;
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
        EXPECT_TRUE(FileBytes(f) == *m);
        EXPECT_EQ(mp4test::Run("ls -a '" + dir.Folder() + "' | grep -c orv"), "0\n");
    }
}

// Every AMR recording (plain, hinted, optimised) plays its whole 10 s in VLC; GStreamer reads each, and
// the video hint tracks run at 90 kHz.
TEST(Mp4ModifyPeer, AmrRecordingsPlayWholeInVlcAndGstreamer) {
    const bool vlc = Have("cvlc") && Have("runuser"), gst = Have("gst-launch-1.0");
    if (!vlc && !gst) GTEST_SKIP() << "neither VLC nor GStreamer";
    TempDir dir;
    chmod(dir.Folder().c_str(), 0777);  // VLC does not run as root: it runs as nobody here
    // Each recording takes 10 s of real time: the sanitizer trees record the hinted one alone.
    const std::vector<const char*> extras = kUnderSanitizer
                                                ? std::vector<const char*>{"--hint-tracks"}
                                                : std::vector<const char*>{"", "--hint-tracks", "--optimize"};
    for (const char* extra : extras) {
        SCOPED_TRACE(extra);
        const std::string f = dir.File("amr.3gp"), wav = dir.File("amr.wav");
        std::filesystem::remove(f);
        ASSERT_EQ(Status(kLiveRecord + " --video h263 --audio amr --seconds 10 " + extra + " '" + f + "'"), 0);
        chmod(f.c_str(), 0644);
        if (vlc) {
            std::filesystem::remove(wav);
            mp4test::Run("timeout 120 runuser -u nobody -- cvlc -I dummy --aout afile --audiofile-file '" + wav +
                         "' '" + f + "' vlc://quit >/dev/null 2>&1");
            const double seconds = std::atof(
                mp4test::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + wav + "' 2>&1").c_str());
            EXPECT_GT(seconds, 9.9) << "VLC played " << seconds << " s";
        }
        if (gst) {
            EXPECT_EQ(Status("gst-launch-1.0 -q filesrc location='" + f +
                             "' ! qtdemux name=d d.audio_0 ! queue ! "
                             "fakesink d.video_0 ! queue ! fakesink"),
                      0);
        }
        MP4FileHandle r = MP4Read(f);
        ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
        for (uint32_t i = 0; i < MP4GetNumberOfTracks(r); ++i) {
            MP4TrackId id = MP4FindTrackId(r, i);
            if (MP4GetTrackType(r, id) != "hint") continue;
            const std::string sdp = MP4GetHintTrackSdp(r, id);
            if (sdp.find("m=video") != std::string::npos) {
                EXPECT_NE(sdp.find("H263-2000/90000"), std::string::npos) << sdp;
                EXPECT_EQ(MP4GetTrackTimeScale(r, id), 90000u);
            } else {
                EXPECT_NE(sdp.find("AMR/8000"), std::string::npos) << sdp;
            }
        }
        MP4Close(r);
    }
}

// --help is an answer, not an error; a bad option or value is named, at and past every limit.
TEST(Mp4ModifyPeer, LiveRecordOptions) {
    std::string out;
    EXPECT_EQ(Status("(" + kLiveRecord + " --help 2>/dev/null)", &out), 0);  // on standard output
    EXPECT_NE(out.find("usage: live-record"), std::string::npos) << out;
    struct {
        const char* args;
        const char* named;
    } bad[] = {
        {"--bogus x.mp4", "--bogus"},
        {"--seconds 0 x.mp4", "--seconds 0"},
        {"--seconds -1 x.mp4", "--seconds -1"},
        {"--seconds nan x.mp4", "--seconds nan"},
        {"--seconds inf x.mp4", "--seconds inf"},
        {"--seconds 1e308 x.mp4", "--seconds 1e308"},
        {"--seconds 2147483648 x.mp4", "--seconds 2147483648"},
        {"--seconds 3600.5 x.mp4", "--seconds 3600.5"},
        {"--seconds", "--seconds"},
        {"--status -1 x.mp4", "--status -1"},
        {"--status 3 x.mp4", "--status 3"},
        {"--status 2147483648 x.mp4", "--status 2147483648"},
        {"--video vp8 x.mp4", "--video vp8"},
        {"--audio opus x.mp4", "--audio opus"},
        {"a.mp4 b.mp4", "b.mp4"},
        {"--hint a.mp4 b.mp4", "b.mp4"},
    };
    for (auto& c : bad) {
        EXPECT_EQ(Status("(" + kLiveRecord + " " + c.args + " 2>&1 >/dev/null)", &out), 2)
            << c.args;  // on standard error
        EXPECT_NE(out.find(c.named), std::string::npos) << c.args << ": " << out;
    }
}
