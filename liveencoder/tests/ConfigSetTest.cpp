/*
 * Checks how a configuration set turns text into typed rows and back, and how it loads and saves
 * its file. The tests go from single rows, parsed and printed without a set, to sets filled from
 * tables, whose values are written out and read back by a second set. Failures show as a false
 * result, a CConfigException with a code, or a line in the log or on standard error. A set needs
 * SetFilePath before ReadFile or WriteToFile can succeed.
 */
#include "liveencoder/config/CConfigException.h"
#include "liveencoder/config/CConfigSet.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/tests/LogCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace {

// Only the stream table is appended, so StreamVar positions count from the start of the set. The
// rows take positions 0 to 55, which is why 56 is the first index refused further down.
class StreamSet : public CConfigSet {
public:
    StreamSet() { AppendVariables(StreamConfigTable()); }
};

// One text offered to one type of row. For a refused text, value is what RowOf put there, so a
// parser that returns false after overwriting the row still fails the test.
struct ParseCase {
    uint32_t type;
    const char* text;
    bool accepted;
    const char* value;  // the value afterwards, as ConfigValueToText writes it
};

// Fills the value of every type, not just the one asked for. No accepted case yields 77 or 7.5, so
// finding them afterwards means the row was left alone. The default value is not set here; a test
// that compares against it must set it first.
ConfigVariable RowOf(uint32_t type) {
    ConfigVariable row;
    row.name = "v";
    row.type = type;
    row.value.integerValue = 77;
    row.value.boolValue = false;
    row.value.floatValue = 7.5f;
    row.value.stringValue = "old";
    return row;
}

}  // namespace

TEST(ConfigSetTest, ParseConfigValueByType) {
    // Integers follow the C prefixes: 0x160 is 256 + 96 = 352, and the leading 0 makes 010 octal,
    // so 8. The limits are those of a signed 32-bit integer, and one past them is refused, not
    // wrapped or clamped. A bool is read as a number, so 2 gives 1 and a word fails. 1e39 is
    // refused because the largest finite float is about 3.4e38. A lone quote is kept as text, not
    // taken as half a pair.
    const ParseCase cases[] = {
        {CONFIG_TYPE_INTEGER, "0x160", true, "352"},
        {CONFIG_TYPE_INTEGER, "010", true, "8"},
        {CONFIG_TYPE_INTEGER, " -12 ", true, "-12"},
        {CONFIG_TYPE_INTEGER, "2147483647", true, "2147483647"},
        {CONFIG_TYPE_INTEGER, "-2147483648", true, "-2147483648"},
        {CONFIG_TYPE_INTEGER, "2147483648", false, "77"},
        {CONFIG_TYPE_INTEGER, "99999999999", false, "77"},
        {CONFIG_TYPE_INTEGER, "yes", false, "77"},
        {CONFIG_TYPE_INTEGER, "", false, "77"},
        {CONFIG_TYPE_BOOL, "2", true, "1"},
        {CONFIG_TYPE_BOOL, "0", true, "0"},
        {CONFIG_TYPE_BOOL, "yes", false, "0"},
        {CONFIG_TYPE_BOOL, "99999999999", false, "0"},
        {CONFIG_TYPE_FLOAT, "12.5", true, "12.500000"},
        {CONFIG_TYPE_FLOAT, " +2", true, "2.000000"},
        {CONFIG_TYPE_FLOAT, "nan", false, "7.500000"},
        {CONFIG_TYPE_FLOAT, "inf", false, "7.500000"},
        {CONFIG_TYPE_FLOAT, "1e39", false, "7.500000"},
        {CONFIG_TYPE_FLOAT, "fast", false, "7.500000"},
        {CONFIG_TYPE_STRING, "\"My stream\"", true, "\"My stream\""},
        {CONFIG_TYPE_STRING, "plain", true, "plain"},
        {CONFIG_TYPE_STRING, "\"\"", true, "\"\""},  // the null text, as it is written
        {CONFIG_TYPE_STRING, "\"", true, "\""},
        {CONFIG_TYPE_STRING, "", true, ""},
    };
    for (const ParseCase& c : cases) {
        // Each case needs a fresh row, since an accepted parse changes it and the next refusal
        // could no longer be checked against the old value.
        ConfigVariable row = RowOf(c.type);
        EXPECT_EQ(CConfigSet::ParseConfigValue(c.text, row), c.accepted) << c.text;
        EXPECT_EQ(CConfigSet::ConfigValueToText(row), c.value) << c.text;
    }
}

TEST(ConfigSetTest, ValueToTextTellsNullFromEmptyAndQuotesBlanks) {
    ConfigVariable row = RowOf(CONFIG_TYPE_STRING);
    // Null and empty need different spellings because the file has only text to tell them apart:
    // null becomes a pair of quotes, empty becomes nothing at all.
    row.value.stringValue.reset();
    EXPECT_EQ(CConfigSet::ConfigValueToText(row), "\"\"");
    row.value.stringValue = "";
    EXPECT_EQ(CConfigSet::ConfigValueToText(row), "");
    row.value.stringValue = "a\tb";
    EXPECT_EQ(CConfigSet::ConfigValueToText(row), "\"a\tb\"");
    row.value.stringValue = std::string(600, 'x') + " y";  // not cut at 255
    EXPECT_EQ(CConfigSet::ConfigValueToText(row), "\"" + *row.value.stringValue + "\"");

    // Rows at their default are left out of the file, so this comparison decides what is saved. If
    // null and empty counted as equal, a text changed from a null default to empty would be lost
    // on the next load.
    ConfigVariable null = RowOf(CONFIG_TYPE_STRING);
    null.value.stringValue.reset();
    null.defaultValue.stringValue.reset();
    EXPECT_TRUE(CConfigSet::IsDefaultValue(null));
    null.value.stringValue = "";
    EXPECT_FALSE(CConfigSet::IsDefaultValue(null));
    null.defaultValue.stringValue = "";
    EXPECT_TRUE(CConfigSet::IsDefaultValue(null));
    null.value.stringValue = "DEFAULT";
    null.defaultValue.stringValue = "default";
    EXPECT_FALSE(CConfigSet::IsDefaultValue(null));  // case matters
}

TEST(ConfigSetTest, ReadFileSetsKnownRowsAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir.File("stream.cfg");
    // The # line is dropped although it holds an equals sign, names match in either case, and
    // blanks and the CR after a value are stripped. 0x4E22 is 20002 and is later written back in
    // decimal. Lines without an equals sign are skipped and do not survive the rewrite.
    WriteFile(path,
              "# a comment=1\n"
              "videoDestPort=0x4E22\n"
              "AUDIOENABLED=2   \r\n"
              "videoEnabled=yes\n"
              "caption=\"My stream\"\n"
              "a=first\n"
              "noValueHere\n"
              " textDestPort=1\n"
              "b=\"second value\"\n"
              "transmitEnabled\n");
    StreamSet set;
    // The default is true, so without this step a read that ignored the AUDIOENABLED line would
    // pass unnoticed.
    set.SetBoolValue(StreamVar::audioEnabled, false);
    set.SetFilePath(path.c_str());
    ASSERT_TRUE(set.ReadFile());
    EXPECT_EQ(set.GetIntegerValue(StreamVar::videoDestPort), 20002);
    EXPECT_TRUE(set.GetBoolValue(StreamVar::audioEnabled));
    EXPECT_TRUE(set.GetBoolValue(StreamVar::videoEnabled));  // "yes" keeps the old value
    EXPECT_STREQ(set.GetStringValue(StreamVar::caption), "My stream");
    EXPECT_EQ(set.GetIntegerValue(StreamVar::textDestPort), 20004);  // a leading blank is part of the name
    // Stops the test on a wrong count, because the next lines index the list. The newest unknown
    // line comes first, so b is ahead of a.
    ASSERT_EQ(set.GetUnrecognisedLines().size(), 3u);
    EXPECT_EQ(set.GetUnrecognisedLines()[0].name, "b");
    EXPECT_EQ(*set.GetUnrecognisedLines()[0].value.stringValue, "second value");

    // Known rows away from their default are written first, then the unknown lines in list order,
    // which reverses the order they were read in. audioEnabled and videoEnabled are absent because
    // they hold their defaults.
    ASSERT_TRUE(set.WriteToFile());
    EXPECT_EQ(ReadFile(path),
              "caption=\"My stream\"\n"
              "videoDestPort=20002\n"
              "b=\"second value\"\n"
              " textDestPort=1\n"
              "a=first\n");
}

TEST(ConfigSetTest, FileRoundTripKeepsLongTextsUnknownLinesAndTextRtcpRows) {
    TempDir dir;
    const std::string path = dir.File("round.cfg");
    const std::string caption = std::string(300, 'c') + " " + std::string(299, 'd');  // 600 characters
    {
        // This set ends with the block, so the second one can get the values only through the
        // file.
        StreamSet set;
        set.SetFilePath(path.c_str());
        set.SetStringValue(StreamVar::caption, caption.c_str());
        set.SetStringValue(StreamVar::textRtcpDestAddress, "239.1.2.3");
        set.SetIntegerValue(StreamVar::textRtcpDestPort, 30005);
        set.SetStringValue(StreamVar::audioRtcpDestAddress, "127.0.0.2");
        set.SetStringValue(StreamVar::sdpFile, "");
        set.SetStringValue(StreamVar::videoProfile, static_cast<const char*>(nullptr));
        set.SetIntegerValue(StreamVar::audioDestPort, 1);
        set.SetIntegerValue(StreamVar::audioDestPort, 20002);  // back to its default: not written
        ASSERT_TRUE(set.WriteToFile());
    }
    const std::string written = ReadFile(path);
    EXPECT_NE(written.find("videoProfile=\"\"\n"), std::string::npos);  // null, not empty
    EXPECT_NE(written.find("sdpFile=\n"), std::string::npos);
    EXPECT_EQ(written.find("audioDestPort"), std::string::npos);
    // The unknown lines go after the known rows, where the set itself puts them, so the rewritten
    // file can be compared piece by piece.
    WriteFile(path, written + "a=1\nb=2\n");

    StreamSet again;
    again.SetFilePath(path.c_str());
    ASSERT_TRUE(again.ReadFile());
    EXPECT_EQ(again.GetStringValue(StreamVar::caption), caption);
    EXPECT_STREQ(again.GetStringValue(StreamVar::textRtcpDestAddress), "239.1.2.3");
    EXPECT_EQ(again.GetIntegerValue(StreamVar::textRtcpDestPort), 30005);
    EXPECT_STREQ(again.GetStringValue(StreamVar::audioRtcpDestAddress), "127.0.0.2");
    EXPECT_EQ(again.GetIntegerValue(StreamVar::audioRtcpDestPort), 0);
    EXPECT_EQ(again.GetStringValue(StreamVar::videoProfile), nullptr);
    EXPECT_STREQ(again.GetStringValue(StreamVar::sdpFile), "");
    ASSERT_TRUE(again.WriteToFile());
    const std::string rewritten = ReadFile(path);
    // Each unknown line takes 4 characters with its line end, so the last 8 are theirs, now in
    // reverse order. Everything before them must match the first save exactly.
    EXPECT_EQ(rewritten.substr(rewritten.size() - 8), "b=2\na=1\n");
    EXPECT_EQ(rewritten.substr(0, rewritten.size() - 8), written);
}

TEST(ConfigSetTest, LongLinesAreReadWhole) {
    // Cut into pieces of 255 characters, this line's tail would set videoDestPort.
    const std::string head = "streamDescription=";
    // The head is 18 characters, so 237 x follow and videoDestPort=1 starts at offset 255, just
    // where a second piece would begin.
    const std::string line = head + std::string(255 - head.size(), 'x') + "videoDestPort=1";
    TempDir dir;
    WriteFile(dir.File("long.cfg"), line + "\n");
    StreamSet set;
    set.SetFilePath(dir.File("long.cfg").c_str());
    ASSERT_TRUE(set.ReadFile());
    EXPECT_EQ(set.GetIntegerValue(StreamVar::videoDestPort), 20000);
    // Only the first equals sign splits the line; the second stays in the value, which is 237 + 15
    // = 252 characters long.
    EXPECT_EQ(set.GetStringValue(StreamVar::streamDescription), line.substr(head.size()));
    EXPECT_TRUE(set.GetUnrecognisedLines().empty());
}

TEST(ConfigSetTest, ValuesHoldingLineEndsAreNeverWritten) {
    TempDir dir;
    LogCapture log;
    StreamSet set;
    set.SetFilePath(dir.File("s.cfg").c_str());
    // Written as it stands, this text would become two lines, and the next read would set
    // videoDestPort to 1.
    set.SetStringValue(StreamVar::caption, "x\nvideoDestPort=1");
    // The explicit length carries the NUL into the set; a plain C string would end before it.
    set.SetStringValue(StreamVar::streamDescription, std::string_view("a\0b", 3));
    set.SetIntegerValue(StreamVar::textDestPort, 5);
    // Leaving out a row does not fail the save: the remaining row is written and the result is
    // still true.
    EXPECT_TRUE(set.WriteToFile());
    EXPECT_EQ(ReadFile(dir.File("s.cfg")), "textDestPort=5\n");
    const std::string lines = log.Text();
    EXPECT_NE(lines.find("-quorlin-3: config variable caption holds a line end - not written\n"), std::string::npos);
    EXPECT_NE(lines.find("config variable streamDescription holds a line end"), std::string::npos);

    // A NUL or CR inside a value read from a file is refused too.
    WriteFile(dir.File("r.cfg"), std::string("caption=a\0b\nstreamDescription=c\rd\n", 35));
    StreamSet read;
    read.SetFilePath(dir.File("r.cfg").c_str());
    ASSERT_TRUE(read.ReadFile());
    EXPECT_EQ(read.GetStringValue(StreamVar::caption), nullptr);
    EXPECT_EQ(read.GetStringValue(StreamVar::streamDescription), nullptr);
}

TEST(ConfigSetTest, FilesWithoutPathOrUnopenableAreRefused) {
    StreamSet set;
    EXPECT_FALSE(set.ReadFile());
    EXPECT_FALSE(set.WriteToFile());
    TempDir dir;
    // The directory does not exist, so there is nothing to read, and WriteToFile does not create
    // it.
    set.SetFilePath(dir.File("missing/none.cfg").c_str());
    EXPECT_FALSE(set.ReadFile());
    EXPECT_FALSE(set.WriteToFile());
}

TEST(ConfigSetTest, ProgramErrorsThrowTheirCodesWithTheirLines) {
    StreamSet set;
    struct ThrowCase {
        std::function<void()> call;
        int code;
        const char* line;
    };
    // Wrapping the calls in functions delays each throw until the try block in the loop. Index 56
    // is one past the last row, and the message gives the row count as max. The last view covers
    // one real character but claims half the range of size_t, so the copy must fail on the length
    // before reading the bytes.
    const ThrowCase cases[] = {
        {[&] { set.GetIntegerValue(56); }, 0, "config variable index failure - try 56 max 56\n"},
        {[&] { set.GetBoolValue(StreamVar::caption); }, 1, "config type mismatch on caption - shouldn't be bool\n"},
        {[&] { set.GetIntegerValue(StreamVar::caption); }, 1,
         "config type mismatch on caption - shouldn't be integer\n"},
        {[&] { set.SetStringValue(StreamVar::videoDestPort, "x"); }, 1,
         "config type mismatch on videoDestPort - shouldn't be string\n"},
        {[&] { set.GetFloatValue(StreamVar::name); }, 1, "config type mismatch on name - shouldn't be float\n"},
        // Too long to copy: the copy fails, without a line.
        {[&] { set.SetStringValue(StreamVar::caption, std::string_view("x", std::numeric_limits<size_t>::max() / 2)); },
         2, ""},
    };
    for (const ThrowCase& c : cases) {
        // Google Test allows one capture of standard error at a time, so each pass must end its
        // own before the next begins.
        testing::internal::CaptureStderr();
        // No case expects -1, so a call that throws nothing fails the code check.
        int code = -1;
        try {
            c.call();
        } catch (const CConfigException& e) {
            code = e.GetCode();
        }
        EXPECT_EQ(code, c.code) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    EXPECT_EQ(set.GetStringValue(StreamVar::caption), nullptr);  // unchanged by the failed copy

    // A row whose cell names another position (a set of the same kind prepared differently).
    CConfigSet other;
    // The order of filling matters. video is filled after other and puts the VideoProfile rows
    // first, so the row at 11 in other sits 17 places later in video, and the cell holds that
    // later position, 28.
    other.AppendVariables(X264ConfigTable());
    other.AppendVariables(FfmpegConfigTable());
    CConfigSet video;
    video.AppendVariables(VideoProfileConfigTable());
    video.AppendVariables(X264ConfigTable());
    video.AppendVariables(FfmpegConfigTable());
    testing::internal::CaptureStderr();
    int code = -1;
    try {
        other.GetBoolValue(11);  // the cell says 28
    } catch (const CConfigException& e) {
        code = e.GetCode();
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "config variable index mismatch 11 should 28\n");
}

TEST(ConfigSetTest, SetToDefaultAndFind) {
    StreamSet set;
    EXPECT_EQ(set.FindConfigVariable("VIDEODESTPORT"), static_cast<int>(StreamVar::videoDestPort));
    EXPECT_EQ(set.FindConfigVariable("videoDest"), -1);
    EXPECT_EQ(set.FindConfigVariable("textRtcpDestPort"), 43);
    set.SetStringValue(StreamVar::name, "n");
    set.SetIntegerValue(StreamVar::videoDestPort, 1);
    set.SetStringValue(StreamVar::recordFile, "x.mp4");
    set.SetStringValue(StreamVar::textDestAddress, static_cast<const char*>(nullptr));
    // The reset reaches beyond the row named: recordFile and textDestAddress also return to their
    // defaults, while name keeps its text.
    set.SetToDefault(StreamVar::videoDestPort);
    EXPECT_STREQ(set.GetStringValue(StreamVar::name), "n");
    EXPECT_EQ(set.GetIntegerValue(StreamVar::videoDestPort), 20000);
    EXPECT_EQ(set.GetStringValue(StreamVar::recordFile), nullptr);
    EXPECT_STREQ(set.GetStringValue(StreamVar::textDestAddress), "239.0.0.4");
    // Storing the current text itself changes nothing.
    const char* current = set.GetStringValue(StreamVar::name);
    // The source is the pointer the set itself handed out, so the setter must not release the old
    // text before it has copied the new one.
    set.SetStringValue(StreamVar::name, current);
    EXPECT_STREQ(set.GetStringValue(StreamVar::name), "n");
}

TEST(ConfigSetTest, MainConfigDerivesRawSizes) {
    auto main = CreateMainConfig();
    ASSERT_EQ(main->GetCount(), 72u);
    EXPECT_EQ(main->GetRawPictureSize(), 320u * 240 * 3 / 2);
    main->SetIntegerValue(MainVar::videoRawWidth, 352);
    main->SetIntegerValue(MainVar::videoRawHeight, 288);
    // Called once both dimensions are set, since the sizes derive from the two together. The Y
    // plane is 352 * 288 = 101376 bytes, each chroma plane a quarter of that, 25344, and the
    // picture 101376 + 2 * 25344 = 152064.
    main->UpdateRawSizes();
    EXPECT_EQ(main->GetRawWidth(), 352);
    EXPECT_EQ(main->GetRawHeight(), 288);
    EXPECT_EQ(main->GetRawYSize(), 101376u);
    EXPECT_EQ(main->GetRawUVSize(), 25344u);
    EXPECT_EQ(main->GetRawPictureSize(), 152064u);
    EXPECT_EQ(main->GetFilePath(), nullptr);
    EXPECT_FALSE(main->WriteToFile());
}

TEST(ConfigSetTest, ReportErrorsNamesBadLinesOnStandardError) {
    TempDir dir;
    // The three lines fail differently: a value that does not parse, an unknown name, and no
    // equals sign. Each report quotes only the text after the equals sign, so the last one ends
    // empty. None of them makes ReadFile return false.
    WriteFile(dir.File("bad.cfg"), "videoDestPort=many\nunknown=1\ntransmitEnabled\n");
    StreamSet set;
    set.SetReportErrors(true);
    set.SetFilePath(dir.File("bad.cfg").c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(set.ReadFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bad config value in line many\nbad config line 1\nbad config line \n");
    set.SetFilePath(dir.File("none/x.cfg").c_str());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set.ReadFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "couldn't open file " + dir.File("none/x.cfg") + "\n");

    // Off, as in every set of the system: nothing is printed.
    StreamSet quiet;
    quiet.SetFilePath(dir.File("bad.cfg").c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(quiet.ReadFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
