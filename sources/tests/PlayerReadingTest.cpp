/*
 * Checks how the player reads files, without any playback, and the helpers for playlists, audio
 * chunk sizes and clock texts. The helper tests work on strings and numbers in memory. The others
 * open fixture files: DecodeAll pulls every picture and audio chunk out of a CAVCFilePlayer, and
 * the tests compare the hashes, samples and times with ffmpeg's output or with fixed values. Open
 * only takes the name; OpenNextFile does the opening, and picture size, audio format and error
 * texts are asked for after it.
 */
#include "sources/player/CAVCFilePlayer.h"
#include "sources/player/PlaylistReading.h"
#include "sources/tests/PlayerTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

using namespace player_test;

namespace {

// What one file yielded, in reading order. The hashes and picture times grow together, one of each
// per picture, while the audio of all chunks is joined into one run of bytes. Times are in
// seconds.
struct Decoded {
    std::vector<std::string> md5s;
    std::vector<double> pictureTimes;
    std::string audio;
    std::vector<double> audioTimes;
};

// Reads a whole file the way the playback thread does, without pacing.
Decoded DecodeAll(CAVCFilePlayer& player, const std::string& file) {
    Decoded d;
    // Open returns 0 even for a file that cannot be played; the failure shows in OpenNextFile.
    EXPECT_EQ(player.Open(file.c_str()), 0);
    if (!player.OpenNextFile(0)) {
        ADD_FAILURE() << file << ": " << player.OpenError();
        return d;
    }
    // Allocated only after opening, because the frame size comes from the file. A 64x48 picture
    // takes 4608 bytes, and the padding is added on top.
    std::vector<uint8_t> picture(static_cast<size_t>(player.FrameSize()) + CMediaPacket::kPadding);
    std::vector<uint8_t> audio;
    int bytes = 0;
    double t = 0;
    // The result 0 ends the file, 1 means a picture was written to the picture buffer, and any
    // other value means a chunk in the audio vector. In both cases bytes says how much of the
    // buffer is valid, so only that much is hashed or appended.
    for (int r; (r = player.ReadAndDecode(picture.data(), audio, &bytes, &t)) != 0;) {
        if (r == 1) {
            d.md5s.push_back(Md5(picture.data(), static_cast<size_t>(bytes)));
            d.pictureTimes.push_back(t);
        } else {
            d.audio.append(reinterpret_cast<const char*>(audio.data()), static_cast<size_t>(bytes));
            d.audioTimes.push_back(t);
        }
    }
    return d;
}

// The largest difference between two runs of 16-bit samples of the same length.
int MaxSampleDifference(const std::string& a, const std::string& b) {
    int worst = 0;
    // Stops at the end of the shorter run and skips an odd last byte, so the caller has to compare
    // the lengths itself.
    for (size_t i = 0; i + 1 < a.size() && i + 1 < b.size(); i += 2) {
        // The low byte comes first. Each byte is made unsigned before joining, or a low byte of
        // 0x80 and above would spread its sign over the high one. The bytes 00 80 give -32768.
        int x = static_cast<int16_t>(static_cast<uint8_t>(a[i]) | (static_cast<uint8_t>(a[i + 1]) << 8));
        int y = static_cast<int16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
        worst = std::max(worst, std::abs(x - y));
    }
    return worst;
}

class PlayerReadingTest : public ::testing::Test {
protected:
    Fixtures& fx = GetFixtures();
};

TEST(PlaylistTextTest, PlaylistPaths) {
    // The ending must be ".m3u" with its dot, in upper or lower case, and nothing may follow it:
    // "m3u" and "list.m3u8" are not playlists.
    const std::pair<const char*, bool> cases[] = {
        {"/m/list.m3u", true}, {"/m/LIST.M3U", true},   {"a.m3U", true},        {".m3u", true},
        {"m3u", false},        {"/m/list.m3u8", false}, {"/m/list.mp3", false}, {"/m/list.m4u", false},
    };
    for (const auto& [path, playlist] : cases) EXPECT_EQ(IsPlaylistPath(path), playlist) << path;
    // The folder keeps its final slash so that an entry can be appended directly. A bare name has
    // the empty folder.
    EXPECT_EQ(PathFolder("/media/films/list.m3u"), "/media/films/");
    EXPECT_EQ(PathFolder("list.m3u"), "");
}

TEST(PlaylistTextTest, LinesOfAPlaylist) {
    std::istringstream in(
        "#EXTM3U\r\n"
        "one.avi\r\n"
        "\r\n"
        "\n"
        "# a remark\n"
        "sub/two.mkv\n"
        "/abs/three.ts\r\n"
        "C:\\films\\four.avi\n"
        "http://127.0.0.1:1/five\n"
        "last.avi");
    // Carriage returns, empty lines and "#" lines are gone, and a last line without a line end
    // still counts. Names starting with "/" or "C:\" stay as they are. A URL gets no special
    // treatment and is joined to the folder like any relative name.
    const std::vector<std::string> want = {
        "/m/one.avi", "/m/sub/two.mkv", "/abs/three.ts", "C:\\films\\four.avi", "/m/http://127.0.0.1:1/five",
        "/m/last.avi"};
    EXPECT_EQ(ReadPlaylist(in, "/m/"), want);
}

TEST(PlaylistTextTest, AnOverlongLineEndsReading) {
    // 4095 characters are the longest line accepted. The line of 4096 is not skipped but ends the
    // list, so "after" is missing too.
    const std::string fits(4095, 'a');
    std::istringstream in("first\n" + fits + "\n" + std::string(4096, 'b') + "\nafter\n");
    EXPECT_EQ(ReadPlaylist(in, ""), (std::vector<std::string>{"first", fits}));
}

TEST(PlaylistTextTest, AudioChunkSizes) {
    struct Case {
        int num, den, rate, bytes, want;
    };
    // The size is rate * bytes * den / num, rounded down: 44100 * 2 * 1001 / 30000 gives 2942. A
    // result below 512 is replaced by the size for 1/25 s, so 8000 * 2 / 1000 = 16 becomes 8000 *
    // 2 / 25 = 640.
    const Case cases[] = {
        {25, 1, 48000, 2, 3840},
        {30000, 1001, 44100, 2, 2942},
        {0, 0, 48000, 2, 3840},  // unknown rate: 1/25 s
        {0, 1, 44100, 2, 3528},
        {1000, 1, 8000, 2, 640},             // 16 bytes would be below 512
        {25, 1, 6400, 2, 512},               // exactly 512 stays
        {1, 1, 96000, 2, 192000},            // exactly the ceiling
        {1, 10, 96000, 2, 192000},           // 1 920 000 is cut to the ceiling
        {1, 100000, 2000000000, 2, 192000},  // no 32-bit overflow on the way
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioChunkSize(c.num, c.den, c.rate, c.bytes), c.want) << c.num << "/" << c.den << " " << c.rate;
}

TEST(PlaylistTextTest, ClockTexts) {
    EXPECT_EQ(FormatPlayerClock(0), "0:00:00");
    EXPECT_EQ(FormatPlayerClock(4), "0:00:04");
    EXPECT_EQ(FormatPlayerClock(3599), "0:59:59");
    // 43261 seconds: minutes and seconds are padded to two digits, hours are not padded.
    EXPECT_EQ(FormatPlayerClock(3600 * 12 + 61), "12:01:01");
}

// Every picture and the audio agree with ffmpeg's own decoding of the same file.
TEST_F(PlayerReadingTest, PicturesAndAudioMatchFfmpeg) {
    struct Case {
        std::string file;
        int width, height, format, chunk;
        // The largest difference allowed for a single sample; 0 demands identical bytes.
        int audioTolerance;
        std::string audioOptions;
    };
    const Case cases[] = {
        {fx.avi(), 64, 48, MEDIA_FORMAT_PCM_STEREO_48000, 3840, 1, ""},
        {fx.mkv(), 64, 48, MEDIA_FORMAT_PCM_STEREO_44100, 2942, 0, ""},
        {fx.ts(), 64, 48, MEDIA_FORMAT_PCM_STEREO_48000, 3840, 1, ""},
        {fx.truncated(), 64, 48, MEDIA_FORMAT_PCM_STEREO_48000, 3840, 1, ""},
        // Outside the format table: stereo at 48 kHz, as ffmpeg converts it.
        {fx.surround(), 64, 48, MEDIA_FORMAT_PCM_STEREO_48000, 3840, 1, "-ac 2 -ar 48000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CAVCFilePlayer player;
        Decoded d = DecodeAll(player, c.file);
        EXPECT_EQ(player.Width(), c.width);
        EXPECT_EQ(player.Height(), c.height);
        // One and a half bytes per pixel, as in planar 4:2:0.
        EXPECT_EQ(player.FrameSize(), c.width * c.height * 3 / 2);
        EXPECT_EQ(player.AudioFormatCode(), c.format);
        EXPECT_EQ(player.GetAudioChunkSize(), c.chunk);
        std::vector<std::string> want = FfmpegPictureMd5s(c.file);
        // Without this, a reference run that yields nothing would match a player that yields
        // nothing.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(d.md5s, want);
        std::string samples = FfmpegSamples(c.file, c.audioOptions);
        ASSERT_FALSE(samples.empty());
        // Needed beside the tolerance check, which looks only at the length both runs share.
        EXPECT_EQ(d.audio.size(), samples.size());
        if (c.audioTolerance == 0)
            EXPECT_TRUE(d.audio == samples);
        else
            EXPECT_LE(MaxSampleDifference(d.audio, samples), c.audioTolerance);
        // Times count from the file's start and rise in presentation order.
        ASSERT_FALSE(d.pictureTimes.empty());
        EXPECT_NEAR(d.pictureTimes.front(), 0.0, 0.05);
        for (size_t i = 1; i < d.pictureTimes.size(); ++i) EXPECT_GT(d.pictureTimes[i], d.pictureTimes[i - 1]);
    }
}

TEST_F(PlayerReadingTest, FilesThatCannotBePlayed) {
    TempDir dir;
    const std::string fifo = dir.File("pipe.avi");
    // The test creates the FIFO and gives it no writer, so a plain blocking open for reading would
    // hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fx.videoOnly(), "No audio stream found"},
        {fx.mp3Cover(), "No video stream found"},  // a cover is not a video
        {fx.wide(), "Couldn't open video codec rawvideo"},
        // The player's "Couldn't open file", and which case it met.
        {fx.text(), "Couldn't open file: \"" + fx.text() + "\": Invalid data found when processing input"},
        {fx.empty(), "Couldn't open file: \"" + fx.empty() + "\": Invalid data found when processing input"},
        {dir.File("missing.avi"), "Couldn't open file: \"" + dir.File("missing.avi") + "\": no such file"},
        {dir.Path(), "Couldn't open file: \"" + dir.Path() + "\" is a folder, not a plain file"},
        // Never opened: it would block.
        {fifo, "Couldn't open file: \"" + fifo + "\" is not a plain file (a device, a pipe or a socket)"},
        {"/dev/zero", "Couldn't open file: \"/dev/zero\" is not a plain file (a device, a pipe or a socket)"},
        {"concat:" + fx.avi() + "|" + fx.avi(),
         "Couldn't open file: \"concat:" + fx.avi() + "|" + fx.avi() +
             "\": no such file (names are files; protocols such as \"concat:\" are not read)"},
        {"", "Couldn't open file: no file is named"},
    };
    for (const auto& [file, error] : cases) {
        CAVCFilePlayer player;
        ASSERT_EQ(player.Open(file.c_str()), 0);
        EXPECT_FALSE(player.OpenNextFile(0)) << file;
        EXPECT_EQ(player.OpenError(), error) << file;
        // The playlist's error is the same for every cause, even for a single file; only OpenError
        // tells the cases apart.
        EXPECT_EQ(player.PlaylistError(), "No file in the playlist could opened") << file;
    }
}

TEST_F(PlayerReadingTest, PictureTimesAndFrameDurations) {
    struct Case {
        std::string file;
        double frame;
    };
    const Case cases[] = {{fx.avi(), 0.04}, {fx.mkv(), 1001.0 / 30000.0}, {fx.loop4(), 0.04}};
    for (const Case& c : cases) {
        CAVCFilePlayer player;
        Decoded d = DecodeAll(player, c.file);
        // The duration must be the exact fraction, such as 1001/30000, and not one derived from
        // rounded timestamps.
        EXPECT_NEAR(player.FrameDuration(), c.frame, 1e-9) << c.file;
        ASSERT_GT(d.pictureTimes.size(), 2u);
        // The AVI's pictures start one frame after its audio (the B-frame delay).
        EXPECT_LT(d.pictureTimes.front(), 0.05);
        // Each time is measured from the first picture, not from the one before, so a small error
        // per frame would add up and show. The 2 ms leave room for rounded timestamps.
        for (size_t i = 0; i < d.pictureTimes.size(); ++i)
            EXPECT_NEAR(d.pictureTimes[i] - d.pictureTimes.front(), i * c.frame, 0.002) << c.file << " picture " << i;
    }
}

// The picture layout is fixed at open: larger pictures later in the stream are scaled to it.
TEST_F(PlayerReadingTest, PicturesOfAnotherSizeAreScaled) {
    const std::string file = fx.sizeChange();
    CAVCFilePlayer player;
    // DecodeAll allocates its buffer once, for 64x48. An unscaled 96x64 picture would need 9216
    // bytes instead of 4608 and run past its end.
    Decoded d = DecodeAll(player, file);
    EXPECT_EQ(player.Width(), 64);
    EXPECT_EQ(player.Height(), 48);
    const std::vector<std::string> want = FfmpegPictureMd5s(file, "-s 64x48");
    // The comparison below counts back from the end by up to ten pictures, so both lists must be
    // long enough for that.
    ASSERT_GE(want.size(), 40u);
    ASSERT_GE(d.md5s.size(), 40u);
    // The last pictures come from the 96x64 part, scaled as ffmpeg scales them.
    for (size_t i = 1; i <= 10; ++i) EXPECT_EQ(d.md5s[d.md5s.size() - i], want[want.size() - i]) << i;
}

TEST_F(PlayerReadingTest, JumpInTheFileIsKept) {
    CAVCFilePlayer player;
    Decoded d = DecodeAll(player, fx.jump());
    ASSERT_EQ(d.pictureTimes.size(), 50u);
    EXPECT_NEAR(d.pictureTimes[24], 0.96, 0.002);
    // At 25 pictures a second the 26th would be due at 1.00 s, but the file jumps ahead by 3600 s
    // there. The time must show the gap rather than close it.
    EXPECT_NEAR(d.pictureTimes[25], 3601.0, 0.002);
}

}  // namespace
