#pragma once
#include <functional>
#include <string>
#include <vector>

// The rules of the capture-source list: three special sources and every video and audio
// capture device under headings, and what choosing each position makes of the chosen sources.
// Picking a device's input and choosing a file are handed to the caller's functions.
class CCaptureDeviceSelectTable {
public:
    // Shows the items and returns the index picked, or -1 for none (Cancel).
    using PickItem = std::function<int(const std::vector<std::string>& items)>;
    // Asks for a file; false on Cancel.
    using ChooseFile = std::function<bool(std::string& path)>;

    // Enumerates the devices.
    void OnInitDialog();
    // The list as shown, headings included.
    std::vector<std::string> Items() const;
    // A selection change to position (-1: no selection).
    void OnSelect(int position, const PickItem& pick, const ChooseFile& choose);

    std::string videoSource;
    std::string audioSource;
    bool videoEnabled = false;
    bool audioEnabled = false;
    std::string audioPin;
    std::string videoPin;
    std::string file;
    std::vector<std::string> videoDeviceNames;
    std::vector<std::string> audioDeviceNames;

private:
    static std::string PickInput(std::vector<std::string> names, bool listed, const PickItem& pick);
};
