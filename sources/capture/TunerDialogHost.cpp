/*
 * Holds one process-wide dialog host pointer atomically; setting a new one returns the previous.
 */
#include "sources/capture/ITunerDialogHost.h"

#include <atomic>

namespace {
std::atomic<ITunerDialogHost*> g_host{nullptr};
}  // namespace

ITunerDialogHost* SetTunerDialogHost(ITunerDialogHost* host) { return g_host.exchange(host); }
ITunerDialogHost* GetTunerDialogHost() { return g_host.load(); }
