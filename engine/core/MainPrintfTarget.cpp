/*
 * Keeps one process-wide target pointer behind a mutex, and a line count per thread that needs no
 * lock.
 */
#include "engine/core/MainPrintfTarget.h"

namespace {
// Recursive, so a thread that holds the lock from HoldMainPrintfTarget can still call
// GetMainPrintfTarget.
std::recursive_mutex g_targetMutex;
CMessageReceiverBase* g_target = nullptr;
thread_local int t_printCount = 0;
}  // namespace

CMessageReceiverBase* SetMainPrintfTarget(CMessageReceiverBase* target) {
    std::lock_guard<std::recursive_mutex> lock(g_targetMutex);
    CMessageReceiverBase* old = g_target;
    g_target = target;
    return old;
}

CMessageReceiverBase* GetMainPrintfTarget() {
    std::lock_guard<std::recursive_mutex> lock(g_targetMutex);
    return g_target;
}

int MainPrintfCountOnThisThread() { return t_printCount; }

std::unique_lock<std::recursive_mutex> HoldMainPrintfTarget() {
    // Counted before the lock is taken, whether or not a target is set.
    ++t_printCount;
    return std::unique_lock<std::recursive_mutex>(g_targetMutex);
}
