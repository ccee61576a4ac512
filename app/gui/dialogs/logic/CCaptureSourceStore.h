#pragma once
#include "app/gui/dialogs/logic/CCaptureSourceChoice.h"

#include <functional>
#include <string>

// The input-source choice in sources.cfg: read to open the dialog, written back after OK. Only
// keys the file already holds are written, each line in place, so its comments, blank lines
// and order stay.
class CCaptureSourceStore {
public:
    using PrintLine = std::function<void(const std::string& line)>;

    // The six keys (missing ones read as empty); video and audio are set for non-empty device
    // names. False when the file cannot be read.
    static bool Load(const std::string& path, CCaptureSourceChoice& choice);

    // Reads the file afresh and stores the kind and, for "cap", the device pair, for "file",
    // the path. A key the file lacks, or a value it refuses, is not stored and gets one line
    // naming it. False when the file cannot be read (nothing is stored).
    static bool Store(const std::string& path, const CCaptureSourceChoice& choice, const PrintLine& print);
};
