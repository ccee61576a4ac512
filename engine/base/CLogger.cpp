/*
 * Appends timestamped text lines to a log file named after host and day, through one shared
 * instance. SetFolder picks the directory and EnableLog the categories and their lowest levels;
 * Log then filters on LOG_GENERAL, reads the local time, switches file when the day has changed,
 * writes and flushes. LogWide converts UTF-16 first and joins the same path. One mutex guards the
 * settings and the open file, while openDay and openMonth tell which day that file belongs to,
 * zero forcing a reopen.
 */
#include "engine/base/CLogger.h"

#include "engine/base/Clock.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

const char* const kLevelNames[] = {"DEBUG", "NOTICE", "INFO", "WARNING", "FATAL"};
// Indexed by category number, so the order must match the LOG_ constants. EnableLog compares its
// input with these exact spellings.
const char* const kCategoryNames[LOG_CATEGORY_COUNT] = {
    "LOG_NETWORK",     "LOG_CLIENT",  "LOG_SQL",     "LOG_DATABASE", "LOG_DRM",   "LOG_SERVER",      "LOG_PAYMENT",
    "LOG_APPLICATION", "LOG_GENERAL", "LOG_UNKNOWN", "LOG_VIDEO",    "LOG_AUDIO", "LOG_FILECAPTURE",
};

std::string ReadHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so a truncated name still ends properly. On
    // failure the empty result drops the host prefix from file names.
    if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
    return name;
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool ToUtf8(const std::u16string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600, written below as F0 9F 98 80. The extra ++i skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// The local time now; false when the clock cannot be read.
bool LocalNow(std::tm& now) {
    CClock& clock = CClock::Get();
    now = clock.LocalTime(clock.WallMicros());
    // A valid day is at least 1, so a time that passes here can never match the zero openDay that
    // marks a needed reopen.
    return now.tm_mday >= 1 && now.tm_mday <= 31 && now.tm_mon >= 0 && now.tm_mon <= 11;
}

}  // namespace

CLogger::CLogger() : CLogger(ReadHostName()) {}

CLogger::CLogger(std::string host) : hostName(std::move(host)) {}

CLogger::~CLogger() {
    if (file) std::fclose(file);
}

CLogger& CLogger::Instance() {
    // Never destroyed, so that objects logging from their own static destructors stay safe.
    static CLogger* instance = new CLogger();
    return *instance;
}

const char* CLogger::LevelName(int level) {
    return level >= 0 && level <= LOGLEVEL_FATAL ? kLevelNames[level] : nullptr;
}

const char* CLogger::CategoryName(int category) {
    return category >= 0 && category < LOG_CATEGORY_COUNT ? kCategoryNames[category] : nullptr;
}

void CLogger::SetFolder(const std::string& text) {
    CMutexLock lock(mutex);
    std::string f = text;
    for (char& c : f)
        if (c == '\\') c = '/';
    // The file name is the folder followed directly by the name.
    if (!f.empty() && f.back() != '/') f.push_back('/');
    MakeDirectories(f);
    folder = f;
    // Forgetting the day makes OpenForToday close the file in the old folder and open one in the
    // new, even on the same date.
    openDay = 0;
    openMonth = 0;
    std::tm now{};
    if (LocalNow(now)) OpenForToday(now);
}

// Takes a category with an optional level after the first dash: "LOG_GENERAL-WARNING" enables
// LOG_GENERAL from WARNING up. A missing or unknown level means NOTICE; an unknown category
// changes nothing.
void CLogger::EnableLog(const std::string& text) {
    CMutexLock lock(mutex);
    size_t dash = text.find('-');
    std::string categoryName = text.substr(0, dash);
    std::string levelName = dash == std::string::npos ? std::string() : text.substr(dash + 1);
    for (int c = 0; c < LOG_CATEGORY_COUNT; ++c) {
        if (categoryName != kCategoryNames[c]) continue;
        int level = LOGLEVEL_NOTICE;
        for (int l = 0; l <= LOGLEVEL_FATAL; ++l)
            if (levelName == kLevelNames[l]) level = l;
        categories[c].enabled = true;
        categories[c].minLevel = level;
        return;
    }
}

// The caller must hold the mutex. Returns true when file is open for the given day, reusing it
// while day and month match.
bool CLogger::OpenForToday(const std::tm& now) {
    if (now.tm_mday == openDay && now.tm_mon + 1 == openMonth) return file != nullptr;
    char date[32];
    std::snprintf(date, sizeof(date), "%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    // Folder "logs/" and host "alpha" give "logs/alpha_", then eight date digits and ".log".
    std::string name = folder + (hostName.empty() ? std::string() : hostName + "_") + date + ".log";
    if (file) std::fclose(file);
    openName.clear();
    file = std::fopen(name.c_str(), "a");
    if (!file) {
        // With the day left at zero, the next Log call tries to open the file again.
        openDay = 0;
        openMonth = 0;
        return false;
    }
    openName = name;
    openDay = now.tm_mday;
    openMonth = now.tm_mon + 1;
    dateText = date;
    return true;
}

void CLogger::Log(const std::string& text, int level) {
    CMutexLock lock(mutex);
    const Category& general = categories[LOG_GENERAL];
    const char* levelName = LevelName(level);
    // A level outside the table has no name and is dropped here, so levelName is never null when
    // printed.
    if (!general.enabled || level < general.minLevel || text.empty() || !levelName) return;
    std::tm now{};
    if (!LocalNow(now)) return;
    if (!OpenForToday(now)) return;
    std::fprintf(file, "%02d:%02d:%02d LOG_GENERAL\t%s\t", now.tm_hour, now.tm_min, now.tm_sec, levelName);
    // Written by length and not as a format, so percent signs and embedded NULs go out unchanged.
    std::fwrite(text.data(), 1, text.size(), file);
    std::fputc('\n', file);
    // Flushed at once: the log is most wanted when the process dies.
    std::fflush(file);
    // After a failed write the line is not retried; clearing the day makes the next call reopen
    // the file by name.
    if (std::ferror(file)) {
        std::clearerr(file);
        openDay = 0;
        openMonth = 0;
    }
}

void CLogger::LogWide(const std::u16string& text, int level) {
    std::string narrow;
    // Text with an unpaired surrogate is dropped whole, since narrow may then hold only the part
    // before it.
    if (!ToUtf8(text, narrow)) return;
    Log(narrow, level);
}

std::string CLogger::GetOpenFileName() {
    CMutexLock lock(mutex);
    return openName;
}

bool CLogger::IsEnabled(int category) {
    CMutexLock lock(mutex);
    return category >= 0 && category < LOG_CATEGORY_COUNT && categories[category].enabled;
}

int CLogger::GetMinLevel(int category) {
    CMutexLock lock(mutex);
    return category >= 0 && category < LOG_CATEGORY_COUNT ? categories[category].minLevel : -1;
}

void Log(const std::string& text, int level) { CLogger::Instance().Log(text, level); }

void LogWide(const std::u16string& text, int level) { CLogger::Instance().LogWide(text, level); }
