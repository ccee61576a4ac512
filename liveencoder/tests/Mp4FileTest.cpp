// Files written by our MP4 layer, checked by ffprobe/ffmpeg and by an independent Python box walker.
#include "liveencoder/lib/mp4/Mp4.h"
#include "liveencoder/tests/Mp4TestMedia.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace mp4test;

namespace {


// WriteMp4Recording compares these strings exactly: a video name other than h263 or mpeg4 takes
// the H.264 path, and an audio name other than amr takes the AAC path.
struct RecordingMedia {
    std::string video;  // "h263", "h264", "mpeg4"
    std::string audio;  // "amr", "aac"
};

// Writes a recording as the recorder does: brands by codec, one track per medium, frames in time order.
void WriteMp4Recording(const std::string& name, const RecordingMedia& m, int frames = 25, double seconds = 1.0) {
    // Only H.263 together with AMR gets the 3gp brands; the fourth argument also turns false for
    // that pair, and the 3gp test expects a file without an iods box.
    bool gpp = m.video == "h263" && m.audio == "amr";
    const char* brands[] = {"3gp5", "3gp4"};
    MP4FileHandle f = gpp ? MP4CreateEx(name, 0, true, false, "3gp5", 1, brands, 2)
                          : MP4CreateEx(name, 0, true, true, nullptr, 0, nullptr, 0);
    // A failed ASSERT returns from this helper alone, so the calling test goes on and its own
    // checks fail as well.
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    MP4SetTimeScale(f, 90000);
    MP4SetMetadataTool(f, "quorlin version 1.0 linux");
    MP4TrackId v = 0, a = 0;
    // The inner vector holds exactly one Frame per sample; the write loop below reads first[0]
    // only.
    std::vector<std::pair<std::vector<Frame>, bool>> videoSamples;  // sample bytes, sync
    if (m.video == "h263") {
        v = MP4AddH263VideoTrack(f, 90000, 0, 176, 144, 10, 0, 0, 0);
        MP4SetH263Bitrates(f, v, 64000, 64000);
        // Bit 1 of the fifth byte is the picture coding type of an H.263 header: 0 is an intra
        // picture, hence a sync sample.
        for (Frame& fr : H263Frames(frames)) videoSamples.push_back({{fr}, (fr[4] & 2) == 0});
    } else if (m.video == "mpeg4") {
        Frame config;
        std::vector<Frame> vops = Mpeg4Frames(frames, config);
        v = MP4AddVideoTrack(f, 90000, 0, 176, 144, MP4_MPEG4_VIDEO_TYPE);
        MP4SetVideoProfileLevel(f, 3);
        MP4SetTrackESConfiguration(f, v, config.data(), static_cast<uint32_t>(config.size()));
        // The two bits after the four-byte VOP start code are the coding type, and 0 means an
        // I-VOP. This holds only while each frame begins with its VOP.
        for (Frame& fr : vops) videoSamples.push_back({{fr}, (fr[4] >> 6) == 0});
    } else {
        auto aus = H264AccessUnits(frames);
        Frame sps;
        // The track is created from profile, compatibility and level, bytes 1 to 3 of an SPS, so
        // the first SPS must be found before any sample is built.
        for (auto& au : aus)
            for (auto& n : au)
                if ((n[0] & 0x1F) == 7 && sps.empty()) sps = n;
        v = MP4AddH264VideoTrack(f, 90000, 0, 176, 144, sps[1], sps[2], sps[3], 3);
        MP4SetVideoProfileLevel(f, 0x7F);
        for (auto& au : aus) {
            Frame sample;
            bool idr = false;
            for (auto& n : au) {
                int type = n[0] & 0x1F;
                if (type == 7) {
                    // Parameter sets go to the track and are left out of the sample. The H.264
                    // test expects one SPS and one PPS in the finished file.
                    MP4AddH264SequenceParameterSet(f, v, n.data(), static_cast<uint16_t>(n.size()));
                    continue;
                }
                if (type == 8) {
                    MP4AddH264PictureParameterSet(f, v, n.data(), static_cast<uint16_t>(n.size()));
                    continue;
                }
                // One slice of type 5 marks the whole access unit; later NAL units can't clear the
                // flag.
                idr |= type == 5;
                uint32_t len = static_cast<uint32_t>(n.size());
                // Each NAL unit gets a four-byte big-endian length instead of a start code: 300
                // bytes give 00 00 01 2C. The width must agree with the 3 passed to
                // MP4AddH264VideoTrack, which is the length size minus one.
                for (int s = 24; s >= 0; s -= 8) sample.push_back(static_cast<uint8_t>(len >> s));
                sample.insert(sample.end(), n.begin(), n.end());
            }
            videoSamples.push_back({{sample}, idr});
        }
    }
    ASSERT_NE(v, MP4_INVALID_TRACK_ID);
    std::vector<Frame> audioFrames;
    uint32_t audioDuration = 0;
    if (m.audio == "amr") {
        a = MP4AddAmrAudioTrack(f, 8000, 0, 0, 1, false);
        // AMR has 50 frames a second, each 20 ms long, which is 160 ticks at 8000 Hz.
        audioFrames = AmrFrames(static_cast<int>(seconds * 50), {MR122, MR795, MR475});
        audioDuration = 160;
        uint16_t modes = 0;
        // Bits 3 to 6 of a frame's first byte hold its mode, and each mode met sets one bit: 7, 5
        // and 0 give 128 + 32 + 1 = 161.
        for (Frame& fr : audioFrames) modes |= static_cast<uint16_t>(1u << ((fr[0] >> 3) & 15));
        MP4SetAmrModeSet(f, a, modes);
    } else {
        Frame asc;
        // This call also fills asc, so it has to come before the track configuration is set.
        audioFrames = AacFrames(seconds, 44100, 1, asc);
        a = MP4AddAudioTrack(f, 44100, 1024, MP4_MPEG4_AUDIO_TYPE);
        MP4SetAudioProfileLevel(f, 0x0F);
        MP4SetTrackESConfiguration(f, a, asc.data(), static_cast<uint32_t>(asc.size()));
        audioDuration = 1024;
    }
    ASSERT_NE(a, MP4_INVALID_TRACK_ID);
    // interleaved by time so that chunks alternate
    size_t vi = 0, ai = 0;
    while (vi < videoSamples.size() || ai < audioFrames.size()) {
        // A medium that has run out gets a time beyond any real one, so the other is drained. Ties
        // go to video: with AMR the order starts video 0, audio 0, audio 1, video 1, as both audio
        // 2 and video 1 fall at 0.04 s.
        double vt = vi < videoSamples.size() ? vi / 25.0 : 1e9;
        double at =
            ai < audioFrames.size() ? ai * static_cast<double>(audioDuration) / MP4GetTrackTimeScale(f, a) : 1e9;
        if (vt <= at) {
            Frame& s = videoSamples[vi].first[0];
            // 3600 ticks at 90000 a second are one frame at 25 frames a second, the rate vt
            // assumes.
            ASSERT_TRUE(
                MP4WriteSample(f, v, s.data(), static_cast<uint32_t>(s.size()), 3600, 0, videoSamples[vi].second));
            ++vi;
        } else {
            Frame& s = audioFrames[ai];
            ASSERT_TRUE(MP4WriteSample(f, a, s.data(), static_cast<uint32_t>(s.size()), audioDuration, 0, true));
            ++ai;
        }
    }
    ASSERT_TRUE(MP4Close(f));
}

}  // namespace

TEST(Mp4File, H263AndAmrMake3gpFile) {
    TempDir dir;
    std::string file = dir.File("clip.3gp");
    WriteMp4Recording(file, {"h263", "amr"});
    std::string boxes = Boxes(file);
    EXPECT_NE(boxes.find("\"major\": \"3gp5\", \"minor\": 1, \"compatible\": [\"3gp5\", \"3gp4\"]"), std::string::npos)
        << boxes;
    EXPECT_NE(boxes.find("\"iods\": false"), std::string::npos) << boxes;
    // modes 7 (12.2), 5 (7.95) and 0 (4.75)
    EXPECT_NE(boxes.find("\"modeset\": " + std::to_string((1 << 7) | (1 << 5) | 1)), std::string::npos) << boxes;
    EXPECT_EQ(Probe(file, "stream=codec_name,width,height,sample_rate,channels,nb_read_frames"),
              "h263,176,144,25\namr_nb,8000,1,50\n");
    EXPECT_EQ(DecodeErrors(file), "");
}

TEST(Mp4File, Mpeg4AndAacCarryTheirConfigurations) {
    TempDir dir;
    std::string file = dir.File("clip.mp4");
    WriteMp4Recording(file, {"mpeg4", "aac"});
    std::string boxes = Boxes(file);
    EXPECT_NE(boxes.find("\"iods\": true"), std::string::npos) << boxes;
    // In bits: object type 2 (00010), frequency index 4 (0100), one channel (0001) and three zero
    // bits make 0x1208.
    EXPECT_NE(boxes.find("\"config\": \"1208\""), std::string::npos) << boxes;  // AAC-LC 44100 mono
    EXPECT_NE(boxes.find("\"major\": \"mp42\""), std::string::npos) << boxes;
    std::string extradata = mp4test::Run(
        "ffprobe -v error -select_streams v -show_entries stream=extradata_size -of csv=p=0 '" + file + "'");
    EXPECT_NE(extradata, "0\n");
    EXPECT_EQ(Probe(file, "stream=codec_name,nb_read_frames"), "mpeg4,25\naac,45\n");
    EXPECT_EQ(DecodeErrors(file), "");
}

TEST(Mp4File, H264KeepsOneParameterSetAndMarksIdrSamples) {
    TempDir dir;
    std::string file = dir.File("clip.mp4");
    WriteMp4Recording(file, {"h264", "aac"});
    std::string boxes = Boxes(file);
    EXPECT_NE(boxes.find("\"sps\": 1, \"pps\": 1"), std::string::npos) << boxes;
    // Sample numbers count from 1, so these are the frames with index 0, 10 and 20.
    EXPECT_NE(boxes.find("\"stss\": [1, 11, 21]"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("\"chunkbox\": \"stco\""), std::string::npos) << boxes;
    EXPECT_EQ(Probe(file, "stream=codec_name,nb_read_frames"), "h264,25\naac,45\n");
    EXPECT_EQ(DecodeErrors(file), "");

    MP4FileHandle r = MP4Read(file);
    ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
    ASSERT_EQ(MP4GetNumberOfTracks(r), 2u);
    // Track 1 is the video because the helper adds it before the audio.
    EXPECT_EQ(MP4GetTrackMediaDataName(r, 1), "avc1");
    EXPECT_EQ(MP4GetTrackNumberOfSamples(r, 1), 25u);
    // Two samples of 3600 ticks come before sample 3.
    EXPECT_EQ(MP4GetSampleTime(r, 1, 3), 7200u);
    uint32_t lengthSize = 0;
    EXPECT_TRUE(MP4GetTrackH264LengthSize(r, 1, &lengthSize));
    EXPECT_EQ(lengthSize, 4u);
    EXPECT_EQ(MP4GetTrackAudioMpeg4Type(r, 2), 2);
    std::vector<uint8_t> sample;
    bool sync = false;
    ASSERT_TRUE(MP4ReadSample(r, 1, 11, sample, nullptr, nullptr, nullptr, &sync));
    EXPECT_TRUE(sync);
    EXPECT_EQ(sample.size(), MP4GetSampleSize(r, 1, 11));
    // Byte 4 is the first NAL header, just after the length prefix; type 5 there shows that no
    // parameter set leads the sample.
    EXPECT_EQ(sample[4] & 0x1F, 5);
    MP4Close(r);
}

TEST(Mp4File, OptimizePutsTheMovieFirstAndKeepsTheStreams) {
    TempDir dir;
    std::string file = dir.File("clip.mp4");
    WriteMp4Recording(file, {"h264", "aac"});
    // The sum covers the copied packets, not the layout of the file. Moving the movie box shifts
    // the media, so a chunk offset left unadjusted would change it.
    std::string md5 = mp4test::Run("ffmpeg -v error -i '" + file + "' -map 0:v -map 0:a -c copy -f md5 - 2>&1");
    ASSERT_TRUE(MP4Optimize(file));
    std::string boxes = Boxes(file);
    EXPECT_NE(boxes.find("\"top\": [\"ftyp\", \"moov\", \"mdat\"]"), std::string::npos) << boxes;
    EXPECT_EQ(mp4test::Run("ffmpeg -v error -i '" + file + "' -map 0:v -map 0:a -c copy -f md5 - 2>&1"), md5);
}

TEST(Mp4File, MediaPastFourGigabytesUsesLargeOffsets) {
    TempDir dir;
    std::string empty = dir.File("empty.mp4"), file = dir.File("big.mp4");
    // a movie without samples, then moved behind a sparse free box of more than 4 GiB
    MP4FileHandle f = MP4CreateEx(empty, 0, true, true, nullptr, 0, nullptr, 0);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    MP4TrackId a = MP4AddAudioTrack(f, 44100, 1024, MP4_MPEG4_AUDIO_TYPE);
    Frame asc;
    std::vector<Frame> frames = AacFrames(0.5, 44100, 1, asc);
    // The handle is closed below, but the track id stays in use: the samples are written to it
    // after MP4Modify.
    MP4SetTrackESConfiguration(f, a, asc.data(), 2);
    ASSERT_TRUE(MP4Close(f));
    std::string bytes = ReadFile(empty);
    // The box starts at its size field, four bytes before the type. Everything from there to the
    // end of the file is copied later.
    size_t moov = bytes.rfind("moov") - 4;
    const uint64_t gap = (1ULL << 32) + 4096;
    {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Only the lowest byte of the big-endian size is read, which is enough for an ftyp box
        // under 256 bytes.
        std::string ftyp = bytes.substr(0, static_cast<size_t>(static_cast<uint8_t>(bytes[3])));
        ASSERT_EQ(write(fd, ftyp.data(), ftyp.size()), static_cast<ssize_t>(ftyp.size()));
        // A size field of 1 means that the real size follows the type as 64 bits. Here it is 2^32
        // + 4096, written 00 00 00 01 00 00 10 00, and it counts this 16-byte header too.
        uint8_t head[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
        for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<uint8_t>(gap >> (56 - 8 * i));
        ASSERT_EQ(write(fd, head, 16), 16);
        // Extending the file this way writes no data, so the gap can stay a hole on disk.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(ftyp.size() + gap)), 0);
        // ftruncate leaves the file position just after the header; without this seek the movie
        // box would land inside the free box.
        ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(ftyp.size() + gap));
        std::string m = bytes.substr(moov);
        ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        close(fd);
    }
    f = MP4Modify(file);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    for (Frame& fr : frames)
        ASSERT_TRUE(MP4WriteSample(f, a, fr.data(), static_cast<uint32_t>(fr.size()), 1024, 0, true));
    ASSERT_TRUE(MP4Close(f));
    std::string boxes = Boxes(file);
    // Samples added behind the gap lie past what a 32-bit chunk offset can hold, so the table must
    // be co64 and not stco.
    EXPECT_NE(boxes.find("\"chunkbox\": \"co64\""), std::string::npos) << boxes;
    EXPECT_EQ(Probe(file, "stream=codec_name,nb_read_frames"), "aac," + std::to_string(frames.size()) + "\n");
}

TEST(Mp4File, BaseEncodings) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
    EXPECT_EQ(MP4BinaryToBase16(bytes, 5), "000fa5ff10");
    // The lengths cover no padding, one and two padding signs, and the input reaches both + (62)
    // and / (63): 00 0F A5 splits into 0, 0, 62, 37, which is AA+l.
    struct {
        size_t n;
        const char* b64;
    } cases[] = {{0, ""}, {1, "AA=="}, {2, "AA8="}, {3, "AA+l"}, {5, "AA+l/xA="}};
    for (auto& c : cases) EXPECT_EQ(MP4BinaryToBase64(bytes, c.n), c.b64) << c.n;
}
