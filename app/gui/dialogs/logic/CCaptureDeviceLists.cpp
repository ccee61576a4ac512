#include "app/gui/dialogs/logic/CCaptureDeviceLists.h"

#include "sources/capture/CAudioCapture.h"
#include "sources/capture/CVideoCapture.h"

std::vector<std::string> CCaptureDeviceLists::VideoDevices() {
    std::vector<std::string> names;
    CVideoCapture capture(nullptr);
    capture.EnumCaptureDevices(&names);
    return names;
}

std::vector<std::string> CCaptureDeviceLists::AudioDevices() {
    std::vector<std::string> names;
    CAudioCapture capture(nullptr);
    capture.EnumCaptureDevices(&names);
    return names;
}

bool CCaptureDeviceLists::VideoInputs(int index, std::vector<std::string>& names) {
    names.clear();
    CVideoCapture capture(nullptr);
    // A failed format choice still leaves the graph, and with it the crossbar, to look at.
    capture.Init(0, index);
    if (capture.EnumPinsOnCaptureFilter(names) < 0) {
        names.clear();
        return false;
    }
    return true;
}

bool CCaptureDeviceLists::AudioPins(int index, int direction, std::vector<std::string>& names) {
    names.clear();
    CAudioCapture capture(nullptr);
    // A device at another rate still has its pins.
    capture.Init(index);
    if (capture.EnumCaptureDevicePins(names, direction) < 0) {
        names.clear();
        return false;
    }
    return true;
}
