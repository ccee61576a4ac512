#pragma once
#include <cstddef>
#include <sys/types.h>

struct pollfd;

// Every system call of the video backend passes here, so that tests can stand a fake device in
// for the driver. Each call returns what the C call returns, with errno set on failure; the
// wrappers below retry EINTR.
class CV4l2System {
public:
    virtual ~CV4l2System() = default;
    virtual int Open(const char* path, int flags);
    virtual int Close(int fd);
    virtual int Ioctl(int fd, unsigned long request, void* arg);
    virtual void* Mmap(size_t length, int prot, int flags, int fd, off_t offset);
    virtual int Munmap(void* address, size_t length);
    virtual int Poll(pollfd* fds, unsigned count, int timeoutMs);

    // The process's real system calls.
    static CV4l2System& Real();

    // The same calls, retried while they fail with EINTR.
    int XOpen(const char* path, int flags);
    int XIoctl(int fd, unsigned long request, void* arg);
    int XPoll(pollfd* fds, unsigned count, int timeoutMs);
};
