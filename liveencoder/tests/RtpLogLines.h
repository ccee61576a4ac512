/*
 * The constructor installs an observer that appends to lines and keeps the replaced one for the
 * destructor to put back, so nested objects must end in reverse order.
 */
#pragma once
// Captures the RTP library's log lines for the life of the object.
#include "liveencoder/lib/rtp/RtpLog.h"

#include <string>
#include <vector>

struct RtpLogLines {
    std::vector<std::string> lines;
    RtpLogObserver previous;
    RtpLogLines() {
        previous = SetRtpLogObserver([this](int, const std::string& m) { lines.push_back(m); });
    }
    ~RtpLogLines() { SetRtpLogObserver(previous); }
    // The observer holds this object's address, which a copy would not share.
    RtpLogLines(const RtpLogLines&) = delete;
    RtpLogLines& operator=(const RtpLogLines&) = delete;
    int Count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    bool Has(const std::string& part) const { return Count(part) > 0; }
};
