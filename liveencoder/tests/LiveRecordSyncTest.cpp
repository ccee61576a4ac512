// live-record's marker recording (a white flash and a 1 kHz burst at every whole second) with AAC:
// the audio track's edit list skips the encoder's 1024 samples of priming, ffprobe says so, and
// ffmpeg plays flash and burst together.
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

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

class LiveRecordSyncGstreamer : public ::testing::TestWithParam<MarkerRecordCase> {};

}  // namespace

TEST_P(LiveRecordSync, AudioEditListSkipsThePrimingAndFfmpegPlaysInStep) {
    const MarkerRecordCase& c = GetParam();
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    const std::string file = dir.File("marker.mp4");
    std::vector<std::string> record = {kBin + "live-record", "--video", c.video,   "--audio", "aac",
                                       "--seconds",          "3",       "--marker"};
    if (*c.flags) record.push_back(c.flags);
    record.push_back(file);
    ASSERT_EQ(RunChildProcess(record, dir.File("rec.out"), dir.File("rec.err")), 0) << ReadFile(dir.File("rec.err"));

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
    const std::string raw = ReadFile(dir.File("a.raw"));
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    std::vector<double> bursts;
    size_t quiet = 44100;  // the first burst starts the sound
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(static_cast<int>(pcm[i])) > 2600) {  // a third of the burst's 8000
            if (quiet > 44100 / 3) bursts.push_back(static_cast<double>(i) / 44100);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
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
    std::vector<std::string> record = {kBin + "live-record", "--video", c.video,   "--audio", "aac",
                                       "--seconds",          "3",       "--marker"};
    if (*c.flags) record.push_back(c.flags);
    record.push_back(file);
    ASSERT_EQ(RunChildProcess(record, dir.File("rec.out"), dir.File("rec.err")), 0) << ReadFile(dir.File("rec.err"));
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
    const size_t picture = 176 * 144;
    std::vector<double> flashes;
    for (size_t k = 0; (k + 1) * picture <= luma.size(); ++k) {
        uint64_t sum = 0;
        for (size_t i = 0; i < picture; ++i) sum += static_cast<uint8_t>(luma[k * picture + i]);
        if (sum > 128 * picture) flashes.push_back(static_cast<double>(k) / 25);
    }
    const std::vector<double> bursts = RecordSyncBursts(ReadFile(dir.File("a.raw")));
    ASSERT_EQ(flashes.size(), 3u) << luma.size() / picture << " pictures";
    ASSERT_EQ(bursts.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(bursts[k] - flashes[k], 0.0, 0.010) << "second " << k;
    printf("GStreamer %s: sound minus picture %+.2f %+.2f %+.2f ms\n", c.video, (bursts[0] - flashes[0]) * 1e3,
           (bursts[1] - flashes[1]) * 1e3, (bursts[2] - flashes[2]) * 1e3);
}

INSTANTIATE_TEST_SUITE_P(Aac, LiveRecordSyncGstreamer,
                         ::testing::Values(MarkerRecordCase{"h264", ""}, MarkerRecordCase{"mpeg4", "--no-latm"}),
                         [](const auto& info) { return std::string(info.param.video); });

INSTANTIATE_TEST_SUITE_P(Aac, LiveRecordSync,
                         ::testing::Values(MarkerRecordCase{"h264", ""}, MarkerRecordCase{"mpeg4", "--no-latm"}),
                         [](const auto& info) { return std::string(info.param.video); });
