#pragma once
#include "engine/core/MainPrintfTarget.h"

// The system's printf: formats into a 64 KiB buffer that begins "printf " and posts it as a
// text command to the controller (the MainPrintf target). -1 when there is no controller.
int MainPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
