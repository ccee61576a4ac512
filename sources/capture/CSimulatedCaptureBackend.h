#pragma once
#include "sources/capture/ICaptureBackend.h"
#include "sources/capture/SimulatedDeviceConfig.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSimulatedCaptureDevice;

// Simulated capture devices, described in code (AddDevice) or in the devices file: one device
// per line, "video" or "audio" followed by key=value words (values with blanks in double
// quotes); "#" starts a comment line. README.md lists the keys.
class CSimulatedCaptureBackend : public ICaptureBackend {
public:
    std::shared_ptr<CSimulatedCaptureDevice> AddDevice(const SimulatedDeviceConfig& config);

    // Reads the file; false when it cannot be read (missing, no regular file, larger than
    // kMaxFileBytes: it is never waited on), with the reason in errors. Lines that cannot be
    // read are skipped, each with a text in errors.
    bool LoadFile(const std::string& path, std::string* errors = nullptr);
    // The same for text in memory.
    void LoadText(const std::string& text, std::string* errors = nullptr);
    // One line into a device description; false (with a reason) when it is not one.
    static bool ParseLine(const std::string& line, SimulatedDeviceConfig& config, std::string& reason);

    // The largest devices file read: a few lines per device.
    static constexpr size_t kMaxFileBytes = 1024 * 1024;

    std::vector<CaptureDeviceEntry> Enumerate(CaptureKind kind) override;

private:
    struct Entry {
        SimulatedDeviceConfig config;
        std::shared_ptr<CSimulatedCaptureDevice> device;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_devices;
};
