#pragma once
#include "engine/core/MainPrintfTarget.h"

#include <string>

// The system's printf: formats into a 64 KiB buffer that begins "printf " and posts it as a
// text command to the controller (the MainPrintf target). -1 when there is no controller.
int MainPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a text of any length, many lines at once (a listing), as one command to the controller:
// it reaches the listeners whole or, past the print cap, not at all (and is then counted). -1
// when there is no controller.
int MainPrintText(const std::string& text);
