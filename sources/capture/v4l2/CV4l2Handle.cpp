/*
 * Opens the node on demand under a double-checked lock, so concurrent first callers share one
 * descriptor; a failed open is tried again next time.
 */
#include "sources/capture/v4l2/CV4l2Handle.h"

#include <cerrno>
#include <fcntl.h>

int CV4l2Handle::Fd() {
    int fd = m_fd;
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) m_fd = m_system.XOpen(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd;
}

int CV4l2Handle::Ioctl(unsigned long request, void* arg) {
    int fd = Fd();
    if (fd < 0) return -1;
    return m_system.XIoctl(fd, request, arg);
}
