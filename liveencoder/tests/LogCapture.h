#pragma once
#include "liveencoder/base/LiveLog.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Sends the live encoder's lines to memory for the life of the object. Read the text while no
// other thread logs.
class LogCapture {
public:
    LogCapture() : m_file(open_memstream(&m_buffer, &m_size)) { m_previous = SetLogOutput(m_file); }
    ~LogCapture() {
        SetLogOutput(m_previous);
        std::fclose(m_file);
        std::free(m_buffer);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() {
        std::fflush(m_file);
        return std::string(m_buffer, m_size);
    }
    bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    std::FILE* m_file;
    std::FILE* m_previous = nullptr;
};
