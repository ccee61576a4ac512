/*
 * Forwards each virtual call straight to the C library, while the X wrappers loop over the virtual
 * versions, so an override in a derived class gets the same EINTR retries. Other errors end the
 * loop and reach the caller with errno intact.
 */
#include "sources/capture/v4l2/CV4l2System.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int CV4l2System::Open(const char* path, int flags) { return ::open(path, flags); }
int CV4l2System::Close(int fd) { return ::close(fd); }
int CV4l2System::Ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* CV4l2System::Mmap(size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}
int CV4l2System::Munmap(void* address, size_t length) { return ::munmap(address, length); }
int CV4l2System::Poll(pollfd* fds, unsigned count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

CV4l2System& CV4l2System::Real() {
    static CV4l2System system;
    return system;
}

int CV4l2System::XOpen(const char* path, int flags) {
    int r;
    do r = Open(path, flags);
    while (r < 0 && errno == EINTR);
    return r;
}

int CV4l2System::XIoctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = Ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Each retry passes the full timeout again, so a wait of 100 ms interrupted after 60 ms can last
// about 160 ms in total.
int CV4l2System::XPoll(pollfd* fds, unsigned count, int timeoutMs) {
    int r;
    do r = Poll(fds, count, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r;
}
