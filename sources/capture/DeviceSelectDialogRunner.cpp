/*
 * Keeps one process-wide dialog function and runs it on request, answering 0 when none is
 * installed.
 */
#include "sources/capture/DeviceSelectDialogRunner.h"

#include <atomic>

namespace {
std::atomic<DeviceSelectDialogRunner> g_runner{nullptr};
}  // namespace

DeviceSelectDialogRunner SetDeviceSelectDialogRunner(DeviceSelectDialogRunner runner) {
    return g_runner.exchange(runner);
}

DeviceSelectDialogRunner GetDeviceSelectDialogRunner() { return g_runner.load(); }

int RunDeviceSelectDialog() {
    // Loaded once, so the null check and the call see the same pointer.
    DeviceSelectDialogRunner runner = g_runner.load();
    return runner != nullptr ? runner() : 0;
}
