#pragma once
#include "sources/capture/CaptureTypes.h"

#include <memory>
#include <string>
#include <vector>

class ICaptureDevice;

// One entry of a backend's device list, before binding: the names a device may carry, and
// the device itself (null when it cannot be bound).
struct CaptureDeviceEntry {
    bool hasDescription = false;
    std::string description;
    bool hasFriendlyName = false;
    std::string friendlyName;
    std::shared_ptr<ICaptureDevice> device;
};

// A source of capture devices: the simulated devices, V4L2, ALSA. Enumerate runs on the
// caller's thread and may be called again at any time.
class ICaptureBackend {
public:
    virtual ~ICaptureBackend() = default;
    virtual std::vector<CaptureDeviceEntry> Enumerate(CaptureKind kind) = 0;
};
