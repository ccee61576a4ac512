/*
 * Checks the file and packet headers of CPacketHeadersV2_0 byte by byte against arrays written out
 * by hand, and the frame rate and time conversions behind them. A Set call stores the values and
 * the matching Write call puts them into the caller's buffer, so Set comes first; the file
 * header's size depends on its text and is asked for in between. Reading goes from a temporary
 * file into a second object, with separate results for a short header and a short text.
 */
#include "kelstream/CPacketHeadersV2_0.h"
#include "kelstream/tests/KelFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kelfix::kShortText;

// The 64 bytes of the default file header, written out field by field.
std::vector<uint8_t> DefaultHeaderImage(uint8_t flagsHigh, uint8_t kind) {
    // Numbers are stored low byte first: width 176 is 0xB0, 0x00 at offset 30. The rate word
    // 0x0A01 therefore shows its denominator 1 before its numerator 10.
    std::vector<uint8_t> b = {
        0xA9, 0x00, 0x00, 0x00,  // record length 169
        0x00, 0x01, kind, 0x00,  // 0, 1, kind, 0
        0x00, 0x00, 0x00, 0x00,  // reserved
        'R',  'O',  'R',  'I',  'R', 'E', 'R', 'E', 'D', 'U', 'V', '_', 'V', '2', '.', '0', 0x00, flagsHigh,  // flags
        0xB0, 0x00,  // width 176
        0x90, 0x00,  // height 144
        0x01, 0x0A,  // rate word 10/1
        0x01, 0x00,  // channels 1
        0x40, 0x1F,  // 8000 Hz
    };
    b.resize(60, 0);                  // 40..59 reserved
    // The text length sits at offset 62 and the text starts at 64, so 64 + 105 gives the record
    // length 169 (0xA9) in the first four bytes.
    b.insert(b.end(), {0x00, 0x00,    // bit rate 0
                       0x69, 0x00});  // text length 105
    return b;
}

TEST(PacketHeaders, DefaultFileHeaderIsExactly169Bytes) {
    CPacketHeadersV2_0 h;
    ASSERT_EQ(h.SetFileHeader("", "", "", 0, "live", "", "", 0x3000, 0, 0.0, 10.0, 176, 144, 1, 8000, 0x80), 0);
    ASSERT_EQ(h.GetFileHeaderSize(), 169);
    std::vector<uint8_t> out(169 + 8, 0xEE);
    ASSERT_EQ(h.WriteFileHeader(out.data()), 169);
    std::vector<uint8_t> expected = DefaultHeaderImage(0x30, 0x80);
    expected.insert(expected.end(), kShortText.begin(), kShortText.end());
    ASSERT_EQ(expected.size(), 169u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 169), expected);
    EXPECT_EQ(out[169], 0xEE);  // nothing beyond the record
    EXPECT_EQ(h.GetWidth(), 176);
    EXPECT_EQ(h.GetHeight(), 144);
    EXPECT_EQ(h.GetFrameRateWord(), 0x0A01);
    EXPECT_EQ(h.GetStreamFlags(), 0x3000);
    EXPECT_EQ(h.GetVersion(), 20);
}

TEST(PacketHeaders, ArtistAlbumTitleGoIntoTheTextAndBitRateRounds) {
    CPacketHeadersV2_0 h;
    // The first argument, the 7, "x" and "y" must leave no trace in the text; artist, album and
    // title are all that appears there.
    h.SetFileHeader("ignored", "A", "BB", 7, "T", "x", "y", 0x1000, 3, 19.5, 25.0, 320, 240, 2, 44100, 0);
    std::vector<uint8_t> out(h.GetFileHeaderSize());
    h.WriteFileHeader(out.data());
    std::string text(out.begin() + 64, out.end());
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <mediainfo> <general artist=\"A\" album=\"BB\">T"
              "</general></mediainfo>");
    EXPECT_EQ(out[6], 0x00);  // kind as passed ("oldheader")
    EXPECT_EQ(out[46], 3);    // reserved value widened
    EXPECT_EQ(out[47], 0);
    EXPECT_EQ(out[60] | (out[61] << 8), 20);  // 19.5 kbit/s + 0.5
    EXPECT_EQ(out[38] | (out[39] << 8), 44100);
    EXPECT_EQ(out[34] | (out[35] << 8), 0x1901);
    // 19.4 + 0.5 is 19.9 and is cut to 19, the other side of the rounding.
    h.SetFileHeader("", "", "", 0, "", "", "", 0, 0, 19.4, 10.0, 1, 1, 1, 1, 0x80);
    EXPECT_EQ(h.GetBitRate(), 19);
}

TEST(PacketHeaders, FrameRateWords) {
    // word holds the numerator in its high byte and the denominator in its low byte: 12.5 is 25/2,
    // stored as 0x19 and 0x02. Of equal fractions the smallest is expected, so not 50/4.
    struct Case {
        double rate;
        uint16_t word;
    };
    // i / j nearest to the rate with i, j of 8 bits; 29.97 and 23.976 have no closer fraction
    // than 30/1 and 24/1 with a denominator small enough to keep i below 256.
    const Case cases[] = {{10.0, 0x0A01}, {12.5, 0x1902},  {25.0, 0x1901},   {0.0, 0x0001},
                          {7.5, 0x0F02},  {29.97, 0x1E01}, {23.976, 0x1801}, {0.06, 0x0332}};
    for (const Case& c : cases) EXPECT_EQ(CPacketHeaderBase::FindFrameRateRatio(c.rate), c.word) << c.rate;
}

TEST(PacketHeaders, VideoRecordHeaders) {
    CPacketHeadersV2_0 h;
    std::vector<uint8_t> out(16);
    // The stored length counts the 16 header bytes too: 1000 + 16 = 1016, 0x03F8. Byte 6 joins
    // 0x10 for video with the fourth argument.
    h.SetVideoPacketHeader(1000, 0, 1, 0x00, 0x50, 400, 10.0);
    EXPECT_EQ(h.WriteVideoPacketHeader(out.data()), 16);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xF8, 0x03, 0, 0, 0, 1, 0x10, 0x50, 0x90, 0x01, 0, 0, 0x01, 0x0A, 0, 0}));

    // out still holds the previous record, so zero fields must be written and not skipped. A rate
    // of 0.0 leaves the rate word 0, where FindFrameRateRatio gives 0x0001.
    h.SetVideoPacketHeader(3000, 0, 0, 0x80, 0x40, 0, 0.0);
    h.WriteVideoPacketHeader(out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{0xC8, 0x0B, 0, 0, 0, 0, 0x90, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}));

    h.SetVideoPacketHeader(0, 9, 300 & 0xFF, 0, 0x20, 0x12345678, 0.05);  // 0.05 is not above the limit
    h.WriteVideoPacketHeader(out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0, 0, 0, 9, 0x2C, 0x10, 0x20, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));

    // Just above the limit the rate is stored: 0.06 is 3/50, word 0x0332, low byte first.
    h.SetVideoPacketHeader(0, 0, 1, 0, 0x50, 0, 0.06);
    h.WriteVideoPacketHeader(out.data());
    EXPECT_EQ(out[12], 0x32);
    EXPECT_EQ(out[13], 0x03);
}

TEST(PacketHeaders, AudioAndAuxRecordHeaders) {
    CPacketHeadersV2_0 h;
    std::vector<uint8_t> out(16);
    h.SetAudioPacketHeader(250, 0, 3, 0x00, 0x10, 2500);
    EXPECT_EQ(h.WriteAudioPacketHeader(out.data()), 16);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0x01, 0, 0, 0, 3, 0x20, 0x10, 0xC4, 0x09, 0, 0, 0, 0, 0, 0}));
    h.SetAudioPacketHeader(4, 0, 0, 0x80, 0x10, 0);
    h.WriteAudioPacketHeader(out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{0x14, 0, 0, 0, 0, 0, 0xA0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}));

    // 77 and the 1, 2, 3 do not reach the record; the last argument lands at offset 12, low byte
    // first.
    h.SetAux30PacketHeader(5, 0xA1, 0xB2, 77, 0xC3, 1, 2, 3, 0xBEEF);
    EXPECT_EQ(h.WriteAux30PacketHeader(out.data()), 16);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x15, 0, 0, 0, 0xA1, 0xB2, 0x30, 0xC3, 0, 0, 0, 0, 0xEF, 0xBE, 0, 0}));
    h.SetAux40PacketHeader(0, 1, 2, 0, 3, 0, 0, 0, 4);
    EXPECT_EQ(h.WriteAux40PacketHeader(out.data()), 16);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0, 0, 0, 1, 2, 0x40, 3, 0, 0, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(h.WriteExtraPacketHeader(out.data()), 0);
}

TEST(PacketHeaders, BaseDefaultsAreNeutral) {
    CPacketHeaderBase b;
    uint8_t buf[4] = {};
    EXPECT_EQ(b.GetFileHeaderSize(), 0);
    EXPECT_EQ(b.WriteFileHeader(buf), 0);
    EXPECT_EQ(b.ReadFileHeader(nullptr), -1);
    EXPECT_EQ(b.GetGeneralText(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(b.GetVersion(), 0);
}

// The caller closes the file, which also deletes it. The rewind is needed because reading would
// otherwise start at the end.
std::FILE* FileWith(const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

TEST(PacketHeaders, ReadFileHeader) {
    CPacketHeadersV2_0 w;
    w.SetFileHeader("", "", "", 0, "live", "", "", 0x2000, 0, 0.0, 12.5, 320, 240, 2, 22050, 0x80);
    std::vector<uint8_t> bytes(w.GetFileHeaderSize());
    w.WriteFileHeader(bytes.data());

    CPacketHeadersV2_0 r;
    std::FILE* f = FileWith(bytes);
    EXPECT_EQ(r.ReadFileHeader(f), 0);
    std::fclose(f);
    EXPECT_EQ(r.GetWidth(), 320);
    EXPECT_EQ(r.GetChannels(), 2);
    EXPECT_EQ(r.GetSampleRate(), 22050);
    EXPECT_EQ(r.GetFrameRateWord(), 0x1902);
    std::string t[7];
    EXPECT_EQ(r.GetGeneralText(&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]), 0);
    EXPECT_EQ(t[4], "");  // the built text has no bare <general> start tag

    // A text length of 5001 is refused before the text is read.
    std::vector<uint8_t> big(bytes.begin(), bytes.begin() + 64);
    // 0x1389 is 5001. All 5001 text bytes are in the file, so the -1 comes from the length limit
    // and not from a short read.
    big[62] = 0x89;
    big[63] = 0x13;
    big.resize(64 + 5001, 'x');
    f = FileWith(big);
    EXPECT_EQ(r.ReadFileHeader(f), -1);
    EXPECT_EQ(std::ftell(f), 64);
    std::fclose(f);

    // Short header, short text.
    f = FileWith(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 63));
    // 63 bytes are one short of a header and give -1; 100 bytes hold the header and 36 bytes of
    // text, and give -2.
    EXPECT_EQ(r.ReadFileHeader(f), -1);
    std::fclose(f);
    f = FileWith(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
    EXPECT_EQ(r.ReadFileHeader(f), -2);
    std::fclose(f);

    // A text with a bare <general> element gives its content as the fifth text.
    std::vector<uint8_t> g(bytes.begin(), bytes.begin() + 64);
    std::string text = "<mediainfo><general>My title</general></mediainfo>";
    // Only the text length changes; the record length in bytes 0 to 3 keeps its old value, and the
    // read is still expected to succeed.
    g[62] = static_cast<uint8_t>(text.size());
    g[63] = 0;
    g.insert(g.end(), text.begin(), text.end());
    f = FileWith(g);
    EXPECT_EQ(r.ReadFileHeader(f), 0);
    std::fclose(f);
    t[4] = "old";
    r.GetGeneralText(&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]);
    EXPECT_EQ(t[4], "My title");
}

TEST(PacketHeaders, TimeInMilliseconds) {
    EXPECT_EQ(KelTimeMs(2.5), 2500u);
    // 0.6 ms rounds up and 0.4 ms down, so the value is rounded and not cut.
    EXPECT_EQ(KelTimeMs(0.0006), 1u);
    EXPECT_EQ(KelTimeMs(0.0004), 0u);
    EXPECT_EQ(KelTimeMs(4294967.296), 0u);  // low 32 bits of 2^32
    EXPECT_EQ(KelTimeMs(0.4), 400u);
    // Negative times (an encoder's first packet) store 0 instead of wrapping to 49 days.
    for (double t : {-0.007, -0.0004, -1.0, -4294967.0, -1e30}) EXPECT_EQ(KelTimeMs(t), 0u) << t;
}

}  // namespace
