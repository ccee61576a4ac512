/*
 * Holds the loss count and the begun flag as independent atomics, so threads use them without a
 * lock.
 */
#include "engine/core/ShutdownLoss.h"

#include <atomic>

namespace {
std::atomic<int64_t> g_shutdownLoss{0};
std::atomic<bool> g_shutdownBegun{false};
}  // namespace

void NoteShutdownLoss(int64_t count) {
    // Zero and negative counts are ignored, so no caller can lower the total.
    if (count > 0) g_shutdownLoss += count;
}

int64_t ShutdownLossCount() { return g_shutdownLoss.load(); }

void NoteShutdownBegun() { g_shutdownBegun = true; }

bool ShutdownBegun() { return g_shutdownBegun.load(); }

void ResetShutdownLoss() {
    g_shutdownLoss = 0;
    g_shutdownBegun = false;
}
