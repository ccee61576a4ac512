/*
 * Formats printf-style messages into a fixed buffer, shows them to one process-wide observer, then
 * prints them with a local time stamp or passes them on as an error line. The observer runs while
 * the mutex that guards its replacement is held, so it must not log through these functions or
 * replace itself, as the second lock would deadlock.
 */
#include "liveencoder/lib/rtp/RtpLog.h"

#include "engine/base/Clock.h"
#include "liveencoder/base/LiveLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Built on first use, so logging also works from static constructors in other files.
std::mutex& ObserverMutex() {
    static std::mutex m;
    return m;
}
RtpLogObserver& Observer() {
    static RtpLogObserver o;
    return o;
}

void Emit(const char* library, int level, bool print, const char* timeFormat, const char* format, va_list args) {
    // Longer messages are cut to 1023 characters, for the observer as well as for the output.
    char message[1024];
    vsnprintf(message, sizeof message, format, args);
    {
        std::lock_guard<std::mutex> lock(ObserverMutex());
        if (Observer()) Observer()(level, message);
    }
    if (!print) return;
    int64_t wall = CClock::Get().WallMicros();
    std::tm local = CClock::Get().LocalTime(wall);
    char when[80];
    if (strftime(when, sizeof when, timeFormat, &local) == 0) when[0] = '\0';
    // Milliseconds within the second: 1234567 microseconds give 1234, then 234.
    long millis = static_cast<long>((wall / 1000) % 1000);
    printf("%s.%03ld-%s-%d: %s\n", when, millis, library, level, message);
    fflush(stdout);
}

}  // namespace

void RtpLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit("rtp", level, level >= 0 && level <= 3, "%T", format, args);
    va_end(args);
}

void LibLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit("net", level, level >= 0 && level <= 7, "%H:%M:%S", format, args);
    va_end(args);
}

void RtpErrorLine(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(ObserverMutex());
        if (Observer()) Observer()(3, message);
    }
    LogError("%s", message);
}

RtpLogObserver SetRtpLogObserver(RtpLogObserver observer) {
    std::lock_guard<std::mutex> lock(ObserverMutex());
    RtpLogObserver previous = std::move(Observer());
    Observer() = std::move(observer);
    return previous;
}

void RtpAssertFailed(const char* module, unsigned line) { fprintf(stderr, "%s:%u: failed assertion\n", module, line); }
