#pragma once
#include <string>

// What the input-source dialog is opened with and hands back on OK: the kind of source
// ("test", "file", "cap" or whatever sources.cfg held) and its file or device pair.
struct CCaptureSourceChoice {
    std::string kind;
    std::string file;
    std::string videoDevice;
    std::string videoPin;
    std::string audioDevice;
    std::string audioPin;
    bool video = false;
    bool audio = false;
};
