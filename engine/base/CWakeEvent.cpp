#include "engine/base/CWakeEvent.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

CWakeEvent::CWakeEvent() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeEvent::~CWakeEvent() {
    if (m_fd >= 0) close(m_fd);
}

void CWakeEvent::Signal() {
    if (m_fd < 0) return;
    const uint64_t one = 1;
    // EAGAIN only when the counter is at its limit, and then it is readable already.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CWakeEvent::Clear() {
    if (m_fd < 0) return;
    uint64_t count = 0;
    while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}
