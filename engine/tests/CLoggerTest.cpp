/*
 * Checks which lines CLogger writes, how they look and which day's file they land in, and how
 * MakeDirectories builds folder paths. SetFolder creates the folder and opens the file named after
 * host and date, EnableLog opens the filter, and Log then appends one line per call; without
 * EnableLog, Log writes nothing. The FakeClock is never passed to the logger, yet it supplies the
 * time that the logger sees, so tests set it before SetFolder to fix the file name and again later
 * to change the day.
 */
#include "engine/base/CLogger.h"
#include "engine/base/FileUtils.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits a log file into lines without their "\n"; a "\r" would stay. An empty file gives no
// lines. After the loop, start is just behind the last "\n", so for "one\ntwo" it is 4 while the
// size is 7, and the check reports the unfinished line.
std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> out;
    std::string all = ReadFile(name);
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(all.substr(start, nl - start));
    EXPECT_EQ(start, all.size()) << "last line without a line end";
    return out;
}

// A logger "h" on a clock that reads 2026-05-05 10:00:00, beside a fresh folder.
class LoggerTest : public ::testing::Test {
protected:
    // The date set here is the one spelled out in DayLines, so both have to change together.
    LoggerTest() { clock.SetLocal(2026, 5, 5, 10, 0, 0); }
    // Points the logger at a folder below the test folder (which opens the day's file) and
    // enables the general category from NOTICE up.
    void Open(const std::string& folder = "") {
        logger.SetFolder(dir.Path() + "/" + folder);
        logger.EnableLog("LOG_GENERAL-NOTICE");
    }
    // The folder is put directly before the file name, so it needs its own trailing slash, as in
    // "log/".
    std::vector<std::string> DayLines(const std::string& folder = "") {
        return Lines(dir.File(folder + "h_20260505.log"));
    }

    // Members are destroyed in reverse order, so the logger goes first, while the clock and the
    // folder still exist.
    TempDir dir;
    FakeClock clock;
    CLogger logger{"h"};
};

TEST(CLogger, LineFormatAndFileName) {
    TempDir dir;
    FakeClock clock;
    // Single-digit month, day, hour, minute and second show the zero padding, in the file name
    // (20260307) as well as in the line (09:05:01).
    clock.SetLocal(2026, 3, 7, 9, 5, 1);
    CLogger logger("studio1");
    logger.SetFolder(dir.Path() + "/log/");
    std::string name = dir.Path() + "/log/studio1_20260307.log";
    // The day's file is opened by SetFolder, before any line.
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(logger.GetOpenFileName(), name);
    logger.EnableLog("LOG_GENERAL-DEBUG");
    logger.Log("hello world", LOGLEVEL_INFO);
    // Log adds its "\n" without trimming the text, so a message that brings its own "\r\n" is
    // followed by an empty line in the file.
    logger.Log("A - outsize:12\r\n", LOGLEVEL_DEBUG);
    EXPECT_EQ(ReadFile(name),
              "09:05:01 LOG_GENERAL\tINFO\thello world\n"
              "09:05:01 LOG_GENERAL\tDEBUG\tA - outsize:12\r\n\n");
}

TEST(CLogger, EmptyHostNameNamesTheFileByDateOnly) {
    TempDir dir;
    FakeClock clock;
    clock.SetLocal(2027, 12, 31, 23, 0, 0);
    // With an empty host name the "_" before the date is left out too.
    CLogger logger("");
    logger.SetFolder(dir.Path() + "/");
    logger.EnableLog("LOG_GENERAL");
    logger.Log("x", LOGLEVEL_NOTICE);
    EXPECT_EQ(ReadFile(dir.Path() + "/20271231.log"), "23:00:00 LOG_GENERAL\tNOTICE\tx\n");
}

TEST(CLogger, DayChangeAtMidnightOpensANewFile) {
    TempDir dir;
    FakeClock clock;
    CLogger logger("h");
    clock.SetLocal(2026, 12, 16, 23, 59, 59);
    // The folder is given without a trailing slash here, and the files must still land inside it.
    logger.SetFolder(dir.Path());
    logger.EnableLog("LOG_GENERAL-NOTICE");
    logger.Log("before midnight", LOGLEVEL_NOTICE);
    clock.SetLocal(2026, 12, 17, 0, 0, 0);
    // There is no second SetFolder: Log itself sees that the date has changed and switches files
    // before it writes.
    logger.Log("after midnight", LOGLEVEL_NOTICE);
    // Same day of the month in another month is another day too.
    clock.SetLocal(2027, 1, 17, 12, 0, 0);
    logger.Log("a month later", LOGLEVEL_NOTICE);
    EXPECT_EQ(Lines(dir.File("h_20261216.log")),
              std::vector<std::string>{"23:59:59 LOG_GENERAL\tNOTICE\tbefore midnight"});
    EXPECT_EQ(Lines(dir.File("h_20261217.log")),
              std::vector<std::string>{"00:00:00 LOG_GENERAL\tNOTICE\tafter midnight"});
    EXPECT_EQ(Lines(dir.File("h_20270117.log")),
              std::vector<std::string>{"12:00:00 LOG_GENERAL\tNOTICE\ta month later"});
}

TEST(CLogger, ReopeningAppends) {
    TempDir dir;
    FakeClock clock;
    clock.SetLocal(2026, 1, 2, 3, 4, 5);
    {
        // The inner scope destroys the first logger, so the second one has to open an existing
        // file and must not truncate it.
        CLogger logger("h");
        logger.SetFolder(dir.Path() + "/");
        logger.EnableLog("LOG_GENERAL-NOTICE");
        logger.Log("one", LOGLEVEL_NOTICE);
    }
    CLogger logger("h");
    logger.SetFolder(dir.Path() + "/");
    logger.EnableLog("LOG_GENERAL-NOTICE");
    logger.Log("two", LOGLEVEL_NOTICE);
    EXPECT_EQ(Lines(dir.File("h_20260102.log")).size(), 2u);
}

TEST_F(LoggerTest, LevelFiltering) {
    // Open is not used because it would also enable the category, and the first message has to
    // come before that.
    logger.SetFolder(dir.Path() + "/");
    // Nothing is written before LOG_GENERAL is enabled.
    logger.Log("too early", LOGLEVEL_FATAL);
    logger.EnableLog("LOG_GENERAL-NOTICE");
    const int levels[] = {LOGLEVEL_DEBUG, LOGLEVEL_NOTICE, LOGLEVEL_INFO, LOGLEVEL_WARNING, LOGLEVEL_FATAL};
    for (int level : levels) logger.Log(std::string("at ") + CLogger::LevelName(level), level);
    // Empty text is dropped even at the highest level, so the expected list has only four lines.
    // INFO passes a minimum of NOTICE, which means that NOTICE ranks below INFO here.
    logger.Log("", LOGLEVEL_FATAL);
    // Levels outside the five are not written.
    logger.Log("bad level", 5);
    logger.Log("bad level", -1);
    EXPECT_EQ(DayLines(), (std::vector<std::string>{
                              "10:00:00 LOG_GENERAL\tNOTICE\tat NOTICE",
                              "10:00:00 LOG_GENERAL\tINFO\tat INFO",
                              "10:00:00 LOG_GENERAL\tWARNING\tat WARNING",
                              "10:00:00 LOG_GENERAL\tFATAL\tat FATAL",
                          }));
}

TEST(CLogger, EnableLogParsesCategoryAndLevel) {
    struct Case {
        const char* text;
        int category;
        bool enabled;
        int minLevel;
    };
    // The category has to match whole and in upper case, otherwise nothing is enabled. A level
    // that is missing, unknown or in lower case falls back to NOTICE, which is also the minimum of
    // a category that was never enabled.
    const Case cases[] = {
        {"LOG_GENERAL-FATAL", LOG_GENERAL, true, LOGLEVEL_FATAL},
        {"LOG_GENERAL-DEBUG", LOG_GENERAL, true, LOGLEVEL_DEBUG},
        {"LOG_GENERAL-LOUD", LOG_GENERAL, true, LOGLEVEL_NOTICE},
        {"LOG_GENERAL-fatal", LOG_GENERAL, true, LOGLEVEL_NOTICE},
        {"LOG_GENERAL", LOG_GENERAL, true, LOGLEVEL_NOTICE},
        {"LOG_GENERAL-", LOG_GENERAL, true, LOGLEVEL_NOTICE},
        {"LOG_FILECAPTURE-WARNING", LOG_FILECAPTURE, true, LOGLEVEL_WARNING},
        {"log_general-FATAL", LOG_GENERAL, false, LOGLEVEL_NOTICE},
        {"LOG_GENERALX-FATAL", LOG_GENERAL, false, LOGLEVEL_NOTICE},
        {"-FATAL", LOG_GENERAL, false, LOGLEVEL_NOTICE},
    };
    for (const Case& c : cases) {
        CLogger logger("h");
        logger.EnableLog(c.text);
        EXPECT_EQ(logger.IsEnabled(c.category), c.enabled) << c.text;
        EXPECT_EQ(logger.GetMinLevel(c.category), c.minLevel) << c.text;
        for (int other = 0; other < LOG_CATEGORY_COUNT; ++other)
            if (other != c.category) {
                EXPECT_FALSE(logger.IsEnabled(other)) << c.text;
            }
    }
}

TEST_F(LoggerTest, OnlyTheGeneralCategoryDecides) {
    logger.SetFolder(dir.Path() + "/");
    // Log checks LOG_GENERAL, so enabling another category, even from DEBUG up, lets nothing
    // through.
    logger.EnableLog("LOG_NETWORK-DEBUG");
    logger.Log("not written", LOGLEVEL_FATAL);
    EXPECT_EQ(ReadFile(dir.File("h_20260505.log")), "");
}

TEST_F(LoggerTest, UnreadableClockWritesNothingAndFailedOpenRetries) {
    std::string folder = dir.Path() + "/log/";
    Open("log/");
    clock.SetUnreadable();
    logger.Log("lost", LOGLEVEL_NOTICE);
    // Next day, but the folder is gone: the line is lost, the next one retries.
    clock.SetLocal(2026, 5, 6, 10, 0, 0);
    fs::remove_all(folder);
    // The new date makes Log close the old day's file and try the next one, which fails without
    // the folder. Log does not create folders as SetFolder does, so the test has to make it again
    // before the retry can work.
    logger.Log("lost too", LOGLEVEL_NOTICE);
    EXPECT_EQ(logger.GetOpenFileName(), "");
    fs::create_directory(folder);
    logger.Log("kept", LOGLEVEL_NOTICE);
    EXPECT_EQ(ReadFile(dir.File("log/h_20260505.log")), "");
    EXPECT_EQ(Lines(dir.File("log/h_20260506.log")), std::vector<std::string>{"10:00:00 LOG_GENERAL\tNOTICE\tkept"});
}

TEST_F(LoggerTest, LogWideConvertsAndRefusesBrokenText) {
    Open();
    // The last character is a surrogate pair in UTF-16 and has to become one sequence of four
    // bytes in UTF-8, not two of three.
    logger.LogWide(u"gr\u00fc\u00dfe \u20ac \U0001F600", LOGLEVEL_NOTICE);
    // A high surrogate without its partner has no valid UTF-8 form, and the whole line is dropped,
    // including the readable "bad ".
    logger.LogWide(std::u16string(u"bad ") + char16_t(0xD800), LOGLEVEL_NOTICE);
    // The literal is split before the "e" because a hex escape takes in all hex digits that
    // follow, so "\x9fe" would be read as one number.
    EXPECT_EQ(DayLines(), std::vector<std::string>{"10:00:00 LOG_GENERAL\tNOTICE\tgr\xc3\xbc\xc3\x9f"
                                                   "e \xe2\x82\xac \xf0\x9f\x98\x80"});
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) logger.Log("thread " + std::to_string(t), LOGLEVEL_NOTICE);
        });
    for (auto& th : threads) th.join();
    auto lines = DayLines();
    // Four threads with 50 lines each make 200. A lost line would change the count, and a mixed
    // one would break the prefix or the count.
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("10:00:00 LOG_GENERAL\tNOTICE\tthread ", 0), 0u) << l;
}

TEST(CLogger, ProcessLoggerIsReachableThroughLog) {
    // Disabled at start: nothing written, nothing created.
    Log("nothing", LOGLEVEL_FATAL);
    // This holds only as long as nothing else in the test process enables the shared logger.
    EXPECT_FALSE(CLogger::Instance().IsEnabled(LOG_GENERAL));
    EXPECT_EQ(&CLogger::Instance(), &CLogger::Instance());
}

TEST(MakeDirectories, CreatesEveryMissingParent) {
    TempDir dir;
    EXPECT_TRUE(MakeDirectories(dir.Path() + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/a/b/c"));
    // Existing counts as success; "\" is a separator; a trailing separator is fine.
    EXPECT_TRUE(MakeDirectories(dir.Path() + "/a/b/c"));
    EXPECT_TRUE(MakeDirectories(dir.Path() + "\\x\\y"));
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/x/y"));
    EXPECT_TRUE(MakeDirectories(dir.Path() + "/t/u/"));
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/t/u"));
}

TEST(MakeDirectories, Failures) {
    TempDir dir;
    EXPECT_FALSE(MakeDirectories(""));
    // A name without any separator is refused, not created in the working directory.
    EXPECT_FALSE(MakeDirectories("noslash"));
    WriteFile(dir.File("plain"), "x");
    // A file in the way is not a directory.
    EXPECT_FALSE(MakeDirectories(dir.File("plain")));
    // The walk cannot get past "plain", which is a file, so the deeper parts are not reached.
    EXPECT_FALSE(MakeDirectories(dir.File("plain") + "/sub/deeper"));
}

TEST_F(LoggerTest, SetFolderCreatesMissingParents) {
    // No EnableLog call follows: the file is created even while every category is still off.
    logger.SetFolder(dir.Path() + "/one/two/log/");
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/one/two/log"));
    EXPECT_TRUE(fs::exists(dir.Path() + "/one/two/log/h_20260505.log"));
}

}  // namespace
