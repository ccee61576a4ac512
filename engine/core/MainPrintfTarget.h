#pragma once
#include <mutex>

class CMessageReceiverBase;

// Where printed lines go. It sits below both MainPrintf, which formats the lines, and the
// receiver base, which posts them (CMessageReceiverBase::PostPrintedLine) and prints its own
// "message queue full" that way, so neither of the two needs the other.

// The receiver that MainPrintf posts to: the controller sets itself, tests may set their own.
// nullptr clears it. Returns the previous target. Waits while a line is being posted.
CMessageReceiverBase* SetMainPrintfTarget(CMessageReceiverBase* target);
CMessageReceiverBase* GetMainPrintfTarget();

// How many lines MainPrintf was asked for on the calling thread so far.
int MainPrintfCountOnThisThread();

// For the poster: counts one line on the calling thread and holds the target for as long as the
// lock lives, so that it cannot be cleared and deleted while the line is posted to it.
std::unique_lock<std::recursive_mutex> HoldMainPrintfTarget();
