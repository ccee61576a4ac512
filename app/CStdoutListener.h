#pragma once
#include "engine/core/CMessageReceiverBase.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// The headless program's listener: printed texts and graph listings become lines on a stream,
// flushed one by one.
class CStdoutListener : public CMessageReceiverBase {
public:
    // Bursts of printed lines (a script adding a thousand nodes) outrun a terminal for a while;
    // only output that stays blocked past this many waiting texts loses lines.
    static constexpr int kStdoutQueueLimit = 4096;
    static constexpr int kStdoutBacklog = kStdoutQueueLimit;

    // backlog: how many texts may wait for the stream before later ones are dropped.
    explicit CStdoutListener(std::FILE* out = stdout, int backlog = kStdoutBacklog);
    ~CStdoutListener() override;

    int OnMessage(CMessage msg) override;
    // Printed texts and listings past the backlog are counted, and the count is queued as a line
    // of its own where they went missing, ahead of the next text that fits.
    int PostMessage(CMessage msg) override;

private:
    // Writes every piece between CR and LF characters that is not empty as a line of its own,
    // control characters escaped.
    void WriteLines(const std::string& text);

    std::FILE* m_out;
    int m_backlog;
    std::mutex m_postMutex;  // keeps a count and the text after it together
    int64_t m_dropped = 0;
};
