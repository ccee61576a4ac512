/*
 * Moves the input-source choice between a key-value file and a CCaptureSourceChoice. Load copies
 * the keys into the struct and derives the two check flags from the device names. Store picks the
 * keys that belong to the kind, then sets those the freshly loaded file already has.
 */
#include "app/gui/dialogs/logic/CCaptureSourceStore.h"

#include "engine/base/CKeyValueFile.h"

#include <utility>
#include <vector>

bool CCaptureSourceStore::Load(const std::string& path, CCaptureSourceChoice& choice) {
    CKeyValueFile file;
    if (file.Load(path) != S_OK) return false;
    choice.kind = file.Get("selecteddevice");
    choice.file = file.Get("file");
    choice.videoDevice = file.Get("videocapturedevice");
    choice.videoPin = file.Get("videoinputpin");
    choice.audioDevice = file.Get("audiocapturedevice");
    choice.audioPin = file.Get("audioinputpin");
    // No key is read for the check boxes: a stored device name stands for a checked box, an empty
    // one for an unchecked box.
    choice.video = !choice.videoDevice.empty();
    choice.audio = !choice.audioDevice.empty();
    return true;
}

bool CCaptureSourceStore::Store(const std::string& path, const CCaptureSourceChoice& choice, const PrintLine& print) {
    CKeyValueFile file;
    if (file.Load(path) != S_OK) return false;
    // A kind other than "cap" or "file" stores this one key and leaves the device and path lines
    // alone.
    std::vector<std::pair<std::string, std::string>> keys = {{"selecteddevice", choice.kind}};
    if (choice.kind == "cap") {
        keys.push_back({"videocapturedevice", choice.videoDevice});
        keys.push_back({"videoinputpin", choice.videoPin});
        keys.push_back({"audiocapturedevice", choice.audioDevice});
        keys.push_back({"audioinputpin", choice.audioPin});
    } else if (choice.kind == "file") {
        keys.push_back({"file", choice.file});
    }
    for (const auto& [key, value] : keys) {
        // A key the file lacks would only enter the map, never the file: say so.
        if (file.GetValues().count(key) == 0) {
            if (print) print(path + " has no \"" + key + "\" line: the choice for it is not stored");
            continue;
        }
        // A refused value does not end the loop, and the result stays true.
        if (!file.Set(key, value) && print) print(path + ": \"" + key + "\" not stored: " + file.GetLastError());
    }
    return true;
}
