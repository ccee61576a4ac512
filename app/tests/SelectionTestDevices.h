#pragma once
// Simulated capture devices for the selection dialogs' tests: two cameras (one behind a crossbar
// with a tuner) and two microphones, through the devices file for the scope of a test. The
// machine's own devices are hidden meanwhile, so that the lists hold exactly these.
#include "sources/capture/CCaptureBackends.h"
#include "sources/capture/CSimulatedCaptureBackend.h"
#include "sources/capture/alsa/CAlsaCaptureBackend.h"
#include "sources/capture/v4l2/CV4l2CaptureBackend.h"
#include "testsupport/TempDir.h"

#include <memory>

#include <cstdlib>
#include <string>

namespace selecttest {

inline const char* const kTwoOfEach =
    "video name=\"Studio Camera\" layouts=YUY2 size=176x144\n"
    "video name=\"TV Card Capture\" layouts=YUY2 size=176x144 crossbar=tuner,composite,svideo,audiotuner\n"
    "audio name=\"Line Mic\" pins=\"Line In,Mic In\"\n"
    "audio name=\"USB Audio\" pins=\"Front Mic\"\n";

class ScopedDevicesFile {
public:
    explicit ScopedDevicesFile(const std::string& devices = kTwoOfEach) {
        if (const char* old = std::getenv("ORVANTE_CAPTURE_DEVICES")) m_saved = old, m_hadFile = true;
        m_dir.Write("devices.txt", devices);
        setenv("ORVANTE_CAPTURE_DEVICES", m_dir.File("devices.txt").c_str(), 1);
        CCaptureBackends::Add("v4l2", std::make_shared<CSimulatedCaptureBackend>());
        CCaptureBackends::Add("alsa", std::make_shared<CSimulatedCaptureBackend>());
    }
    ~ScopedDevicesFile() {
        CCaptureBackends::Add("v4l2", std::make_shared<CV4l2CaptureBackend>());
        CCaptureBackends::Add("alsa", std::make_shared<CAlsaCaptureBackend>());
        if (m_hadFile)
            setenv("ORVANTE_CAPTURE_DEVICES", m_saved.c_str(), 1);
        else
            unsetenv("ORVANTE_CAPTURE_DEVICES");
    }

private:
    TempDir m_dir;
    std::string m_saved;
    bool m_hadFile = false;
};

}  // namespace selecttest
