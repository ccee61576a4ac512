/*
 * Checks how the texts in StreamInfo are turned into the mediainfo XML and the {TITLE:...} form
 * and back again. Values are escaped when the XML is built and unescaped when it is parsed, so
 * several tests compare the built text and then parse it. The last two tests work on raw 2.0
 * header bytes, where a new text also changes two stored lengths and moves the bytes behind it.
 */
#include "kelstream/MediaInfoText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

TEST(MediaInfoText, EscapedAttributeRoundTrips) {
    StreamInfo info;
    SetInfoText(info.artist, "A&B");
    SetInfoText(info.title, "T");
    std::string xml = BuildMediaInfoXml(info);
    EXPECT_NE(xml.find("<general artist=\"A&amp;B\" >T</general>"), std::string::npos) << xml;
    StreamInfo back = ParseMediaInfoXml(xml);
    EXPECT_STREQ(back.artist, "A&B");
    EXPECT_STREQ(back.title, "T");
}

TEST(MediaInfoText, EmptyTextsGiveTheBareElements) {
    StreamInfo info;
    SetInfoText(info.title, "News");
    // Empty values produce no attribute, but the space before the closing bracket stays. The exact
    // bytes matter because the header stores the length of this text.
    EXPECT_EQ(BuildMediaInfoXml(info),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><mediainfo><general >News</general>"
              "<audio ></audio><video ></video></mediainfo>");
}

TEST(MediaInfoText, AttributesInTheirOrder) {
    StreamInfo info;
    // The fields are set out of order on purpose: the builder has a fixed order, with artist
    // before genre before trackno.
    SetInfoText(info.trackno, "7");
    SetInfoText(info.artist, "a");
    SetInfoText(info.genre, "g");
    SetInfoText(info.videoBitrate, "300");
    SetInfoText(info.videoCodecName, "theora");
    std::string xml = BuildMediaInfoXml(info);
    EXPECT_NE(xml.find("<general artist=\"a\" genre=\"g\" trackno=\"7\" ></general>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<video codecname=\"theora\" bitrate=\"300\" ></video>"), std::string::npos) << xml;
    StreamInfo back = ParseMediaInfoXml(xml);
    EXPECT_STREQ(back.videoCodecName, "theora");
    EXPECT_STREQ(back.videoBitrate, "300");
    EXPECT_STREQ(back.trackno, "7");
    EXPECT_STREQ(back.audioCodecName, "");
}

TEST(MediaInfoText, WrapperTextParsesToLive) {
    // Spaces between elements are accepted, and the missing audio and video elements leave their
    // fields empty.
    const std::string wrapper =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <mediainfo> <general artist=\"\" "
        "album=\"\">live</general></mediainfo>";
    StreamInfo info = ParseMediaInfoXml(wrapper);
    EXPECT_STREQ(info.title, "live");
    EXPECT_STREQ(info.artist, "");
    EXPECT_STREQ(info.album, "");
    EXPECT_STREQ(info.videoCodecName, "");
}

TEST(MediaInfoText, LongValuesAreCutTo63) {
    StreamInfo info;
    // The field holds 63 characters and the terminator, so 7 of the 70 are dropped.
    std::string artist(70, 'x');
    std::string xml = "<mediainfo><general artist=\"" + artist + "\" >t</general></mediainfo>";
    info = ParseMediaInfoXml(xml);
    EXPECT_EQ(std::string(info.artist), std::string(63, 'x'));
}

TEST(MediaInfoText, UnescapeDoesNotRereadItsOutput) {
    // Unescaping takes one pass. Replacing again in the result would turn this into a bare
    // ampersand.
    EXPECT_EQ(XmlUnescape("&amp;amp;"), "&amp;");
    EXPECT_EQ(XmlUnescape("&amp;lt;"), "&lt;");
    EXPECT_EQ(XmlUnescape("&lt;&gt;&apos;&quot;&amp;"), "<>'\"&");
    EXPECT_EQ(XmlUnescape("&bogus; &"), "&bogus; &");
}

TEST(MediaInfoText, EscapeNeverEndsInsideAnEntity) {
    char text[64];
    // 61 letters plus "&b" fill the 63 usable characters. The escaped form needs 61 + 5 = 66, so
    // the output ends before the entity and the "b" is dropped too.
    std::string in(61, 'a');
    in += "&b";
    std::snprintf(text, sizeof(text), "%s", in.c_str());
    XmlEscape(text, sizeof(text));
    // "&amp;" no longer fits whole after 61 characters: it is left out, not cut.
    EXPECT_EQ(std::string(text), std::string(61, 'a'));
    char small[64] = "<x>";
    XmlEscape(small, sizeof(small));
    EXPECT_STREQ(small, "&lt;x&gt;");
}

TEST(MediaInfoText, TitleText) {
    StreamInfo info;
    SetInfoText(info.title, "News");
    EXPECT_EQ(BuildTitleText(info), "{TITLE:News}");
    EXPECT_STREQ(ParseTitleText("{TITLE:News}").title, "News");
    // A missing closing brace is tolerated, while another key gives no title.
    EXPECT_STREQ(ParseTitleText("{TITLE:Open").title, "Open");
    EXPECT_STREQ(ParseTitleText("{NAME:News}").title, "");
}

TEST(MediaInfoText, ReplaceHeaderTextMovesTheFollowingBytes) {
    // A 2.0 header record with a 3-byte text, followed by 5 bytes of a record.
    std::vector<uint8_t> buf(72, 0);
    // The record length is 64 fixed bytes plus 3 of text. The text length is stored again at byte
    // 62, so both must change together.
    buf[0] = 67;
    std::memcpy(buf.data() + 12, "RORIREREDUV_V2.0", 16);
    buf[62] = 3;
    const uint8_t tail[8] = {'a', 'b', 'c', 1, 2, 3, 4, 5};
    std::memcpy(buf.data() + 64, tail, sizeof(tail));
    StreamInfo info;
    SetInfoText(info.title, "live");
    ASSERT_TRUE(ReplaceHeaderText(buf, info));
    std::string text = BuildMediaInfoXml(info);
    uint32_t len = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (buf[3] << 24);
    EXPECT_EQ(len, 64 + text.size());
    EXPECT_EQ(buf[62] | (buf[63] << 8), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buf.begin() + 64, buf.begin() + 64 + text.size()), text);
    // The buffer grows with the text, and the 5 bytes of the next record must follow it unchanged.
    ASSERT_EQ(buf.size(), len + 5);
    EXPECT_EQ(std::vector<uint8_t>(buf.end() - 5, buf.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    StreamInfo parsed = ParseInfoFromHeader(buf.data(), buf.size());
    EXPECT_STREQ(parsed.title, "live");
    EXPECT_EQ(parsed.headerLength, static_cast<int>(len));

    // The length matches the buffer, but there is no magic, so the replacement is refused.
    std::vector<uint8_t> junk(80, 0);
    junk[0] = 80;
    EXPECT_FALSE(ReplaceHeaderText(junk, info));
}

TEST(MediaInfoText, ParseInfoFromHeaderNeedsTheWholeRecord) {
    std::vector<uint8_t> buf(64, 0);
    buf[0] = 100;  // claims more than the buffer holds
    std::memcpy(buf.data() + 12, "RORIREREDUV_V2.0", 16);
    // A header that is not complete yields an info with length 0 and no magic, even though the
    // magic itself is in the buffer.
    StreamInfo info = ParseInfoFromHeader(buf.data(), buf.size());
    EXPECT_EQ(info.headerLength, 0);
    EXPECT_EQ(info.magic[0], '\0');
}
