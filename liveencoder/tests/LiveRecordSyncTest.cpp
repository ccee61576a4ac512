// live-record's marker recording (a white flash and a 1 kHz burst at every whole second) with AAC:
// the audio track's edit list skips the encoder's 1024 samples of priming, ffprobe says so, and
// ffmpeg plays flash and burst together.
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct MarkerRecordCase {
    const char* video;
    const char* flags;
};

class LiveRecordSync : public ::testing::TestWithParam<MarkerRecordCase> {};

void PrintTo(const MarkerRecordCase& c, std::ostream* os) { *os << c.video << " " << c.flags; }

// The starts (s) of the bursts in 44100 Hz mono sound: a sample past a third of the burst's 8000
// after a third of a second below it; the first burst starts the sound.
std::vector<double> RecordSyncBursts(const std::string& raw) {
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    std::vector<double> bursts;
    size_t quiet = 44100;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(static_cast<int>(pcm[i])) > 2600) {
            if (quiet > 44100 / 3) bursts.push_back(static_cast<double>(i) / 44100);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return bursts;
}

// The white pictures among raw 176x144 luma pictures, by index.
std::vector<int> FlashPictures(const std::string& luma) {
    const size_t picture = 176 * 144;
    std::vector<int> flashes;
    for (size_t k = 0; (k + 1) * picture <= luma.size(); ++k) {
        uint64_t sum = 0;
        for (size_t i = 0; i < picture; ++i) sum += static_cast<uint8_t>(luma[k * picture + i]);
        if (sum > 128 * picture) flashes.push_back(static_cast<int>(k));
    }
    return flashes;
}

// live-record's 3 s marker recording with AAC, to dir/marker.mp4; its exit status.
int RecordMarker(const TempDir& dir, const MarkerRecordCase& c) {
    std::vector<std::string> record = {kBin + "live-record", "--video", c.video,   "--audio", "aac",
                                       "--seconds",          "3",       "--marker"};
    if (*c.flags) record.push_back(c.flags);
    record.push_back(dir.File("marker.mp4"));
    return RunChildProcess(record, dir.File("rec.out"), dir.File("rec.err"));
}

class LiveRecordSyncGstreamer : public ::testing::TestWithParam<MarkerRecordCase> {};

}  // namespace

TEST_P(LiveRecordSync, AudioEditListSkipsThePrimingAndFfmpegPlaysInStep) {
    const MarkerRecordCase& c = GetParam();
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    const std::string file = dir.File("marker.mp4");
    ASSERT_EQ(RecordMarker(dir, c), 0) << ReadFile(dir.File("rec.err"));

    // The edit list: media time 1024, so the first packet lies before 0 and is discarded.
    ASSERT_EQ(RunChildProcess({"ffprobe", "-v", "trace", "-select_streams", "a", "-show_entries", "packet=pts,flags",
                               "-of", "compact", file},
                              dir.File("probe.out"), dir.File("probe.err")),
              0);
    const std::vector<std::string> packets = Lines(ReadFile(dir.File("probe.out")));
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].rfind("packet|pts=-1024|flags=KD", 0), 0u) << packets[0];
    EXPECT_NE(ReadFile(dir.File("probe.err")).find("edit list 0 - media time: 1024,"), std::string::npos);

    // Played: the flashes' times against the bursts' starts in the sound ffmpeg gives.
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "info", "-nostdin", "-i", file, "-map", "0:v", "-vf",
                               "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"},
                              dir.File("v.out"), dir.File("v.err")),
              0);
    std::vector<double> flashes;
    double pts = -1;
    for (const auto& l : Lines(ReadFile(dir.File("v.err")))) {
        const size_t at = l.find("pts_time:");
        if (at != std::string::npos) pts = std::atof(l.c_str() + at + 9);
        const size_t y = l.find("lavfi.signalstats.YAVG=");
        if (y != std::string::npos && std::atof(l.c_str() + y + 23) > 128) flashes.push_back(pts);
    }
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:a", "-ac", "1", "-f",
                               "s16le", dir.File("a.raw")},
                              dir.File("a.out"), dir.File("a.err")),
              0);
    const std::vector<double> bursts = RecordSyncBursts(ReadFile(dir.File("a.raw")));
    ASSERT_EQ(flashes.size(), 3u) << ReadFile(dir.File("v.err"));
    ASSERT_EQ(bursts.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(bursts[k] - flashes[k], 0.0, 0.010) << "second " << k;
}

// GStreamer plays the same recording in step: qtdemux and decodebin to raw pictures (one byte of
// luma a pixel, 25 a second) and raw sound, both counted from their first sample.
TEST_P(LiveRecordSyncGstreamer, PlaysFlashAndBurstTogether) {
    const MarkerRecordCase& c = GetParam();
    if (!HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "no gst-launch-1.0";
    TempDir dir;
    const std::string file = dir.File("marker.mp4");
    ASSERT_EQ(RecordMarker(dir, c), 0) << ReadFile(dir.File("rec.err"));
    ASSERT_EQ(RunChildProcess({"gst-launch-1.0",
                               "-q",
                               "filesrc",
                               "location=" + file,
                               "!",
                               "qtdemux",
                               "name=d",
                               "d.video_0",
                               "!",
                               "queue",
                               "!",
                               "decodebin",
                               "!",
                               "videoconvert",
                               "!",
                               "video/x-raw,format=GRAY8,width=176,height=144",
                               "!",
                               "filesink",
                               "location=" + dir.File("v.y"),
                               "d.audio_0",
                               "!",
                               "queue",
                               "!",
                               "decodebin",
                               "!",
                               "audioconvert",
                               "!",
                               "audio/x-raw,format=S16LE,channels=1,rate=44100",
                               "!",
                               "filesink",
                               "location=" + dir.File("a.raw")},
                              dir.File("gst.out"), dir.File("gst.err")),
              0)
        << ReadFile(dir.File("gst.err"));
    const std::string luma = ReadFile(dir.File("v.y"));
    std::vector<double> flashes;
    for (int k : FlashPictures(luma)) flashes.push_back(static_cast<double>(k) / 25);
    const std::vector<double> bursts = RecordSyncBursts(ReadFile(dir.File("a.raw")));
    ASSERT_EQ(flashes.size(), 3u) << luma.size() / (176 * 144) << " pictures";
    ASSERT_EQ(bursts.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(bursts[k] - flashes[k], 0.0, 0.010) << "second " << k;
    printf("GStreamer %s: sound minus picture %+.2f %+.2f %+.2f ms\n", c.video, (bursts[0] - flashes[0]) * 1e3,
           (bursts[1] - flashes[1]) * 1e3, (bursts[2] - flashes[2]) * 1e3);
}

// What VLC 3 makes of a marker recording: the sound and the pictures its demuxer and decoders give,
// through its transcoder into files, which runs as fast as it can. (Played in real time, a loaded
// machine has VLC drop pictures.) The files carry no times, so each is placed by what it holds.
struct VlcPlayed {
    std::vector<double> bursts;  // s from the first sample
    std::vector<int> flashes;    // by picture
    size_t samples = 0;
};

VlcPlayed PlayInVlc(const TempDir& dir, const std::string& file) {
    VlcPlayed played;
    const std::string wav = dir.File("vlc.wav"), yuv = dir.File("vlc.yuv");
    std::remove(wav.c_str());
    std::remove(yuv.c_str());
    // VLC refuses to run as root: as nobody, in a folder everyone may write.
    const auto vlc = [&](const char* leaveOut, const std::string& chain, const std::string& log) {
        RunChildProcess({"timeout", "120", "runuser", "-u", "nobody", "--", "cvlc", "-I", "dummy", leaveOut, "--sout",
                         chain, file, "vlc://quit"},
                        dir.File(log + ".out"), dir.File(log + ".err"));
    };
    vlc("--no-sout-video",
        "#transcode{acodec=s16l,channels=1,samplerate=44100}:std{access=file,mux=wav,dst=" + wav + "}", "vlca");
    vlc("--no-sout-audio", "#transcode{vcodec=I420}:std{access=file,mux=raw,dst=" + yuv + "}", "vlcv");
    if (RunChildProcess(
            {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-ac", "1", "-f", "s16le", dir.File("vlc.raw")},
            dir.File("w.out"), dir.File("w.err")) == 0) {
        const std::string raw = ReadFile(dir.File("vlc.raw"));
        played.bursts = RecordSyncBursts(raw);
        played.samples = raw.size() / 2;
    }
    // 4:2:0 pictures of 176x144: the luma of each.
    const std::string pictures = ReadFile(yuv);
    const size_t luma = 176 * 144, picture = luma * 3 / 2;
    std::string lumas;
    for (size_t at = 0; at + picture <= pictures.size(); at += picture) lumas.append(pictures, at, luma);
    played.flashes = FlashPictures(lumas);
    return played;
}

// VLC decodes our recording as it decodes ffmpeg's own file of the same marker (the edit list
// ffmpeg writes for its AAC is the same): every picture, and the track's sound after the edit from
// its 1024th sample on, with every later sample where the edit puts it: a burst at second k is
// (k * 44100 - 1024) samples into what VLC gives, and its end is the track's end.
TEST(LiveRecordSyncVlc, PlaysOurRecordingAsItPlaysFfmpegsOwn) {
    if (!HaveProgram("cvlc") || !HaveProgram("runuser") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "no VLC or ffmpeg";
    TempDir dir;
    chmod(dir.Folder().c_str(), 0777);
    const std::string ours = dir.File("marker.mp4"), theirs = dir.File("ffmpeg.mp4");
    ASSERT_EQ(RecordMarker(dir, MarkerRecordCase{"h264", ""}), 0) << ReadFile(dir.File("rec.err"));
    ASSERT_EQ(RunChildProcess(
                  {"ffmpeg",
                   "-v",
                   "error",
                   "-nostdin",
                   "-y",
                   "-f",
                   "lavfi",
                   "-i",
                   "color=c=black:s=176x144:r=25,format=yuv420p,geq=lum='if(lt(mod(N,25),1),235,16)':cb=128:cr=128",
                   "-f",
                   "lavfi",
                   "-i",
                   "aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=44100",
                   "-t",
                   "3",
                   "-c:v",
                   "libx264",
                   "-bf",
                   "0",
                   "-c:a",
                   "aac",
                   "-b:a",
                   "64k",
                   theirs},
                  dir.File("ff.out"), dir.File("ff.err")),
              0)
        << ReadFile(dir.File("ff.err"));
    chmod(ours.c_str(), 0644);
    chmod(theirs.c_str(), 0644);
    // The sound of our track after its edit, as ffmpeg decodes it: where VLC's must end.
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", ours, "-map", "0:a", "-ac", "1", "-f",
                               "s16le", dir.File("ours.raw")},
                              dir.File("o.out"), dir.File("o.err")),
              0);
    const size_t trackSamples = ReadFile(dir.File("ours.raw")).size() / 2;

    const VlcPlayed a = PlayInVlc(dir, ours);
    const VlcPlayed b = PlayInVlc(dir, theirs);
    const double skip = 1024.0 / 44100;
    for (const VlcPlayed* p : {&a, &b}) {
        SCOPED_TRACE(p == &a ? "ours" : "ffmpeg's");
        ASSERT_EQ(p->flashes, (std::vector<int>{0, 25, 50})) << ReadFile(dir.File("vlcv.err"));
        // The first burst is under way at the first sample played; the next two fall where the
        // flashes are once the played sound is put 1024 samples in.
        ASSERT_EQ(p->bursts.size(), 3u);
        EXPECT_EQ(p->bursts[0], 0.0);
        for (size_t k = 1; k < 3; ++k) EXPECT_NEAR(p->bursts[k] + skip - static_cast<double>(k), 0.0, 0.001) << k;
    }
    EXPECT_EQ(a.samples + 1024, trackSamples);
    for (size_t k = 1; k < 3; ++k) EXPECT_NEAR(a.bursts[k], b.bursts[k], 0.001) << k;
    printf(
        "VLC: sound from sample 1024 on; placed there, minus picture %+.2f %+.2f ms (ffmpeg's own %+.2f "
        "%+.2f)\n",
        (a.bursts[1] + skip - 1) * 1e3, (a.bursts[2] + skip - 2) * 1e3, (b.bursts[1] + skip - 1) * 1e3,
        (b.bursts[2] + skip - 2) * 1e3);
}

INSTANTIATE_TEST_SUITE_P(Aac, LiveRecordSyncGstreamer,
                         ::testing::Values(MarkerRecordCase{"h264", ""}, MarkerRecordCase{"mpeg4", "--no-latm"}),
                         [](const auto& info) { return std::string(info.param.video); });

INSTANTIATE_TEST_SUITE_P(Aac, LiveRecordSync,
                         ::testing::Values(MarkerRecordCase{"h264", ""}, MarkerRecordCase{"mpeg4", "--no-latm"}),
                         [](const auto& info) { return std::string(info.param.video); });
