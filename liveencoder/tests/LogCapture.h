#pragma once
#include "liveencoder/LiveLog.h"

#include <cstdio>
#include <string>

// Sends the live encoder's lines to a temporary file for the life of the object.
class LogCapture {
public:
    LogCapture() : m_file(std::tmpfile()) { m_previous = SetLogOutput(m_file); }
    ~LogCapture() {
        SetLogOutput(m_previous);
        std::fclose(m_file);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, n);
        std::fseek(m_file, 0, SEEK_END);
        return text;
    }
    bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

private:
    std::FILE* m_file;
    std::FILE* m_previous = nullptr;
};
