/*
 * Holds one bound UDP socket for a test: the constructor opens and binds it, Port tells a sender
 * where to aim, and Receive waits for a datagram.
 */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

// A UDP receiver on 127.0.0.1 (or the address given) with a port of the system's choice.
class UdpTestReceiver {
public:
    // The address is taken in network byte order, the port in host order. With port 0 the system
    // chooses, so getsockname reads the real number back.
    explicit UdpTestReceiver(uint32_t bindAddress = htonl(INADDR_LOOPBACK), uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = bindAddress;
        a.sin_port = htons(port);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    ~UdpTestReceiver() { close(m_fd); }
    UdpTestReceiver(const UdpTestReceiver&) = delete;
    UdpTestReceiver& operator=(const UdpTestReceiver&) = delete;

    uint16_t Port() const { return m_port; }
    // One datagram, or nothing after the time.
    std::vector<uint8_t> Receive(int timeoutMs = 3000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return {};
        // Larger than the biggest UDP datagram, so none is cut short. An empty datagram gives the
        // same empty vector as a timeout.
        std::vector<uint8_t> b(70000);
        ssize_t n = recv(m_fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};
