/*
 * Formats each message of the ALSA library into one log entry at notice level, through a handler
 * installed once for the process.
 */
#include "sources/capture/alsa/AlsaErrorLog.h"

#include "engine/base/CLogger.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
void ToLog(const char* file, int line, const char* function, int error, const char* format, ...) {
    // Longer messages are cut at 1023 characters; vsnprintf always terminates the text.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
    va_end(args);
    std::string entry = std::string("ALSA lib ") + (file != nullptr ? file : "?") + ":" + std::to_string(line) + ":(" +
                        (function != nullptr ? function : "?") + ") " + text;
    // A nonzero code adds its description after a colon.
    if (error != 0) entry += std::string(": ") + snd_strerror(error);
    Log(entry, LOGLEVEL_NOTICE);
}
}  // namespace

void RouteAlsaErrorsToLog() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&ToLog); });
}
