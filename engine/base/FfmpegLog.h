#pragma once
#include <string>

// FFmpeg's log, routed once for the whole process, so that FFmpeg prints nothing by itself.
// Every line FFmpeg writes up to its log level (av_log_get_level, INFO unless changed) goes to the
// process log (CLogger), up to 100 lines of one kind (the context's name and the line's format
// text) a minute. Errors and worse also reach the terminal, each kind at most once a minute.
// The minute is the process clock's (CClock::Get()); the next line of a kind let through says
// how many were held back meanwhile. Warnings and below reach the log only. Partial lines are
// joined per thread before they are judged.

// Sets FFmpeg's log callback. Idempotent and thread-safe; call it before FFmpeg is first used.
void InstallFfmpegLog();

// Where terminal lines go: one line without its newline. A sink returns false when it could not
// take the line, which then goes to stderr. nullptr (the default) writes to stderr. The controller
// sets its print path here while it lives. Thread-safe; the sink is called on FFmpeg's thread,
// outside every lock of this route.
using FfmpegTerminalSink = bool (*)(const std::string& line);
void SetFfmpegLogTerminal(FfmpegTerminalSink sink);

class CLogger;
// The logger lines go to; nullptr (the default) is the process logger. For tests.
void SetFfmpegLogLogger(CLogger* logger);

// Forgets which kinds were shown and when. For tests.
void ResetFfmpegLogKinds();
