// The session description of a stream, compared as whole texts.
#include "liveencoder/flow/BuildStreamSdpText.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CAudioProfileList.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/CVideoProfileList.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/GenerateEsConfig.h"
#include "testsupport/Base64Decode.h"
#include "testsupport/FakeClock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the bytes as a string so that binary content can be searched with find(), including any
// null bytes.
std::string FromBase64(const std::string& s) {
    const std::vector<uint8_t> bytes = DecodeBase64(s);
    return std::string(bytes.begin(), bytes.end());
}

// One stream with its own configuration, profiles and clock, built anew for each description so
// that settings can't leak between cases. The stream list holds pointers to the two profile lists
// and must therefore be declared after them, which also destroys it first. The pointer s is
// borrowed from the stream list.
struct Stream {
    FakeClock clock;
    std::unique_ptr<CMainConfig> main = CreateMainConfig();
    CVideoProfileList video;
    CAudioProfileList audio;
    CMediaStreamList streams{&video, &audio};
    CMediaStream* s = nullptr;
    Stream() {
        RegisterVideoProfileEncoderSteps();
        // The wall clock is fixed because the origin line is built from it; with real time the
        // expected text would change on each run.
        clock.SetWall(1700000000123456);
        // The profile lists get their entries before the stream list, which is built on them.
        // Video() and Audio() later use the stream's profiles without a null check.
        video.CreateDefaultEntry();
        audio.CreateDefaultEntry();
        streams.CreateDefaultEntry();
        s = streams.GetFirstStream();
        s->SetStringValue(StreamVar::caption, "live");
        s->SetStringValue(StreamVar::externalSourceAddress, "127.0.0.9");
    }
    // The bit rate is in kilobits per second here, but in bits per second in Audio(). Update()
    // comes last, after all the values it works from are set.
    void Video(const char* encoder, const char* encoding, int w, int h, int kbps) {
        CVideoProfile* v = s->GetVideoProfile();
        v->SetStringValue(VideoVar::videoEncoder, encoder);
        v->SetStringValue(VideoVar::videoEncoding, encoding);
        v->SetIntegerValue(VideoVar::videoWidth, w);
        v->SetIntegerValue(VideoVar::videoHeight, h);
        v->SetFloatValue(VideoVar::videoFrameRate, 25);
        v->SetIntegerValue(VideoVar::videoBitRate, kbps);
        v->Update();
    }
    void Audio(const char* encoder, const char* encoding, int channels, int rate, int bps) {
        CAudioProfile* a = s->GetAudioProfile();
        a->SetStringValue(AudioVar::audioEncoder, encoder);
        a->SetStringValue(AudioVar::audioEncoding, encoding);
        a->SetIntegerValue(AudioVar::audioChannels, channels);
        a->SetIntegerValue(AudioVar::audioSampleRate, rate);
        a->SetIntegerValue(AudioVar::audioBitRateBps, bps);
        // RFC 3016 packing is what makes AAC go out as LATM, which the descriptor test relies on.
        a->SetBoolValue(AudioVar::rtpRFC3016, true);
        a->Update();
    }
    void Dest(const char* va, int vp, const char* aa, int apt) {
        s->SetStringValue(StreamVar::videoDestAddress, va);
        s->SetIntegerValue(StreamVar::videoDestPort, vp);
        s->SetStringValue(StreamVar::audioDestAddress, aa);
        s->SetIntegerValue(StreamVar::audioDestPort, apt);
    }
    // The count starts at -1, so the check for 1 also proves that it was written. These are
    // non-fatal checks, and the text is returned even when one fails.
    std::string Text() {
        std::string text;
        int count = -1;
        EXPECT_EQ(BuildStreamSdpText(text, count, *main, *s), 0);
        EXPECT_EQ(count, 1);
        return text;
    }
};

TEST(StreamSdp, H263AndAmrLineByLine) {
    Stream st;
    st.s->SetBoolValue(StreamVar::videoEnabled, true);
    st.s->SetBoolValue(StreamVar::audioEnabled, true);
    st.Video("ffmpeg", "H263", 176, 144, 64);
    st.Audio("ffmpeg", "AMR", 1, 8000, 12200);
    st.Dest("127.0.0.1", 20000, "127.0.0.1", 20002);
    const std::string text = st.Text();
    // The clock stands at 1700000000123456 microseconds and the id and version drop the part below
    // a millisecond, giving 1700000000123000.
    EXPECT_NE(text.find("v=0\no=- 1700000000123000 1700000000123000 IN IP4 127.0.0.9\ns=live\n"), std::string::npos)
        << text;
    // The leading newline ties each match to the start of a line. The clip rectangle puts height
    // before width, 144 then 176, and the audio rate of 12200 bits per second rounds up to AS:13.
    // Track 1 is audio and track 2 video, although video is listed first.
    for (const char* line :
         {"\nc=IN IP4 127.0.0.1\nb=RR:0\nt=0 0\na=control:*\na=range:npt=0-\n", "\nm=video 20000 RTP/AVP ",
          "\nb=AS:64\n", "\na=control:trackID=2\n", "\na=cliprect:0,0,144,176\n",
          "\nm=audio 20002 RTP/AVP 97\nb=AS:13\n", "\na=fmtp:97 octet-align=1\n", "\na=control:trackID=1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_LT(text.find("m=video"), text.find("m=audio"));
    EXPECT_EQ(text.find("a=mpeg4-iod"), std::string::npos);
}

TEST(StreamSdp, ConnectionsFollowTheAddresses) {
    struct Case {
        const char* va;
        const char* aa;
        int ttl;
        const char* has;
        // Text that would show the line in the wrong place or form: a repeated c= under audio, a
        // TTL on a unicast address, or a=incl among the session lines.
        const char* hasNot;
    } cases[] = {
        {"224.1.2.3", "224.1.2.3", 15, "\nc=IN IP4 224.1.2.3/15\nb=RR:0", "\nm=audio 20002 RTP/AVP 97\nc="},
        {"10.0.0.54", "10.0.0.53", 15, "\nc=IN IP4 10.0.0.53\n", "\nc=IN IP4 10.0.0.54/"},
        {"232.1.1.1", "10.0.0.53", 7, "\na=incl:IN IP4 232.1.1.1 127.0.0.9\n", "b=RR:0\nt=0 0\na=control:*\na=incl"},
    };
    for (const auto& c : cases) {
        Stream st;
        st.main->SetIntegerValue(MainVar::rtpMulticastTtl, c.ttl);
        st.s->SetBoolValue(StreamVar::videoEnabled, true);
        st.s->SetBoolValue(StreamVar::audioEnabled, true);
        st.Video("ffmpeg", "H263", 176, 144, 64);
        st.Audio("ffmpeg", "AMR", 1, 8000, 12200);
        st.Dest(c.va, 20000, c.aa, 20002);
        const std::string text = st.Text();
        EXPECT_NE(text.find(c.has), std::string::npos) << c.va << "\n" << text;
        EXPECT_EQ(text.find(c.hasNot), std::string::npos) << c.va << "\n" << text;
    }
}

TEST(StreamSdp, BandwidthRoundsUpAndRrFollowsTheSetting) {
    // Two things vary together: 64000 must give exactly 64 with b=RR:0 present, while 64001, one
    // bit more, must give 65 with the setting that removes b=RR:0.
    for (int bps : {64000, 64001}) {
        Stream st;
        st.s->SetBoolValue(StreamVar::videoEnabled, false);
        st.s->SetBoolValue(StreamVar::audioEnabled, true);
        st.main->SetBoolValue(MainVar::rtpNoBRR0, bps == 64001);
        st.Audio("faac", "AAC", 2, 44100, bps);
        st.Dest("127.0.0.1", 20000, "127.0.0.1", 20002);
        const std::string text = st.Text();
        EXPECT_NE(text.find(bps == 64000 ? "\nb=AS:64\n" : "\nb=AS:65\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("b=RR:0") != std::string::npos, bps == 64000) << text;
        EXPECT_EQ(text.find("m=video"), std::string::npos);
    }
}

// Video alone loses the session-wide a=control:* and a=range lines that the H.263 and AMR
// description has. The parameter sets must still be there, although this test never feeds a frame
// to an encoder.
TEST(StreamSdp, H264WithoutAudioHasNoControlOrRange) {
    Stream st;
    st.s->SetBoolValue(StreamVar::videoEnabled, true);
    st.s->SetBoolValue(StreamVar::audioEnabled, false);
    st.Video("x264", "H264", 176, 144, 200);
    st.Dest("127.0.0.1", 20000, "127.0.0.1", 20002);
    const std::string text = st.Text();
    EXPECT_EQ(text.find("a=control:*"), std::string::npos) << text;
    EXPECT_EQ(text.find("a=range"), std::string::npos) << text;
    EXPECT_EQ(text.find("m=audio"), std::string::npos) << text;
    EXPECT_NE(text.find("sprop-parameter-sets="), std::string::npos) << text;
}

// AAC goes as LATM, which is not ISMA media: the descriptor is there, the compliance line not.
TEST(StreamSdp, Mpeg4AndAacCarryTheDescriptor) {
    Stream st;
    st.s->SetBoolValue(StreamVar::videoEnabled, true);
    st.s->SetBoolValue(StreamVar::audioEnabled, true);
    st.Video("ffmpeg", "MPEG4", 176, 144, 200);
    st.Audio("faac", "AAC", 2, 44100, 64000);
    st.Dest("127.0.0.1", 20000, "127.0.0.1", 20002);
    const std::string text = st.Text();
    EXPECT_NE(text.find("\na=mpeg4-iod: \"data:application/mpeg4-iod;base64,"), std::string::npos) << text;
    EXPECT_EQ(text.find("a=isma-compliance"), std::string::npos) << text;
    // The audio descriptor holds the AudioSpecificConfig of LC, 44.1 kHz, stereo (12 10).
    const size_t b64 = text.find("base64,") + 7;
    // The base64 text runs up to the closing quote of the attribute, which must not reach the
    // decoder.
    const std::string tail = text.substr(b64, text.find('"', b64) - b64);
    // The bits of 12 10 split into 00010, 0100, 0010 and three zeros: object type 2, rate index 4
    // and 2 channels. The neighbouring bytes are matched too, so the same pair elsewhere in the
    // descriptor would not be enough.
    EXPECT_NE(FromBase64(tail).find(std::string("\x05\x02\x12\x10\x06\x01\x02", 7)), std::string::npos) << tail;
    EXPECT_FALSE(st.s->GetVideoProfile()->GetEsConfig().empty());
}

}  // namespace
