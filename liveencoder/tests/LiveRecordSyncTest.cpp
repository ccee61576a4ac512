// live-record's marker recording (a white flash and a 1 kHz burst at every whole second) with AAC:
// the audio track's edit list skips the encoder's 1024 samples of priming, ffprobe says so, and
// ffmpeg plays flash and burst together.
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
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

INSTANTIATE_TEST_SUITE_P(Aac, LiveRecordSync,
                         ::testing::Values(MarkerRecordCase{"h264", ""}, MarkerRecordCase{"mpeg4", "--no-latm"}),
                         [](const auto& info) { return std::string(info.param.video); });
