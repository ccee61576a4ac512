#pragma once

class CMessageReceiverBase;

// The system's printf: formats into a 64 KiB buffer that begins "printf " and posts it as a
// text command to the controller. -1 when there is no controller.
int MainPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// How many lines MainPrintf was asked for on the calling thread so far.
int MainPrintfCountOnThisThread();

// The receiver that MainPrintf posts to: the controller sets itself, tests may set their own.
// nullptr clears it. Returns the previous target.
CMessageReceiverBase* SetMainPrintfTarget(CMessageReceiverBase* target);
CMessageReceiverBase* GetMainPrintfTarget();
