/*
 * Turns a position in one flat list of headings, special sources and devices into a pair of video
 * and audio sources. OnInitDialog reads the device names once; Items lays them out and OnSelect
 * decodes positions by the same counts, so the two must change together.
 */
#include "app/gui/dialogs/logic/CCaptureDeviceSelectTable.h"

#include "app/gui/dialogs/logic/CCaptureDeviceLists.h"
#include "sources/capture/CaptureTypes.h"

namespace {
const std::string kDevicePrefix = "directshow:";

bool IsDevice(const std::string& source) { return source.rfind(kDevicePrefix, 0) == 0; }
}  // namespace

void CCaptureDeviceSelectTable::OnInitDialog() {
    videoDeviceNames = CCaptureDeviceLists::VideoDevices();
    audioDeviceNames = CCaptureDeviceLists::AudioDevices();
}

std::vector<std::string> CCaptureDeviceSelectTable::Items() const {
    std::vector<std::string> items = {"   --- Special ---", "test (bounce)", "relay zel", "file...",
                                      "   --- Video ---"};
    items.insert(items.end(), videoDeviceNames.begin(), videoDeviceNames.end());
    items.push_back("   --- Audio ---");
    items.insert(items.end(), audioDeviceNames.begin(), audioDeviceNames.end());
    return items;
}

// An empty result means nothing was picked, and the caller keeps its former source. A device whose
// inputs can't be listed gives "unused" instead, so it can still be chosen.
std::string CCaptureDeviceSelectTable::PickInput(std::vector<std::string> names, bool listed, const PickItem& pick) {
    if (!listed) return "unused";
    int index = pick ? pick(names) : -1;
    if (index < 0 || index >= static_cast<int>(names.size())) return {};
    return names[static_cast<size_t>(index)];
}

// With 2 video devices and 1 audio device, positions 5 and 6 are video, 7 is the audio heading and
// 8 is audio; 9 and -1 fall to the last branch. Headings change nothing.
void CCaptureDeviceSelectTable::OnSelect(int position, const PickItem& pick, const ChooseFile& choose) {
    const int v = static_cast<int>(videoDeviceNames.size());
    const int a = static_cast<int>(audioDeviceNames.size());
    if (position == 0 || position == 4 || position == v + 5) return;
    if (position == 1 || position == 2) {
        videoSource = audioSource = position == 1 ? "test" : "stream:127.0.0.1:3301";
        videoPin.clear();
        audioPin.clear();
    } else if (position == 3) {
        std::string path;
        if (choose && choose(path)) {
            videoSource = audioSource = "file";
            videoPin.clear();
            audioPin.clear();
            file = path;
        }
    } else if (position >= 5 && position < v + 5) {
        const int device = position - 5;
        std::vector<std::string> names;
        bool listed = CCaptureDeviceLists::VideoInputs(device, names);
        std::string pin = PickInput(std::move(names), listed, pick);
        if (!pin.empty()) {
            videoSource = kDevicePrefix + videoDeviceNames[static_cast<size_t>(device)];
            videoPin = pin;
        }
        // An audio source that isn't a device, such as "test", is emptied; one with the device
        // prefix stays, so a video and an audio device can be chosen one after the other.
        if (!IsDevice(audioSource)) audioSource.clear();
    } else if (position > v + 5 && position < v + 6 + a) {
        const int device = position - v - 6;
        std::vector<std::string> names;
        bool listed = CCaptureDeviceLists::AudioPins(device, PIN_INPUT, names);
        std::string pin = PickInput(std::move(names), listed, pick);
        if (!pin.empty()) {
            audioSource = kDevicePrefix + audioDeviceNames[static_cast<size_t>(device)];
            audioPin = pin;
        }
        if (!IsDevice(videoSource)) videoSource.clear();
    } else {
        // No selection (or none the list holds).
        videoSource = audioSource = "unhandled special device error";
        videoPin.clear();
        audioPin.clear();
    }
}
