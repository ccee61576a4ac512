#pragma once
#include "engine/core/CMessageReceiverBase.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// The headless program's listener: printed texts and graph listings become lines on a stream,
// flushed one by one.
class CStdoutListener : public CMessageReceiverBase {
public:
    // Bursts of printed lines (a script adding a thousand nodes) outrun a terminal for a while;
    // only output that stays blocked loses lines.
    static constexpr int kStdoutQueueLimit = 4096;

    explicit CStdoutListener(std::FILE* out = stdout) : m_out(out) { SetQueueLimit(kStdoutQueueLimit); }
    ~CStdoutListener() override;

    int OnMessage(CMessage msg) override;
    // Counts what a full queue refuses (output blocked), to be told once output flows again.
    int PostMessage(CMessage msg) override;

private:
    // Writes every piece between CR and LF characters that is not empty as a line of its own.
    void WriteLines(const std::string& text);

    std::FILE* m_out;
    std::atomic<int64_t> m_dropped{0};
};
