#pragma once
#include "engine/base/CWakeEvent.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <string>

class CMessageReceiverBase;

// Reads lines from a file descriptor (standard input) on a thread of its own and posts each
// to the controller as a command, until end of input or Stop. Each byte is looked at once; a
// line longer than kMaxLineBytes is refused with a printed line and its bytes are dropped.
class CStdinReader {
public:
    static constexpr size_t kMaxLineBytes = 1024 * 1024;

    explicit CStdinReader(CMessageReceiverBase* controller, int fd = 0);
    ~CStdinReader();
    CStdinReader(const CStdinReader&) = delete;
    CStdinReader& operator=(const CStdinReader&) = delete;

    bool Start();
    // Ends the reading at once (a command waiting for room gives up within 100 ms) and waits
    // for the thread.
    void Stop();

private:
    static void Entry(void* self);
    void Run();
    void Post(std::string line);
    // Takes the complete lines of what was read; keeps the unfinished end.
    void TakeLines(const char* data, size_t n);

    std::string m_pending;     // the line read so far
    bool m_discarding = false;  // the current line passed the limit: dropped up to its end

    CMessageReceiverBase* m_controller;
    int m_fd;
    ThreadId m_thread = 0;
    std::atomic<bool> m_stop{false};
    CWakeEvent m_wake;  // wakes the reader blocked on the descriptor for Stop
};
