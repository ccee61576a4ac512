#include "app/CStdinReader.h"

#include "engine/core/CMessageReceiverBase.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

CStdinReader::CStdinReader(CMessageReceiverBase* controller, int fd) : m_controller(controller), m_fd(fd) {}

CStdinReader::~CStdinReader() { Stop(); }

bool CStdinReader::Start() {
    if (m_thread != 0) return false;
    m_stop = false;
    m_wake.Clear();
    return StartThread(&m_thread, &CStdinReader::Entry, this) == S_OK;
}

void CStdinReader::Stop() {
    m_stop = true;
    m_wake.Signal();
    if (m_thread != 0) JoinThread(&m_thread);
}

void CStdinReader::Entry(void* self) { static_cast<CStdinReader*>(self)->Run(); }

void CStdinReader::Post(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    // A full queue is waited out rather than losing the command.
    while (!m_stop && m_controller->PostTextWaiting(line.c_str(), 100000) != 0) {
    }
}

void CStdinReader::Run() {
    std::string pending;
    char buf[4096];
    while (!m_stop) {
        // Blocks until input or Stop; without the wake descriptor Stop is seen within 100 ms.
        pollfd pfd[2] = {{m_fd, POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
        int ready = poll(pfd, m_wake.IsValid() ? 2 : 1, m_wake.IsValid() ? -1 : 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 || pfd[0].revents == 0) continue;
        ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;  // end of input ends only the reading
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            Post(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    if (!m_stop) Post(pending);  // a last line without its line end
}
