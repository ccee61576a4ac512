#pragma once
#include "engine/base/CMutexLock.h"
#include "engine/base/FileUtils.h"

#include <cstdio>
#include <ctime>
#include <string>

// Levels, lowest first.
enum LogLevel : int {
    LOGLEVEL_DEBUG = 0,
    LOGLEVEL_NOTICE = 1,
    LOGLEVEL_INFO = 2,
    LOGLEVEL_WARNING = 3,
    LOGLEVEL_FATAL = 4,
};

// Categories; only LOG_GENERAL decides whether a line is written.
enum LogCategory : int {
    LOG_NETWORK = 0,
    LOG_CLIENT,
    LOG_SQL,
    LOG_DATABASE,
    LOG_DRM,
    LOG_SERVER,
    LOG_PAYMENT,
    LOG_APPLICATION,
    LOG_GENERAL,
    LOG_UNKNOWN,
    LOG_VIDEO,
    LOG_AUDIO,
    LOG_FILECAPTURE,
    LOG_CATEGORY_COUNT
};

// Daily log files "<folder><host>_<yyyymmdd>.log" with lines "hh:mm:ss LOG_GENERAL\t<level>\t<text>".
// One instance serves the process (Instance()); tests may build their own. Every operation,
// the day change included, runs under the one mutex. Time comes from the process clock.
class CLogger {
public:
    // Reads the machine's host name.
    CLogger();
    // Uses the given host name ("" names the files by the date only).
    explicit CLogger(std::string hostName);
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    static CLogger& Instance();

    // Creates the folder with its parents, stores it and opens today's file.
    void SetFolder(const std::string& folder);
    // "<category>-<level>": enables the category with that minimum level (NOTICE when the level
    // is missing or unknown). An unknown category changes nothing.
    void EnableLog(const std::string& text);
    // Writes one line when LOG_GENERAL is enabled, the level reaches its minimum and the text
    // is not empty.
    void Log(const std::string& text, int level);
    // The same for UTF-16 text; text that is not valid UTF-16 logs nothing.
    void LogWide(const std::u16string& text, int level);

    // For tests: the name of the file lines go to now ("" when none is open).
    std::string GetOpenFileName();
    bool IsEnabled(int category);
    int GetMinLevel(int category);

    static const char* LevelName(int level);
    static const char* CategoryName(int category);

private:
    bool OpenForToday(const std::tm& now);

    struct Category {
        bool enabled = false;
        int minLevel = LOGLEVEL_NOTICE;
    };

    OrvMutex mutex;
    std::string folder;
    std::string hostName;
    std::string dateText;
    std::FILE* file = nullptr;
    std::string openName;
    int openDay = 0;
    int openMonth = 0;
    Category categories[LOG_CATEGORY_COUNT];
};

// The process logger's Log and LogWide.
void Log(const std::string& text, int level);
void LogWide(const std::u16string& text, int level);
