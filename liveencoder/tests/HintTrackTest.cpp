// Hint tracks added by the hint-track writers to files of our MP4 layer: the files are replayed as
// RTP by an independent Python reader of the hint format and decoded by ffmpeg from their SDP.
#include "liveencoder/lib/avhint/AacHintRoutines.h"
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/Mp4.h"
#include "liveencoder/tests/Mp4TestMedia.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

using namespace mp4test;

namespace {

std::string Replay(const std::string& file) {
    return Run("python3 " + std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/rtp_replay.py '" + file + "' 2>&1");
}
std::string Boxes(const std::string& file) {
    return Run("python3 " + std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/mp4_boxes.py '" + file + "' 2>&1");
}
std::string Md5(const std::string& file) {
    return Run("ffmpeg -v error -i '" + file + "' -map 0:v -map 0:a -c copy -f md5 - 2>&1");
}

struct Recorded {
    MP4TrackId video = 0, audio = 0;
    uint32_t videoFrames = 0, audioFrames = 0;
    double videoSeconds = 0, audioSeconds = 0;
};

// A recording of 1 s: video at 25 fps, audio as AMR-NB or AAC-LC 44100 Hz mono, interleaved by time.
Recorded WriteRecording(const std::string& name, const std::string& video, const std::string& audio) {
    Recorded r;
    bool gpp = video == "h263" && audio == "amr";
    const char* brands[] = {"3gp5", "3gp4"};
    MP4FileHandle f = gpp ? MP4CreateEx(name, 0, true, false, "3gp5", 1, brands, 2)
                          : MP4CreateEx(name, 0, true, true, nullptr, 0, nullptr, 0);
    EXPECT_NE(f, MP4_INVALID_FILE_HANDLE);
    if (!f) return r;
    std::vector<std::pair<Frame, bool>> vs;
    if (video == "h263") {
        r.video = MP4AddH263VideoTrack(f, 90000, 0, 176, 144, 10, 0, 0, 0);
        for (Frame& fr : H263Frames(25)) vs.push_back({fr, (fr[4] & 2) == 0});
    } else if (video == "mpeg4") {
        Frame config;
        std::vector<Frame> vops = Mpeg4Frames(25, config);
        r.video = MP4AddVideoTrack(f, 90000, 0, 176, 144, MP4_MPEG4_VIDEO_TYPE);
        MP4SetVideoProfileLevel(f, 3);
        MP4SetTrackESConfiguration(f, r.video, config.data(), static_cast<uint32_t>(config.size()));
        for (Frame& fr : vops) vs.push_back({fr, (fr[4] >> 6) == 0});
    } else {
        auto aus = H264AccessUnits(25);
        Frame sps;
        for (auto& au : aus)
            for (auto& n : au)
                if ((n[0] & 0x1F) == 7 && sps.empty()) sps = n;
        r.video = MP4AddH264VideoTrack(f, 90000, 0, 176, 144, sps[1], sps[2], sps[3], 3);
        for (auto& au : aus) {
            Frame sample;
            bool idr = false;
            for (auto& n : au) {
                int type = n[0] & 0x1F;
                if (type == 7) { MP4AddH264SequenceParameterSet(f, r.video, n.data(), static_cast<uint16_t>(n.size())); continue; }
                if (type == 8) { MP4AddH264PictureParameterSet(f, r.video, n.data(), static_cast<uint16_t>(n.size())); continue; }
                idr |= type == 5;
                uint32_t len = static_cast<uint32_t>(n.size());
                for (int s = 24; s >= 0; s -= 8) sample.push_back(static_cast<uint8_t>(len >> s));
                sample.insert(sample.end(), n.begin(), n.end());
            }
            vs.push_back({sample, idr});
        }
    }
    std::vector<Frame> as;
    uint32_t audioDuration = 0, audioScale = 0;
    if (audio == "amr") {
        r.audio = MP4AddAmrAudioTrack(f, 8000, 0x81, 0, 1, false);
        as = AmrFrames(50, {MR122, MR795, MR475});
        audioDuration = 160;
        audioScale = 8000;
    } else {
        Frame asc;
        as = AacFrames(1.0, 44100, 1, asc);
        r.audio = MP4AddAudioTrack(f, 44100, 1024, MP4_MPEG4_AUDIO_TYPE);
        MP4SetTrackESConfiguration(f, r.audio, asc.data(), static_cast<uint32_t>(asc.size()));
        audioDuration = 1024;
        audioScale = 44100;
    }
    size_t vi = 0, ai = 0;
    while (vi < vs.size() || ai < as.size()) {
        double vt = vi < vs.size() ? vi / 25.0 : 1e9;
        double at = ai < as.size() ? ai * static_cast<double>(audioDuration) / audioScale : 1e9;
        if (vt <= at) {
            EXPECT_TRUE(MP4WriteSample(f, r.video, vs[vi].first.data(), static_cast<uint32_t>(vs[vi].first.size()), 3600, 0,
                                       vs[vi].second));
            ++vi;
        } else {
            EXPECT_TRUE(MP4WriteSample(f, r.audio, as[ai].data(), static_cast<uint32_t>(as[ai].size()), audioDuration, 0, true));
            ++ai;
        }
    }
    EXPECT_TRUE(MP4Close(f));
    r.videoFrames = static_cast<uint32_t>(vs.size());
    r.audioFrames = static_cast<uint32_t>(as.size());
    r.videoSeconds = vs.size() / 25.0;
    r.audioSeconds = as.size() * static_cast<double>(audioDuration) / audioScale;
    return r;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

struct ReplayCase {
    const char* video;
    const char* audio;
    bool (*audioHinter)(MP4FileHandle, MP4TrackId, uint16_t);
    const char* videoName;  // rtpmap names
    const char* audioName;
};

class HintReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(HintReplay, EveryMediaTrackIsSentAndDecodedFromItsHintTrack) {
    const ReplayCase& c = GetParam();
    TempDir dir;
    std::string file = dir.File("clip.mp4");
    Recorded r = WriteRecording(file, c.video, c.audio);
    std::string md5 = Md5(file);

    MP4FileHandle f = MP4Modify(file);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    bool (*videoHinter)(MP4FileHandle, MP4TrackId, uint16_t) =
        std::string(c.video) == "h263" ? H263Hinter : std::string(c.video) == "mpeg4" ? Mpeg4VideoHinter : H264Hinter;
    ASSERT_TRUE(videoHinter(f, r.video, 1460));
    ASSERT_TRUE(c.audioHinter(f, r.audio, 1460));
    ASSERT_TRUE(MP4Close(f));

    // one "rtp " track per media track, each pointing at its medium, with dynamic numbers from 96
    std::string probe = mp4test::Run("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + file + "' 2>&1");
    EXPECT_EQ(Count(probe, "rtp "), 2) << probe;
    std::string boxes = Boxes(file);
    EXPECT_NE(boxes.find("\"hintref\": " + std::to_string(r.video)), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("\"hintref\": " + std::to_string(r.audio)), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=rtpmap:96 " + std::string(c.videoName) + "/90000"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=rtpmap:97 " + std::string(c.audioName)), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=control:trackID=3"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=control:trackID=4"), std::string::npos) << boxes;
    // hinting leaves the media as they were
    EXPECT_EQ(Md5(file), md5);

    std::string replay = Replay(file);
    std::smatch m;
    std::regex streams(
        R"re("streams": \[\{"frames": (\d+), "span": ([0-9.]+), "seconds": [0-9.]+\}, \{"frames": \d+, "span": [0-9.]+, "seconds": ([0-9.]+)\}\])re");
    ASSERT_TRUE(std::regex_search(replay, m, streams)) << replay;
    EXPECT_EQ(std::stoul(m[1]), r.videoFrames) << replay;
    EXPECT_NEAR(std::stod(m[2]), r.videoSeconds, 0.041) << replay;
    // AMR frames may come out of the decoder several to one decoded frame: count them by time
    EXPECT_EQ(std::lround(std::stod(m[3]) / (r.audioSeconds / r.audioFrames)), r.audioFrames) << replay;
    EXPECT_NE(replay.find("\"errors\": []"), std::string::npos) << replay;
}

INSTANTIATE_TEST_SUITE_P(Recordings, HintReplay,
                         ::testing::Values(ReplayCase{"h263", "amr", AmrHinter, "H263-2000", "AMR/8000"},
                                           ReplayCase{"mpeg4", "aac", LatmHinter, "MP4V-ES", "MP4A-LATM/44100"},
                                           ReplayCase{"h264", "aac", IsmaHinter, "H264", "mpeg4-generic/44100"}),
                         [](const auto& info) { return std::string(info.param.video) + "_" + info.param.audio; });
