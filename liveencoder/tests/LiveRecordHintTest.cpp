// live-record --hint on files that other programs made: GStreamer's H.264 + MP3 and FFmpeg's
// MPEG-2 video + MPEG-1 layer II get a hint track for every media track, and every media track's
// packets stay as they were (md5 by ffmpeg); a track no writer takes is named with its codec.
#include "liveencoder/tests/LiveTestText.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The md5 of one stream's packets, copied as they are.
std::string HintStreamMd5(TempDir& dir, const std::string& file, const std::string& map) {
    // Each call overwrites the same output file, so the result is returned as a string before the
    // next call.
    const std::string out = dir.File("md5.out");
    // With "-c copy" nothing is decoded or encoded again, so the md5 covers the packets' stored
    // bytes and does not depend on a codec's output.
    if (RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", map, "-c", "copy", "-f", "md5", "-"},
                        out, dir.File("md5.err")) != 0)
        return "ffmpeg failed: " + ReadFile(dir.File("md5.err"));
    return ReadFile(out);
}

std::vector<std::string> HintStreamTags(TempDir& dir, const std::string& file) {
    // The exit status is not looked at here: callers check the number of tags, and a failed probe
    // would give too few. The output format prints bare values, one a line, in stream order, so an
    // index into the result is a stream's position.
    RunChildProcess(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_tag_string", "-of", "default=nw=1:nk=1", file},
        dir.File("tags.out"), dir.File("tags.err"));
    std::vector<std::string> tags;
    for (const auto& l : Lines(ReadFile(dir.File("tags.out"))))
        if (!l.empty()) tags.push_back(l);
    return tags;
}

// The first word of the command is the program, which the test looks up before running it. OUT is
// replaced by the real path, either as a whole argument or after "location=".
struct HintMadeFile {
    const char* name;
    std::vector<std::string> command;  // makes OUT
};

}  // namespace

TEST(LiveRecordHint, HintsMpegAudioAndVideoTracksOfOtherProgramsFiles) {
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    // Both sources of each command are finite (50 pictures at 25 a second are 2 s), so the program
    // ends by itself. For mp4mux this matters, as it completes the file only at end of stream.
    const HintMadeFile made[] = {
        {"gstreamer_h264_mp3",
         {"gst-launch-1.0",
          "-q",
          "videotestsrc",
          "num-buffers=50",
          "!",
          "video/x-raw,width=176,height=144,framerate=25/1",
          "!",
          "x264enc",
          "!",
          "h264parse",
          "!",
          "mp4mux",
          "name=m",
          "!",
          "filesink",
          "location=OUT",
          "audiotestsrc",
          "num-buffers=40",
          "!",
          "audio/x-raw,rate=44100",
          "!",
          "lamemp3enc",
          "!",
          "mpegaudioparse",
          "!",
          "m."}},
        {"ffmpeg_mpeg2_mp2",
         {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=s=176x144:r=25:d=2", "-f", "lavfi", "-i",
          "sine=r=44100:d=2", "-c:v", "mpeg2video", "-c:a", "mp2", "OUT"}},
    };
    for (const HintMadeFile& m : made) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        const std::string file = dir.File(std::string(m.name) + ".mp4");
        std::vector<std::string> command = m.command;
        // The table is const, so the path goes into a copy of the command.
        for (auto& a : command) {
            if (a == "OUT") a = file;
            if (a == "location=OUT") a = "location=" + file;
        }
        // A program that is not installed skips only its own entry; the other file is still made
        // and checked.
        if (!HaveProgram(command[0])) continue;
        ASSERT_EQ(RunChildProcess(command, dir.File("make.out"), dir.File("make.err")), 0)
            << ReadFile(dir.File("make.err"));
        // Taken before the hint run, because live-record changes the file in place and these sums
        // are the reference for the comparison afterwards.
        const std::string video = HintStreamMd5(dir, file, "0:v"), audio = HintStreamMd5(dir, file, "0:a");
        // Exactly two streams before hinting makes the four expected later mean one hint track for
        // each media track.
        ASSERT_EQ(HintStreamTags(dir, file).size(), 2u);
        ASSERT_EQ(RunChildProcess({kBin + "live-record", "--hint", file}, dir.File("hint.out"), dir.File("hint.err")),
                  0)
            << ReadFile(dir.File("hint.err"));
        EXPECT_EQ(ReadFile(dir.File("hint.out")), file + ": 2 hint tracks\n");
        EXPECT_EQ(HintStreamMd5(dir, file, "0:v"), video);
        EXPECT_EQ(HintStreamMd5(dir, file, "0:a"), audio);
        const std::vector<std::string> tags = HintStreamTags(dir, file);
        ASSERT_EQ(tags.size(), 4u);
        // Hint tracks follow the media tracks, at positions 2 and 3. The tag is four characters
        // long, so its trailing space is part of the value.
        EXPECT_EQ(tags[2], "rtp ");
        EXPECT_EQ(tags[3], "rtp ");
    }
}

// MP4 can hold Motion JPEG, but live-record has no hint writer for it, so the run must exit with 1
// and leave the file byte for byte the same.
TEST(LiveRecordHint, ATrackNoWriterTakesIsNamedWithItsCodec) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    const std::string file = dir.File("jpeg.mp4");
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=s=176x144:r=25:d=1",
                               "-c:v", "mjpeg", file},
                              dir.File("make.out"), dir.File("make.err")),
              0);
    const std::string before = ReadFile(file);
    EXPECT_EQ(RunChildProcess({kBin + "live-record", "--hint", file}, dir.File("hint.out"), dir.File("hint.err")), 1);
    // The message gives the codec beside the sample entry's tag because mp4v alone is ambiguous:
    // MPEG-4 and MPEG-2 video can carry it too.
    EXPECT_EQ(ReadFile(dir.File("hint.err")),
              "live-record: no hint track for track 1 (mp4v, JPEG)\nlive-record: " + file + " is left as it was\n");
    EXPECT_EQ(ReadFile(file), before);
}
