#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

// Two connected local stream sockets: a connection under test takes fds[0], the test plays the
// peer on fds[1].
struct SocketPair {
    SocketPair() { ok = socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // The connection takes over fds[0].
    int Give() {
        int fd = fds[0];
        fds[0] = -1;
        return fd;
    }
    // Writes all bytes to the peer end; stops at the first failure.
    void Write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // What the peer end can read without waiting.
    std::vector<uint8_t> ReadAvailable() {
        std::vector<uint8_t> out(1 << 16);
        ssize_t n = recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    int fds[2] = {-1, -1};
    bool ok = false;
};
