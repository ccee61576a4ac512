#pragma once
#include <functional>
#include <string>

// Messages of the RTP session library. Levels 0 to 3 are printed to standard output as
// "HH:MM:SS.mmm-rtp-LEVEL: message"; higher levels are only passed to the observer.
void RtpLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Messages of the host-address helpers ("net"): levels 0 to 7 are printed.
void LibLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sees every message of both logs, printed or not (level, message without prefix). For tests;
// an empty function removes it. Returns the previous observer.
using RtpLogObserver = std::function<void(int level, const std::string& message)>;
RtpLogObserver SetRtpLogObserver(RtpLogObserver observer);

// Internal consistency check of the library: prints "file:line: failed assertion" to stderr.
void RtpAssertFailed(const char* module, unsigned line);
#define RTP_CHECK(cond, module)                         \
    do {                                                \
        if (!(cond)) RtpAssertFailed(module, __LINE__); \
    } while (0)

// An error line of the live encoder (LogError), also shown to the observer.
void RtpErrorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
