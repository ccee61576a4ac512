#pragma once
#include <string>
#include <vector>

// The device and pin lists the selection dialogs show, each read through a fresh capture object
// without receiver that is gone before the call returns, so no capture graph outlives a query.
class CCaptureDeviceLists {
public:
    static std::vector<std::string> VideoDevices();
    static std::vector<std::string> AudioDevices();
    // Inputs of the crossbar in front of video device index; false (and no names) when the
    // device has none or it cannot be read.
    static bool VideoInputs(int index, std::vector<std::string>& names);
    // Pins of audio device index of one direction (PIN_INPUT, PIN_ANY...); false (and no
    // names) when they cannot be listed.
    static bool AudioPins(int index, int direction, std::vector<std::string>& names);
};
