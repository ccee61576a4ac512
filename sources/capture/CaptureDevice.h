#pragma once
#include "sources/capture/ICaptureDevice.h"

#include <memory>
#include <string>

// One enumerated device: its name and the bound device.
struct CaptureDevice {
    std::string name;
    std::shared_ptr<ICaptureDevice> device;
};
