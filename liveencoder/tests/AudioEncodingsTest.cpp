/*
 * Checks what a profile's encoder, encoding, rate and channels become for a receiver: the SDP
 * text, and the codec data in an AudioMediaInfo. The first test goes from profile to SdpMedia to
 * encoded text and compares it character for character; the second compares the fields of the info
 * struct. RTP options are set on the profile before either call, as they choose between forms of
 * the same encoding.
 */
#include "liveencoder/audio/AudioEncodings.h"
#include "liveencoder/tests/AudioEncoderTestSupport.h"

#include <gtest/gtest.h>

// The payload lines of each encoding, as the session description writes them.
TEST(AudioEncodings, SdpMediaLines) {
    struct Case {
        const char *encoder, *encoding;
        int rate, channels;
        bool latm, pt14;
        const char* text;
        bool openRange;
    };
    // The AAC rows show both packings, chosen by latm. The config 1188 reads 00010 0011 0001 000
    // in bits: object type 2, rate index 3 for 48000 Hz, one channel. MP3 has a 90000 Hz clock
    // with the static payload type 14 but the sample rate with 97. G.711 at 8000 Hz mono has the
    // static types 8 and 0 and needs no rtpmap.
    const Case cases[] = {
        {"faac", "AAC", 44100, 2, true, false,
         "m=audio 5004 RTP/AVP 97\na=rtpmap:97 MP4A-LATM/44100\n"
         "a=fmtp:97 profile-level-id=15;object=2;cpresent=0; config=400024203fc0 \n",
         true},
        {"faac", "aac", 48000, 1, false, false,
         "m=audio 5004 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/48000\na=fmtp:97 streamtype=5; profile-level-id=15; "
         "mode=AAC-hbr; config=1188; SizeLength=13; IndexLength=3; IndexDeltaLength=3; Profile=1;\n"
         "a=mpeg4-esid:10\n",
         true},
        {"ffmpeg", "AMR", 8000, 1, false, false,
         "m=audio 5004 RTP/AVP 97\na=rtpmap:97 AMR/8000/1\na=fmtp:97 octet-align=1\n", true},
        {"ffmpeg", "AMR", 16000, 1, false, false,
         "m=audio 5004 RTP/AVP 97\na=rtpmap:97 AMR-WB/16000/1\na=fmtp:97 octet-align=1\n", true},
        {"ffmpeg", "MP3", 44100, 2, false, true, "m=audio 5004 RTP/AVP 14\na=rtpmap:14 MPA/90000\n", false},
        {"ffmpeg", "MP3", 44100, 2, false, false, "m=audio 5004 RTP/AVP 97\na=rtpmap:97 MPA/44100\na=mpeg4-esid:10\n",
         false},
        {"ffmpeg", "ALAW", 8000, 1, false, false, "m=audio 5004 RTP/AVP 8\n", false},
        {"g711", "ULAW", 8000, 1, false, false, "m=audio 5004 RTP/AVP 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + "/" + c.encoding);
        auto profile = NewAudioProfile(c.rate, c.channels, c.encoder, c.encoding);
        profile->SetBoolValue(AudioVar::rtpRFC3016, c.latm);
        profile->SetBoolValue(AudioVar::rtpUseMp3RtpPayload14, c.pt14);
        SdpMedia media;
        // Starts as the opposite of the expected value, so a call that leaves it unset fails the
        // check.
        bool openRange = !c.openRange;
        ASSERT_TRUE(CreateAudioSdpMedia(*profile, media, openRange));
        EXPECT_EQ(c.openRange, openRange);
        media.port = 5004;
        SdpOutput out;
        ASSERT_EQ(0, SdpEncodeMedia(out, media));
        EXPECT_EQ(c.text, out.text);
    }
    // An unknown encoder name must be refused by both functions, even with a known encoding: one
    // returns false, the other frame type 0.
    auto unknown = NewAudioProfile(44100, 2, "lame", "MP3");
    SdpMedia media;
    bool openRange = false;
    EXPECT_FALSE(CreateAudioSdpMedia(*unknown, media, openRange));
    AudioMediaInfo info;
    EXPECT_EQ(0, GetAudioMediaInfo(*unknown, info));
}

TEST(AudioEncodings, MediaInfo) {
    struct Case {
        const char *encoder, *encoding;
        int rate;
        bool latm;
        uint16_t type;
        uint8_t objectType;
        bool iod, isma;
        uint8_t profileLevel;
        std::vector<uint8_t> config;
    };
    // For AAC, latm swaps the config between a 6-byte StreamMuxConfig and the bare 2-byte
    // AudioSpecificConfig, and only the latter row has isma set. The encodings other than AAC have
    // an empty config.
    const Case cases[] = {
        {"faac", "AAC", 44100, true, FRAME_TYPE_AAC, 0x40, true, false, 15, {0x40, 0x00, 0x24, 0x20, 0x3F, 0xC0}},
        {"faac", "AAC", 44100, false, FRAME_TYPE_AAC, 0x40, true, true, 15, {0x12, 0x10}},
        {"ffmpeg", "AMR", 8000, false, FRAME_TYPE_AMR_NB, 0, false, false, 0, {}},
        {"ffmpeg", "AMR", 16000, false, FRAME_TYPE_AMR_WB, 0, false, false, 0, {}},
        {"ffmpeg", "MP3", 44100, false, FRAME_TYPE_MP3, 0x6B, true, false, 254, {}},
        {"ffmpeg", "ALAW", 8000, false, FRAME_TYPE_ALAW, 0xE3, false, false, 0, {}},
        {"g711", "ULAW", 8000, false, FRAME_TYPE_ULAW, 0xE4, false, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + "/" + c.encoding);
        auto profile = NewAudioProfile(c.rate, 2, c.encoder, c.encoding);
        profile->SetBoolValue(AudioVar::rtpRFC3016, c.latm);
        AudioMediaInfo info;
        EXPECT_EQ(c.type, GetAudioMediaInfo(*profile, info));
        EXPECT_EQ(c.objectType, info.objectType);
        EXPECT_EQ(c.iod, info.iod);
        EXPECT_EQ(c.isma, info.isma);
        EXPECT_EQ(c.profileLevel, info.profileLevel);
        EXPECT_EQ(c.config, info.config);
    }
}
