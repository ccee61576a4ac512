#pragma once
#include "sources/capture/ICaptureBackend.h"

#include <memory>
#include <string>
#include <vector>

// The process's capture backends. The devices of the simulated file named by
// ORVANTE_CAPTURE_DEVICES come first (read afresh at each enumeration), then every added
// backend in the order it was added, then the machine's video nodes ("v4l2") and sound PCMs
// ("alsa"); Add and Remove by those names replace or drop them.
class CCaptureBackends {
public:
    // Adds a backend under a name, replacing one of the same name.
    static void Add(const std::string& name, std::shared_ptr<ICaptureBackend> backend);
    static void Remove(const std::string& name);
    static std::vector<CaptureDeviceEntry> Enumerate(CaptureKind kind);
};
