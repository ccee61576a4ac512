/*
 * Pins down how profiles and streams turn their settings into the values used for encoding. A list
 * creates an entry for a path, ReadConfig loads that entry once, and Update derives sizes, levels
 * or a fallback encoder from what is set. A stream looks its profiles up in the lists it was
 * given, so those lists must be filled before the stream is read and must outlive it. Many checks
 * go through LogCapture, which is placed just before the calls whose log text matters. The last
 * tests cover file names and SRTP keys.
 */
#include "liveencoder/config/CAudioProfileList.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/config/CVideoProfileList.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/tests/LogCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// The settings go in after ReadConfig, so nothing loaded there can replace them. Values derived
// from them are up to date only once the test calls UpdateSizes or Update.
std::unique_ptr<CVideoProfile> SizedVideoProfile(int width, int height, float ratio) {
    auto profile = std::make_unique<CVideoProfile>("video", nullptr);
    profile->LoadVariables();
    profile->ReadConfig(false);
    profile->SetIntegerValue(VideoVar::videoWidth, width);
    profile->SetIntegerValue(VideoVar::videoHeight, height);
    profile->SetFloatValue(VideoVar::videoCropAspectRatio, ratio);
    return profile;
}

// Accepts exactly `digits` characters from 0-9 and a-f; null, a different length or a capital
// letter fails. The cast matters because isdigit is undefined for negative char values.
bool IsLowerHex(const char* text, size_t digits) {
    if (!text) return false;
    const std::string s = text;
    if (s.size() != digits) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

// The three lists of a flow, with their default entries.
struct DefaultLists {
    CVideoProfileList video;
    CAudioProfileList audio;
    // This member takes the addresses of the two above, so it stays declared last: it is then
    // built after them and destroyed before them.
    CMediaStreamList streams{&video, &audio};
    DefaultLists() {
        // Profiles come first, because the default stream looks for a profile called "default" in
        // each list while it is being created.
        video.CreateDefaultEntry();
        audio.CreateDefaultEntry();
        streams.CreateDefaultEntry();
    }
};

}  // namespace

// The height wanted is the width divided by the ratio, cut to a whole number and raised to a
// multiple of 16. If it passes the configured height, that height is used, lowered to a multiple
// of 16 so that the result stays within the lines there are.
TEST(VideoProfileTest, HeightFollowsTheCropRatio) {
    struct Case {
        int width, height;
        float ratio;
        uint32_t expected;
    };
    const Case cases[] = {
        {176, 144, 4.0f / 3.0f, 144}, {352, 288, 16.0f / 9.0f, 208},  // 352 / 1.7778 = 197, raised to 208
        {352, 288, 1.4333f, 288},                                     // below 4/3 + 0.1: kept
        {352, 288, 1.4334f, 256},                                     // 245 raised to 256
        {320, 240, 2.5f, 128},                                        // a multiple of 16 stays
        {352, 100, 2.0f, 96},                                         // 176 passes the height: 100 lowered to 96
        {352, 144, 1.0f, 144},                                        // any ratio below counts as 4/3
        {352, 144, 0.0f, 144},        {-352, 144, 2.0f, 0},           // no crash on a negative width
    };
    for (const Case& c : cases) {
        auto profile = SizedVideoProfile(c.width, c.height, c.ratio);
        profile->UpdateSizes();
        EXPECT_EQ(profile->GetHeight(), c.expected) << c.width << "x" << c.height << " " << c.ratio;
    }
    auto profile = SizedVideoProfile(352, 288, 16.0f / 9.0f);
    // The sizes follow the cropped 208 lines and not the configured 288: 73216 bytes of luma,
    // 18304 for each chroma plane, 109824 in all. The coded frame buffer is larger than such a raw
    // picture.
    profile->Update();
    EXPECT_EQ(profile->GetWidth(), 352u);
    EXPECT_EQ(profile->GetYSize(), 352u * 208);
    EXPECT_EQ(profile->GetUVSize(), 352u * 208 / 4);
    EXPECT_EQ(profile->GetPictureSize(), 352u * 208 * 3 / 2);
    EXPECT_EQ(profile->GetCodedFrameBufferSize(), 131072u);
}

// A level fits when bit rate and macroblocks per second are both within its limits. The cases
// therefore move one figure across an edge while the other stays just inside.
TEST(VideoProfileTest, ProfileAndLevelAtEveryBoundary) {
    struct Case {
        uint32_t r, m;
        bool bFrames;
        int expected;
    };
    // The Advanced Simple limits are exclusive: 131071 with 2969 is still 0xF0, and one more of
    // either gives 0xF2. 0xF7 comes between 0xF3 and 0xF4 and widens the bit rate alone, so 786432
    // with 11879 gives 0xF7 but 11880 macroblocks lead straight to 0xF4. Without B-frames the
    // first two bit rate limits are inclusive (65536 is still 8), and a stream too big for Simple
    // gets an Advanced Simple level: 393216 with 11879 gives 0xF3.
    const Case cases[] = {
        // Advanced Simple
        {131071, 2969, true, 0xF0},
        {131072, 2969, true, 0xF2},
        {131071, 2970, true, 0xF2},
        {393215, 5939, true, 0xF2},
        {393216, 5939, true, 0xF3},
        {393215, 5940, true, 0xF3},
        {786431, 11879, true, 0xF3},
        {786432, 11879, true, 0xF7},
        {786431, 11880, true, 0xF4},
        {1535999, 11879, true, 0xF7},
        {1536000, 11879, true, 0xF4},
        {3071999, 23759, true, 0xF4},
        {3072000, 23759, true, 0xF5},
        {3071999, 23760, true, 0xF5},
        // Simple
        {65536, 1484, false, 8},
        {65537, 1484, false, 2},
        {65536, 1485, false, 2},
        {131072, 5939, false, 2},
        {131073, 5939, false, 3},
        {131072, 5940, false, 3},
        {393215, 11879, false, 3},
        {393216, 11879, false, 0xF3},
        {393215, 11880, false, 0xF4},
        {3072000, 0, false, 0xF5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVideoProfile::Mpeg4ProfileLevel(c.r, c.m, c.bFrames), c.expected)
            << c.r << " " << c.m << " " << c.bFrames;

    // Both top limits are inclusive, so 8192000 with 16384 must log nothing; this is checked while
    // the capture is still empty. Past either limit the level stays 0xF5 and a log line is the one
    // difference, with or without B-frames.
    LogCapture log;
    EXPECT_EQ(CVideoProfile::Mpeg4ProfileLevel(8192000, 16384, true), 0xF5);
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(CVideoProfile::Mpeg4ProfileLevel(8192001, 100, true), 0xF5);
    EXPECT_TRUE(log.Has("-quorlin-3: Video statistics surpass ASP Level 5 - bit rate 8192001 MpbSec 100\n"));
    EXPECT_EQ(CVideoProfile::Mpeg4ProfileLevel(4000000, 16385, false), 0xF5);
    EXPECT_TRUE(log.Has("bit rate 4000000 MpbSec 16385\n"));
}

TEST(VideoProfileTest, ProfileCasesThroughUpdate) {
    struct Case {
        int width, height;
        float frameRate;
        int bitRate;
        bool bFrames;
        int expected;
    };
    // M is macroblocks times frame rate: 11 x 9 x 10 = 990, and 22 x 18 x 25 = 9900. The bit rate
    // setting counts in thousands: 384 is 384000, below 393216, which gives level 3. Taken as 384
    // x 1024 it would reach 393216 exactly and give 0xF3.
    const Case cases[] = {
        {176, 144, 10.0f, 20, false, 8},                                       // M = 990
        {176, 144, 10.0f, 20, true, 0xF0},  {352, 288, 25.0f, 384, false, 3},  // M = 9900
        {352, 288, 25.0f, 384, true, 0xF3}, {170, 130, 10.0f, 20, false, 8},  // partial macroblocks count whole: 11 x 9
        {176, 144, 15.0f, 65, false, 2},                                      // M = 1485
    };
    for (const Case& c : cases) {
        auto profile = SizedVideoProfile(c.width, c.height, 4.0f / 3.0f);
        profile->SetFloatValue(VideoVar::videoFrameRate, c.frameRate);
        profile->SetIntegerValue(VideoVar::videoBitRate, c.bitRate);
        profile->SetBoolValue(VideoVar::videoUseBFrames, c.bFrames);
        profile->Update();
        EXPECT_EQ(profile->GetMpeg4ProfileLevel(), c.expected) << c.width << " " << c.frameRate << " " << c.bFrames;
    }
    // 0x42 is none of the levels computed above, so it can come from nowhere but the forced
    // setting.
    auto forced = SizedVideoProfile(176, 144, 4.0f / 3.0f);
    forced->SetBoolValue(VideoVar::videoForceProfileId, true);
    forced->SetIntegerValue(VideoVar::videoProfileId, 0x42);
    forced->Update();
    EXPECT_EQ(forced->GetMpeg4ProfileLevel(), 0x42);
}

TEST(VideoProfileTest, RegisteredEncoderStepsRunAroundTheSizeSteps) {
    // Static, so the lambdas can use it without a capture. It also outlives the test body, hence
    // the clear before each run.
    static std::string order;
    order.clear();
    CVideoProfile::SetEncoderSteps(
        [](CVideoProfile& p) {
            order += "check;";
            p.SetIntegerValue(VideoVar::videoWidth, 320);  // the size steps see the change
        },
        [](CVideoProfile& p) { order += "header " + std::to_string(p.GetWidth()) + ";"; });
    auto profile = SizedVideoProfile(176, 144, 4.0f / 3.0f);
    profile->Update();
    // The steps belong to the class and not to one profile, so they are removed here; otherwise
    // every later Update in this process would run them too.
    CVideoProfile::SetEncoderSteps(nullptr, nullptr);
    // Width 320 in the header step shows that the sizes were worked out between the two steps,
    // from the width the first one had set.
    EXPECT_EQ(order, "check;header 320;");
}

TEST(AudioProfileTest, UnknownEncodersBecomeMuLaw) {
    struct Case {
        const char* encoder;
        bool kept;
    };
    // Names match without regard to case, and a known one keeps its spelling. Anything else, the
    // empty name included, has encoder, encoding, channels, rate and bit rate rewritten together:
    // 8000 samples of 8 bits on one channel make 64000 bits a second.
    const Case cases[] = {{"faac", true}, {"FFMPEG", true}, {"g711", true}, {"lame", false}, {"", false}};
    for (const Case& c : cases) {
        CAudioProfileList list;
        ASSERT_TRUE(list.CreateDefaultEntry());
        auto* profile = list.FindProfile("default");
        ASSERT_NE(profile, nullptr);
        profile->SetStringValue(AudioVar::audioEncoder, c.encoder);
        LogCapture log;
        profile->Update();
        EXPECT_TRUE(log.Has(std::string("audio profile checking default:") + c.encoder + "\n")) << log.Text();
        if (c.kept) {
            EXPECT_STREQ(profile->GetStringValue(AudioVar::audioEncoder), c.encoder);
            EXPECT_EQ(profile->GetIntegerValue(AudioVar::audioSampleRate), 44100);
            continue;
        }
        EXPECT_TRUE(log.Has(std::string("Audio Profile default: encoder ") + c.encoder +
                            " does not exist - switching to G.711\n"));
        EXPECT_STREQ(profile->GetStringValue(AudioVar::audioEncoder), "g711");
        EXPECT_STREQ(profile->GetStringValue(AudioVar::audioEncoding), "ULAW");
        EXPECT_EQ(profile->GetIntegerValue(AudioVar::audioChannels), 1);
        EXPECT_EQ(profile->GetIntegerValue(AudioVar::audioSampleRate), 8000);
        EXPECT_EQ(profile->GetIntegerValue(AudioVar::audioBitRateBps), 64000);
    }
}

TEST(StreamTest, DefaultStreamNamesItsFilesAndProfiles) {
    LogCapture log;
    // The debug lines checked below are logged while the lists are being built, so the level is
    // raised before that and put back right after.
    SetLogDebug(true);
    DefaultLists lists;
    SetLogDebug(false);
    CMediaStream* stream = lists.streams.FindStream("default");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(lists.streams.GetCount(), 1);
    EXPECT_EQ(lists.streams.GetFirstStream(), stream);
    EXPECT_STREQ(stream->GetEntryPath(), "default");
    EXPECT_STREQ(stream->GetStringValue(StreamVar::caption), "default");
    EXPECT_STREQ(stream->GetStringValue(StreamVar::sdpFile), "default.sdp");
    EXPECT_STREQ(stream->GetStringValue(StreamVar::recordFile), "default.mp4");
    // These compare pointers: the stream refers to the lists' own entries, not to copies. The text
    // profile is null because no text list was passed in.
    EXPECT_EQ(stream->GetVideoProfile(), lists.video.FindProfile("default"));
    EXPECT_EQ(stream->GetAudioProfile(), lists.audio.FindProfile("default"));
    EXPECT_EQ(stream->GetTextProfile(), nullptr);
    EXPECT_STREQ(stream->GetStringValue(StreamVar::videoDestAddress), "127.0.0.1");
    EXPECT_STREQ(stream->GetStringValue(StreamVar::audioDestAddress), "127.0.0.1");
    EXPECT_STREQ(stream->GetStringValue(StreamVar::textDestAddress), "239.0.0.4");
    EXPECT_TRUE(log.Has("-quorlin-7: Setting stream (null) sdp file to \"default.sdp\"\n"));
    EXPECT_TRUE(log.Has("Setting stream (null) caption to \"default\"\n"));
    // The default video profile was updated once it was valid.
    EXPECT_EQ(lists.video.FindProfile("default")->GetMpeg4ProfileLevel(), 8);
    EXPECT_EQ(lists.video.FindProfile("Default"), nullptr);  // case matters
    EXPECT_EQ(lists.video.FindEntry(nullptr), nullptr);

    // A second default entry is refused in either list and logged, and the entry already there
    // stays the single one.
    EXPECT_FALSE(lists.streams.CreateDefaultEntry());
    EXPECT_FALSE(lists.video.CreateDefaultEntry());
    EXPECT_TRUE(log.Has("-quorlin-3: Config default already exists\n"));
    EXPECT_EQ(lists.streams.GetCount(), 1);
}

TEST(StreamTest, UnresolvableMediaMakeTheStreamInvalid) {
    struct Case {
        bool video, audio, text;
        bool withLists;
        const char* line;
    };
    const Case cases[] = {
        {true, false, false, false, "No video profiles to read\n"},
        {false, true, false, false, "No audio profiles to read\n"},
        {false, false, true, true, "No text profiles to read\n"},
    };
    // Each case enables one medium whose list is missing, so the log line can come from that
    // medium alone. Video and audio get null lists; a text list isn't passed in any case.
    for (const Case& c : cases) {
        CVideoProfileList video;
        CAudioProfileList audio;
        video.CreateDefaultEntry();
        audio.CreateDefaultEntry();
        CMediaStreamList streams(c.withLists ? &video : nullptr, c.withLists ? &audio : nullptr);
        auto entry = streams.CreateEntry("some/where", nullptr);
        entry->SetBoolValue(StreamVar::videoEnabled, c.video);
        entry->SetBoolValue(StreamVar::audioEnabled, c.audio);
        entry->SetBoolValue(StreamVar::textEnabled, c.text);
        LogCapture log;
        EXPECT_FALSE(entry->ReadConfig(false)) << c.line;
        EXPECT_FALSE(entry->IsValid());
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
    }

    // An unknown profile name falls back to "default"; with no "default" the stream is invalid.
    CVideoProfileList video;
    CAudioProfileList audio;
    // The audio list stays empty on purpose. "wide" falls back to the video default and resolves,
    // while audio has no default to fall back on, so the read fails with the video profile already
    // set.
    video.CreateDefaultEntry();
    CMediaStreamList streams(&video, &audio);
    auto stream = streams.CreateEntry("dir/name.x", nullptr);
    stream->SetStringValue(StreamVar::videoProfile, "wide");
    LogCapture log;
    EXPECT_FALSE(stream->ReadConfig(false));
    auto* media = static_cast<CMediaStream*>(stream.get());
    EXPECT_EQ(media->GetVideoProfile(), video.FindProfile("default"));
    EXPECT_TRUE(log.Has("Audio profile \"default\" could not be found in stream (null)\n")) << log.Text();

    // The base name of the path names the files.
    auto named = streams.CreateEntry("dir/name.x", nullptr);
    // Audio is switched off because its list is still empty and would make this stream invalid as
    // well.
    named->SetBoolValue(StreamVar::audioEnabled, false);
    // ReadConfig(true) insists on a name. The name becomes the caption, whereas the files take the
    // last part of the path, extension included: "dir/name.x" gives "name.x.sdp".
    named->SetStringValue(StreamVar::name, "news");
    EXPECT_TRUE(named->ReadConfig(true));
    EXPECT_STREQ(named->GetStringValue(StreamVar::sdpFile), "name.x.sdp");
    EXPECT_STREQ(named->GetStringValue(StreamVar::recordFile), "name.x.mp4");
    EXPECT_STREQ(named->GetStringValue(StreamVar::caption), "news");
}

TEST(StreamTest, ReadConfigRunsOnceAndWantsAName) {
    CAudioProfileList list;
    auto entry = list.CreateEntry("p", nullptr);
    LogCapture log;
    EXPECT_FALSE(entry->ReadConfig(true));
    EXPECT_TRUE(log.Has("Config name for config type audio in p is blank\n"));
    entry->SetStringValue(AudioVar::name, "x");
    // The failed first read already marked the entry as loaded, so this call returns false without
    // looking at the new name. False therefore doesn't mean that the entry is unloaded; IsLoaded
    // tells that.
    EXPECT_FALSE(entry->ReadConfig(true));  // loaded once: nothing more
    EXPECT_TRUE(entry->IsLoaded());
}

TEST(ConfigListTest, MakeFileNameAvoidsExistingFilesAndLongPaths) {
    TempDir dir;
    // An existing file makes MakeFileName add one lower-case letter to the name. Which letter is
    // left open, so the checks below look at length and character class.
    WriteFile(dir.File("default"), "");
    CVideoProfileList list(dir.Path().c_str());
    LogCapture log;
    const auto path = list.MakeFileName();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->size(), dir.File("default").size() + 1);
    EXPECT_EQ(path->substr(0, path->size() - 1), dir.File("default"));
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(path->back())));
    EXPECT_TRUE(log.Has("file " + dir.File("default") + " exists\n"));

    // Without a folder the name is relative, so this expects no file called "default" in the
    // working directory.
    CVideoProfileList bare;
    EXPECT_EQ(bare.MakeFileName().value_or("?"), "default");

    // The longest path allowed is 259 characters: 251 + 8 passes and 252 + 8 doesn't. Neither
    // folder exists, so length alone decides. When no name can be made, no default entry is added
    // either.
    const std::string longFolder(252, 'f');  // 252 + "/default" = 260 characters
    CVideoProfileList tooLong(longFolder.c_str());
    EXPECT_FALSE(tooLong.MakeFileName());
    EXPECT_FALSE(tooLong.CreateDefaultEntry());
    EXPECT_EQ(tooLong.GetFirst(), nullptr);
    const std::string fits(251, 'f');
    CVideoProfileList justFits(fits.c_str());
    EXPECT_EQ(justFits.MakeFileName().value_or("").size(), 259u);
}

TEST(StreamTest, SrtpKeysAreRandomPerCallOrFixed) {
    // Two sets of lists give two streams with the same path and settings, so keys that differ
    // between them can't have been derived from those.
    DefaultLists one;
    DefaultLists two;
    CMediaStream* a = one.streams.FindStream("default");
    CMediaStream* b = two.streams.FindStream("default");
    for (CMediaStream* s : {a, b}) {
        s->SetBoolValue(StreamVar::videoUseSRTP, true);
        s->SetBoolValue(StreamVar::audioUseSRTP, true);
        PrepareSrtpKeys(*s);
        // 32 hex digits are a 16-byte key and 28 a 14-byte salt, the sizes SRTP uses with AES-128.
        // Text has SRTP switched off here and gets no key.
        EXPECT_TRUE(IsLowerHex(s->GetVideoSrtpKey(), 32));
        EXPECT_TRUE(IsLowerHex(s->GetVideoSrtpSalt(), 28));
        EXPECT_TRUE(IsLowerHex(s->GetAudioSrtpKey(), 32));
        EXPECT_TRUE(IsLowerHex(s->GetAudioSrtpSalt(), 28));
        EXPECT_EQ(s->GetTextSrtpKey(), nullptr);
    }
    EXPECT_STRNE(a->GetVideoSrtpKey(), b->GetVideoSrtpKey());
    EXPECT_STRNE(a->GetVideoSrtpKey(), a->GetAudioSrtpKey());
    EXPECT_STRNE(a->GetVideoSrtpSalt(), b->GetVideoSrtpSalt());
    // Copied into a string, so the comparison below is one of text and would notice a key
    // rewritten in place.
    const std::string kept = a->GetVideoSrtpKey();
    PrepareSrtpKeys(*a);
    EXPECT_EQ(a->GetVideoSrtpKey(), kept);  // present texts stay

    a->SetBoolValue(StreamVar::textUseSRTP, true);
    // With fixed keys the text comes from the settings and nothing is generated: the key is the
    // one set below, and the salt, which was not set, stays null instead of being filled at
    // random.
    a->SetBoolValue(StreamVar::textSRTPFixedKeys, true);
    a->SetStringValue(StreamVar::textSRTPKey, "00112233445566778899aabbccddeeff");
    PrepareSrtpKeys(*a);
    EXPECT_STREQ(a->GetTextSrtpKey(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(a->GetTextSrtpSalt(), nullptr);
}
