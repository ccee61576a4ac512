/*
 * Builds a log line in a local string from a time prefix and the formatted message, then writes it
 * to the chosen output. LogError and LogDebug pass their arguments on to WriteLine, and LogDebug
 * leaves before formatting starts when the atomic switch is off. The mutex covers both the output
 * pointer and the write, so SetLogOutput returns only when no line is still going to the previous
 * target.
 */
#include "liveencoder/base/LiveLog.h"

#include "engine/base/Clock.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_debug{false};
std::mutex g_outputMutex;
std::FILE* g_output = nullptr;  // guarded by g_outputMutex; null means stdout

void WriteLine(bool error, const char* format, va_list args) {
    const int64_t wall = CClock::Get().WallMicros();
    int64_t seconds = wall / 1000000;
    long millis = static_cast<long>((wall % 1000000) / 1000);
    if (millis < 0) {  // before the epoch: keep the milliseconds in 0..999
        millis += 1000;
        --seconds;
    }
    std::tm local = CClock::Get().LocalTime(seconds * 1000000);
    char timeText[80];
    // When the text does not fit, strftime leaves the buffer undefined, so it is emptied.
    if (std::strftime(timeText, sizeof timeText, error ? "%c" : "%T", &local) == 0) timeText[0] = '\0';

    char prefix[128];
    std::snprintf(prefix, sizeof prefix, error ? "%s.%03ld-quorlin-3: " : "%s.%03ld-quorlin-7: ", timeText, millis);
    std::string line = prefix;

    // The measuring pass uses up its argument list, so it runs on a copy and args stays fresh for
    // the second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        const size_t start = line.size();
        // The extra byte takes the terminating NUL and is cut off again below.
        line.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, args);
        line.resize(start + static_cast<size_t>(length));
    }
    line += '\n';

    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::FILE* out = g_output ? g_output : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace

void LogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(true, format, args);
    va_end(args);
}

void LogDebug(const char* format, ...) {
    if (!g_debug.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    WriteLine(false, format, args);
    va_end(args);
}

void SetLogDebug(bool on) { g_debug = on; }

bool IsLogDebug() { return g_debug; }

std::FILE* SetLogOutput(std::FILE* out) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::FILE* previous = g_output;
    g_output = out;
    return previous;
}
