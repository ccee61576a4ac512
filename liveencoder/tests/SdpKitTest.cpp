/*
 * Checks the text that the SDP encoder makes from SdpSession structures filled in by hand. Except
 * for the duration check, every test starts from Minimal(), sets the fields it is about and looks
 * at the resulting lines, as a whole or by searching for a run of them. Encode() wraps the
 * single-session case. The error and buffer tests also call the encoder directly, to see the
 * session count, the partial text and the buffer capacity. No state passes from one test to the
 * next.
 */
#include "liveencoder/lib/sdp/SdpKit.h"
#include "liveencoder/tests/LiveTestText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Without the origin address type or the session name encoding fails, as the error test shows, so
// both are set here. The id needs more than 32 bits and the version is negative, which makes the
// exact comparisons cover wide and signed numbers too.
SdpSession Minimal() {
    SdpSession s;
    s.sessionId = 1234567890123LL;
    s.sessionVersion = -2;
    s.originAddressType = "IP4";
    s.originAddress = "10.0.0.1";
    s.sessionName = "live";
    return s;
}

// With a null rc the result code is dropped, and a failure then shows only as text that stops
// early.
std::string Encode(const SdpSession& s, int* rc = nullptr) {
    std::string text;
    int count = 0;
    int r = SdpEncodeToText({s}, text, count);
    if (rc) *rc = r;
    return text;
}

}  // namespace

TEST(SdpKit, MinimalSessionAndEmailDefault) {
    SdpSession s = Minimal();
    s.information = "about";
    s.uri = "http://example.invalid/";
    // The whole text is compared, so this also proves that unset fields, such as times and
    // connection, leave no line behind. An empty email list is the exception and gives e=NONE.
    EXPECT_EQ(Encode(s),
              "v=0\no=- 1234567890123 -2 IN IP4 10.0.0.1\ns=live\ni=about\nu=http://example.invalid/\n"
              "e=NONE\n");
    s.emails = {"a@b"};
    s.phones = {"+1 555"};
    EXPECT_EQ(Encode(s).find("e=NONE"), std::string::npos);
    EXPECT_NE(Encode(s).find("e=a@b\np=+1 555\n"), std::string::npos);
}

TEST(SdpKit, PieceCases) {
    struct Case {
        const char* name;
        void (*fill)(SdpSession&);
        const char* expected;  // a run of lines that must appear
    };
    // In the SMPTE row the positions are frame counts: 25 * 3661 + 5 frames at 25 per second are
    // 3661 seconds and 5 frames, written 01:01:01:05. The end, 25 * 3700, has no frames left over,
    // so its frame field is omitted: 01:01:40.
    const Case cases[] = {
        {"connection without suffixes",
         [](SdpSession& s) {
             // The address count of 4 is not written when the TTL is 0, because a lone number
             // after the slash would read as a TTL.
             s.connection = {"IP4", "224.2.1.1", 0, 4, true};
         },
         "c=IN IP4 224.2.1.1\n"},
        {"connection ttl and count",
         [](SdpSession& s) {
             s.connection = {"IP4", "224.2.1.1", 15, 4, true};
         },
         "c=IN IP4 224.2.1.1/15/4\n"},
        {"repeat durations",
         [](SdpSession& s) {
             // Times go in as Unix seconds and come out as NTP seconds, which start in 1900:
             // 3000000000 + 2208988800 = 5208988800. The zero end time stays 0 and is not shifted,
             // since 0 means unbounded in SDP.
             s.times = {SdpTime{3000000000ULL, 0, {SdpRepeat{7 * 86400, 3600, {0, 90}}}}};
         },
         "t=5208988800 0\nr=7d 1h 0 90\n"},
        {"plain seconds",
         [](SdpSession& s) {
             // 1800 divides evenly into minutes and becomes 30m, while 90 does not and stays in
             // plain seconds. With no offsets the line ends after the duration.
             s.times = {SdpTime{0, 0, {SdpRepeat{90, 1800, {}}}}};
         },
         "t=0 0\nr=90 30m\n"},
        {"time zones two per line",
         [](SdpSession& s) {
             // Adjustment times get the same NTP shift as start times, so 100 becomes 2208988900.
             // The third entry opens a second z= line.
             s.timeZones = {{100, -3600}, {200, 0}, {300, 7200}};
         },
         "z=2208988900 -1h 2208989000 0\nz=2208989100 2h\n"},
        {"bandwidths",
         [](SdpSession& s) {
             s.bandwidths = {{SDP_BANDWIDTH_CT, 64, ""}, {SDP_BANDWIDTH_TEXT, 9, "X-YZ"}};
         },
         "b=CT:64\nb=X-YZ:9\n"},
        {"key",
         [](SdpSession& s) {
             s.key = {SDP_KEY_CLEAR, "secret"};
         },
         "k=clear:secret\n"},
        {"categories and type",
         [](SdpSession& s) {
             s.categories = {1, 20, 300};
             s.conferenceType = SDP_CONF_H332;
         },
         "a=cat:1.20.300\na=type:H332\n"},
        {"npt range", [](SdpSession& s) { s.range = {true, false, 0, 12.5, 0, true}; }, "a=range:npt=0-12.5\n"},
        {"open npt range", [](SdpSession& s) { s.range = {true, false, 3, 0, 0, false}; }, "a=range:npt=3-\n"},
        {"smpte range", [](SdpSession& s) { s.range = {true, true, 25 * 3661 + 5, 25 * 3700, 25, true}; },
         "a=range:smpte-25=01:01:01:05-01:01:40\n"},
        {"directions and unparsed lines",
         [](SdpSession& s) {
             s.sendOnly = true;
             SdpAddLine(s.unparsedAttributes, "a=x-custom:1");
         },
         "a=sendonly\na=x-custom:1\n"},
    };
    for (const Case& k : cases) {
        SdpSession s = Minimal();
        k.fill(s);
        int rc = -1;
        std::string text = Encode(s, &rc);
        EXPECT_EQ(rc, 0) << k.name;
        EXPECT_NE(text.find(k.expected), std::string::npos) << k.name << "\n" << text;
    }
}

TEST(SdpKit, MediaLinesInOrder) {
    SdpSession s = Minimal();
    s.connection = {"IP4", "127.0.0.1", 0, 0, true};
    s.times.push_back({});
    SdpMedia m;
    m.mediaName = "audio";
    m.protocol = "RTP/AVP";
    m.port = 5004;
    m.rtcpPort = 5009;
    // A TTL of 15 with a count of 0 gives the suffix /15 alone.
    m.rtcpConnection = {"IP4", "224.1.1.1", 15, 0, true};
    m.information = "sound";
    m.connection = {"IP4", "127.0.0.2", 0, 0, true};
    m.bandwidths = {{SDP_BANDWIDTH_AS, 128, ""}};
    m.key = {SDP_KEY_PROMPT, ""};
    m.ptime = 20;
    m.ptimeUsed = true;
    m.control = "trackID=1";
    SdpFormat f;
    f.format = "97";
    f.encodingName = "mpeg4-generic";
    f.clockRate = 44100;
    f.channels = 2;
    f.fmtp = "streamtype=5";
    m.formats.push_back(f);
    SdpFormat g;
    // This format has no encoding name, so it is listed on the m= line but gets no a=rtpmap or
    // a=fmtp line.
    g.format = "0";
    m.formats.push_back(g);
    m.sendOnly = true;
    s.media.push_back(m);
    std::vector<std::string> lines = Lines(Encode(s));
    // If the m= line is not found, the range is empty and the comparison below fails, showing an
    // empty list.
    std::vector<std::string> media(std::find(lines.begin(), lines.end(), "m=audio 5004 RTP/AVP 97 0"), lines.end());
    EXPECT_EQ(media, (std::vector<std::string>{"m=audio 5004 RTP/AVP 97 0", "i=sound", "c=IN IP4 127.0.0.2", "b=AS:128",
                                               "k=prompt", "a=rtcp:5009 IN IP4 224.1.1.1/15", "a=ptime:20",
                                               "a=control:trackID=1", "a=rtpmap:97 mpeg4-generic/44100/2",
                                               "a=fmtp:97 streamtype=5", "a=sendonly"}));

    // RFC 4566 order: v o s i u e p c b t r z k a, then per medium m i c b k a.
    const std::string order = "vosiuepcbtrzka";
    // Position in the order string of the previous line's letter. Equal positions pass, so a
    // letter may repeat, but a second t= after an r= would fail, since t is at 9 and r at 10.
    size_t last = 0;
    bool inMedia = false;
    for (const std::string& l : lines) {
        ASSERT_GE(l.size(), 2u);
        ASSERT_EQ(l[1], '=') << l;
        if (l[0] == 'm') {
            inMedia = true;
            last = 0;
            continue;
        }
        // The conditional yields a temporary string, and binding it to a const reference keeps it
        // alive for this pass of the loop.
        const std::string& seq = inMedia ? std::string("icbka") : order;
        size_t at = seq.find(l[0]);
        ASSERT_NE(at, std::string::npos) << l;
        EXPECT_GE(at, last) << l;
        last = at;
    }
}

TEST(SdpKit, ErrorsKeepWhatCameBefore) {
    SdpSession good = Minimal();
    SdpSession noOrigin = Minimal();
    noOrigin.originAddressType.reset();
    std::string text;
    int count = -1;
    // Encoding stops at the second session, so the third, valid one is never written. The count
    // and text cover the first alone, without even a v=0 line from the failed one.
    EXPECT_EQ(SdpEncodeToText({good, noOrigin, good}, text, count), SDP_ERR_NO_ORIGIN);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(text, Encode(good));

    SdpSession noName = Minimal();
    noName.sessionName.reset();
    EXPECT_EQ(SdpEncodeToText({noName}, text, count), SDP_ERR_NULL_STRING);
    EXPECT_EQ(count, 0);
    // A missing name is noticed only after its s= prefix is out, and that partial text stays. The
    // first call's text is gone, so each call replaces the string.
    EXPECT_EQ(text, "v=0\no=- 1234567890123 -2 IN IP4 10.0.0.1\ns=");

    SdpSession badMedia = Minimal();
    badMedia.media.emplace_back();
    badMedia.media.back().mediaName = "video";
    EXPECT_EQ(SdpEncodeToText({badMedia}, text, count), SDP_ERR_NULL_STRING);
}

TEST(SdpKit, LongTextsGrowTheBuffer) {
    SdpOutput out;
    SdpSession s = Minimal();
    // One piece larger than several growth steps.
    s.information = std::string(5000, 'x');
    for (int i = 0; i < 40; ++i) s.emails.push_back("user" + std::to_string(i) + "@host.invalid");
    ASSERT_EQ(SdpEncodeSession(out, s), 0);
    EXPECT_GT(out.text.size(), 5000u);
    // The spare byte is room for a terminating null. The text here is 5921 characters long, so the
    // capacity must be at least 5922 and, by the next check, at least 6144.
    EXPECT_GE(out.capacity, out.text.size() + 1);
    EXPECT_EQ((out.capacity - 2048) % 1024, 0u);
    EXPECT_EQ(out.text.back(), '\n');
    // Reading through c_str() stops at the first null, so equality shows that growing left no null
    // inside the text.
    EXPECT_EQ(std::string(out.text.c_str()), out.text);
}

TEST(SdpKit, FormatDuration) {
    EXPECT_EQ(SdpFormatDuration(604800), "7d");
    EXPECT_EQ(SdpFormatDuration(3600), "1h");
    EXPECT_EQ(SdpFormatDuration(120), "2m");
    // 90 seconds is more than a minute but not a whole number of them, so no unit is used.
    EXPECT_EQ(SdpFormatDuration(90), "90");
    // Zero divides evenly by every unit, yet it must come out without a suffix.
    EXPECT_EQ(SdpFormatDuration(0), "0");
}
