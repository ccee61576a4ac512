#pragma once
#include "sources/capture/ICaptureBackend.h"
#include "sources/capture/v4l2/CV4l2System.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CV4l2CaptureDevice;

// The video capture nodes video0, video1... of a folder (/dev), in number order: those that
// capture video by streaming, named by their card; nodes sharing a card name get their bus.
class CV4l2CaptureBackend : public ICaptureBackend {
public:
    explicit CV4l2CaptureBackend(CV4l2System& system = CV4l2System::Real(), std::string folder = "/dev");

    std::vector<CaptureDeviceEntry> Enumerate(CaptureKind kind) override;

private:
    CV4l2System& m_system;
    std::string m_folder;
    std::mutex m_mutex;
    // Devices already handed out, so that a second listing gives the same objects.
    std::map<std::string, std::shared_ptr<CV4l2CaptureDevice>> m_devices;
};
