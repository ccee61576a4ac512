#pragma once
#include <cstdio>

// Diagnostic lines of the live encoder, on standard output (not the engine's logger):
//   error: "<%c time>.<ms>-quorlin-3: message"   always written
//   debug: "<%T time>.<ms>-quorlin-7: message"   only while the debug switch is on
// The time comes from the process clock (CClock::Get()). Each line is written whole, in one
// write under a lock, so lines of different threads never interleave. Thread-safe.

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process-wide debug switch; off at start.
void SetLogDebug(bool on);
bool IsLogDebug();

// Where the lines go (nullptr: standard output). For tests; returns the previous target.
std::FILE* SetLogOutput(std::FILE* out);
