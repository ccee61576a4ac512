#pragma once
#include "engine/base/CWakeEvent.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <string>

class CMessageReceiverBase;

// Reads lines from a file descriptor (standard input) on a thread of its own and posts each
// to the controller as a command, until end of input or Stop.
class CStdinReader {
public:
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

    CMessageReceiverBase* m_controller;
    int m_fd;
    ThreadId m_thread = 0;
    std::atomic<bool> m_stop{false};
    CWakeEvent m_wake;  // wakes the reader blocked on the descriptor for Stop
};
