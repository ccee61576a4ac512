#pragma once

// A file descriptor that a thread blocked in poll() can be woken through: Signal makes it
// readable until Clear. Loops that wait for sockets or standard input wait on it as well, so a
// stop or new work ends the wait at once rather than at the next timeout.
class CWakeEvent {
public:
    CWakeEvent();
    ~CWakeEvent();
    CWakeEvent(const CWakeEvent&) = delete;
    CWakeEvent& operator=(const CWakeEvent&) = delete;

    // -1 when the descriptor could not be made; Signal and Clear then do nothing.
    int Fd() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    // Safe from any thread; signals add up until one Clear takes them all.
    void Signal();
    void Clear();

private:
    int m_fd = -1;
};
