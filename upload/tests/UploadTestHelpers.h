#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/CStreamChunk.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/PrintCapture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

inline std::vector<uint8_t> ChunkBytes(uint32_t sequence, size_t length) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(sequence * 31 + i * 13 + (i >> 8));
    return v;
}

// A MSG_STREAM_CHUNK message as the wrapper builds it.
inline CMessage MakeChunkMessage(uint32_t sequence, const std::vector<uint8_t>& bytes, const char* tag = "kel") {
    auto* chunk = new CStreamChunk;
    chunk->sequence = sequence;
    std::strncpy(chunk->tag, tag, sizeof(chunk->tag) - 1);
    chunk->length = static_cast<uint32_t>(bytes.size());
    chunk->data = new uint8_t[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty()) std::memcpy(chunk->data, bytes.data(), bytes.size());
    return CMessage(MSG_STREAM_CHUNK, chunk, true, ROUTE_LOCAL);
}

struct SocketPair {
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int Give() {
        int fd = fds[0];
        fds[0] = -1;
        return fd;
    }
    void Write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    std::vector<uint8_t> ReadAvailable() {
        std::vector<uint8_t> out(1 << 16);
        ssize_t n = recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    int fds[2] = {-1, -1};
};
