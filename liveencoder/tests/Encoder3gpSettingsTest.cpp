// Reading and checking the 3GP node's "init" arguments.
#include "liveencoder/node/Encoder3gpSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The words fill the record in a fixed order: both switches, both addresses, both ports, width,
// height, frame rate, channels, sample rate, both bit rates, both codecs. The result is the number
// of fields read, and the sixteenth, the external address, may be left out.
TEST(Encoder3gpSettings, FifteenAndSixteenFieldsFillTheRecord) {
    Encoder3gpSettings s;
    ASSERT_EQ(ScanEncoder3gpSettings("1 1 127.0.0.1 127.0.0.2 20000 20002 176 144 15 1 8000 64 12200 2 0", s), 15);
    EXPECT_EQ(s.videoOn, 1);
    EXPECT_EQ(s.audioOn, 1);
    EXPECT_STREQ(s.videoAddress, "127.0.0.1");
    EXPECT_STREQ(s.audioAddress, "127.0.0.2");
    EXPECT_EQ(s.videoPort, 20000);
    EXPECT_EQ(s.audioPort, 20002);
    EXPECT_EQ(s.width, 176);
    EXPECT_EQ(s.height, 144);
    EXPECT_DOUBLE_EQ(s.frameRate, 15);
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.sampleRate, 8000);
    EXPECT_EQ(s.videoBitRate, 64);
    EXPECT_EQ(s.audioBitRate, 12200);
    EXPECT_EQ(s.videoCodec, VIDEO_CODEC_H263);
    EXPECT_EQ(s.audioCodec, 0);
    EXPECT_STREQ(s.externalAddress, "");
    std::string why;
    EXPECT_TRUE(CheckEncoder3gpSettings(s, why)) << why;

    // The same record is filled again, so values of the first scan must be overwritten. Audio is
    // off in this line, and the frame rate has a fraction.
    ASSERT_EQ(
        ScanEncoder3gpSettings("7 0 127.0.0.1 localhost 20000 20002 352 288 25.5 2 44100 300 64000 4 2 10.1.2.3", s),
        16);
    EXPECT_EQ(s.videoOn, 1);  // any nonzero is on
    EXPECT_EQ(s.audioOn, 0);
    EXPECT_STREQ(s.externalAddress, "10.1.2.3");
    EXPECT_TRUE(CheckEncoder3gpSettings(s, why)) << why;
}

// The result counts the fields before the first word that does not fit. A number must be good as a
// whole: "2000O" ends in a letter, so four fields remain, and 99999999999 overflows an int, so ten
// remain. An address of 255 characters is accepted but one of 256 gives -1, in the optional
// sixteenth field as well, where the fifteen good fields before it do not count.
TEST(Encoder3gpSettings, ReadingStopsAtTheFirstBadWord) {
    const std::string a256(256, 'a'), a255(255, 'a');
    struct Case {
        std::string args;
        int fields;
    } cases[] = {
        {"", 0},
        {"1 1 127.0.0.1 127.0.0.1 20000 20002", 6},
        {"1 1 127.0.0.1 127.0.0.1 20000", 5},
        {"x 1 127.0.0.1 127.0.0.1 20000 20002", 0},
        {"1 1 127.0.0.1 127.0.0.1 2000O 20002", 4},
        {"1 1 127.0.0.1 127.0.0.1 20000 20002 176 144 fast 1 8000", 8},
        {"1 1 127.0.0.1 127.0.0.1 20000 20002 176 144 15 1 99999999999", 10},
        {"1 1 " + a256 + " 127.0.0.1 20000 20002", -1},
        {"1 1 " + a255 + " 127.0.0.1 20000 20002", 6},
        {"1 1 127.0.0.1 127.0.0.1 1 2 3 4 5 6 7 8 9 10 11 " + a256, -1},
    };
    for (const auto& c : cases) {
        Encoder3gpSettings s;
        EXPECT_EQ(ScanEncoder3gpSettings(c.args.c_str(), s), c.fields) << c.args.substr(0, 60);
    }
}

// Each case starts from a fresh good record and changes it, so a refusal can come only from that
// change. The "as read" case proves that the starting record itself passes.
TEST(Encoder3gpSettings, CheckRefusesWhatCannotStart) {
    auto good = [] {
        Encoder3gpSettings s;
        ScanEncoder3gpSettings("1 1 127.0.0.1 127.0.0.1 20000 20002 176 144 25 1 8000 64 12200 2 0", s);
        return s;
    };
    struct Case {
        const char* what;
        void (*change)(Encoder3gpSettings&);
        bool ok;
    } cases[] = {
        {"as read", [](Encoder3gpSettings&) {}, true},
        {"no channels", [](Encoder3gpSettings& s) { s.channels = 0; }, false},
        {"no rate", [](Encoder3gpSettings& s) { s.sampleRate = -8000; }, false},
        {"odd width", [](Encoder3gpSettings& s) { s.width = 175; }, false},
        {"odd width, video off",
         [](Encoder3gpSettings& s) {
             // An odd width is refused only while video is on; with the switch at 0 the same 175
             // passes.
             s.width = 175;
             s.videoOn = 0;
         },
         true},
        {"zero height", [](Encoder3gpSettings& s) { s.height = 0; }, false},
        {"NaN rate", [](Encoder3gpSettings& s) { s.frameRate = std::nan(""); }, false},
        {"infinite rate", [](Encoder3gpSettings& s) { s.frameRate = 1.0 / 0.0; }, false},
        {"zero rate", [](Encoder3gpSettings& s) { s.frameRate = 0; }, false},
        {"negative kbit/s", [](Encoder3gpSettings& s) { s.videoBitRate = -1; }, false},
        {"negative bit/s", [](Encoder3gpSettings& s) { s.audioBitRate = -1; }, false},
        {"IPv6", [](Encoder3gpSettings& s) { std::strcpy(s.videoAddress, "::1"); }, false},
        {"bad dotted", [](Encoder3gpSettings& s) { std::strcpy(s.audioAddress, "127.0.0.300"); }, false},
        {"empty", [](Encoder3gpSettings& s) { s.audioAddress[0] = '\0'; }, false},
        {"empty, audio off",
         [](Encoder3gpSettings& s) {
             // The audio address follows the same rule: it may be empty once audio is off.
             s.audioAddress[0] = '\0';
             s.audioOn = 0;
         },
         true},
        {"unended text", [](Encoder3gpSettings& s) { std::memset(s.externalAddress, 'x', 256); }, false},
    };
    for (const auto& c : cases) {
        Encoder3gpSettings s = good();
        c.change(s);
        std::string why;
        EXPECT_EQ(CheckEncoder3gpSettings(s, why), c.ok) << c.what;
        // The reason text is part of the contract: empty on success, filled on every refusal in
        // this table.
        EXPECT_EQ(why.empty(), c.ok) << c.what;
    }
}

}  // namespace
