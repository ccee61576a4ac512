/*
 * Opens, uses and closes UDP sockets over IPv4, looks up the host's own address and parses address
 * texts. UdpOpen fills a heap record step by step and gives it up through Fail when a required
 * step fails; the caller owns the finished record until UdpClose. The socket is never connected:
 * both send functions build the target of each datagram from the record. Addresses are kept there
 * in network byte order, ports in host order until they reach a socket structure. IPv6 texts are
 * parsed but not used for sending.
 */
#include "liveencoder/lib/rtp/UdpNet.h"

#include "liveencoder/lib/rtp/RtpLog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kReceiveBuffer = 65536;

// First IPv4 address of a host name (network order), or false.
bool ResolveIpv4(const char* name, uint32_t& out) {
    // Asking for AF_INET alone makes the cast to sockaddr_in valid. The lookup may block on a name
    // server, and out is written only on success.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

std::string DottedText(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

sockaddr_in Destination(const UdpSocket* s) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s->transmitPort);
    to.sin_addr.s_addr = s->destinationAddress;
    return to;
}

// Closes and frees a half-made record.
UdpSocket* Fail(UdpSocket* s) {
    // Closing the socket also leaves a multicast group it had joined, so UdpOpen has nothing else
    // to undo.
    if (s->descriptor >= 0) close(s->descriptor);
    delete s;
    return nullptr;
}

}  // namespace

bool IsMulticastAddress(uint32_t networkOrder) { return (ntohl(networkOrder) >> 28) == 0xE; }

void UdpSocketError(const char* format, ...) {
    // Saved first, because the formatting calls may change errno. Callers whose failure is not
    // reported through errno set it to 0 beforehand, which prints as "0".
    int error = errno;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const char* name = error ? strerrorname_np(error) : nullptr;
    RtpLog(1, "ERROR: %s, (%d - %s)", text, error, name ? name : "0");
}

UdpSocket* UdpOpen(const char* address, uint16_t receivePort, uint16_t transmitPort, const char* interfaceAddress,
                   int ttl) {
    auto* s = new UdpSocket;
    s->receivePort = receivePort;
    s->transmitPort = transmitPort;
    s->ttl = ttl;

    uint8_t quad[4];
    if (address && ParseIpv4Address(address, quad)) {
        memcpy(&s->destinationAddress, quad, 4);
    } else if (!address || !ResolveIpv4(address, s->destinationAddress)) {
        errno = 0;
        UdpSocketError("Can't resolve IP address for %s", address ? address : "(null)");
        return Fail(s);
    }
    if (interfaceAddress) {
        // The interface must be dotted text, not a host name, and is checked even for a unicast
        // destination.
        if (!ParseIpv4Address(interfaceAddress, quad)) {
            RtpLog(3, "Illegal interface specification");
            return Fail(s);
        }
        memcpy(&s->interfaceAddress, quad, 4);
    }

    s->descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->descriptor < 0) {
        UdpSocketError("socket");
        return Fail(s);
    }
    int size = kReceiveBuffer;
    if (setsockopt(s->descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        UdpSocketError("setsockopt SO_RCVBUF");
        return Fail(s);
    }
    int got = 0;
    socklen_t gotLength = sizeof got;
    // The kernel may grant less than requested without an error, so the size is read back. A small
    // buffer is logged and does not stop the opening.
    if (getsockopt(s->descriptor, SOL_SOCKET, SO_RCVBUF, &got, &gotLength) != 0) {
        UdpSocketError("getsockopt SO_RCVBUF");
    } else if (got < size) {
        RtpLog(4,
               "Failed to set the RCVBUF to %d, only could set %d\n. Check the Max kernel receive buffer size "
               "using \"sysctl net.core.rmem_max\"\n",
               size, got);
    }
    int on = 1;
    // Has to come before bind, which is where address reuse is decided.
    if (setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        UdpSocketError("setsockopt SO_REUSEADDR");
        return Fail(s);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(receivePort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s->descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        UdpSocketError("bind: port %d", receivePort);
        return Fail(s);
    }

    if (IsMulticastAddress(s->destinationAddress)) {
        // Joining concerns reception; the TTL and IP_MULTICAST_IF options below concern sending.
        // The ttl argument is applied to multicast only, so a unicast socket keeps the system's
        // value.
        ip_mreq group{};
        group.imr_multiaddr.s_addr = s->destinationAddress;
        group.imr_interface.s_addr = s->interfaceAddress;
        if (setsockopt(s->descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            UdpSocketError("setsockopt IP_ADD_MEMBERSHIP");
            return Fail(s);
        }
        int hops = ttl;
        if (setsockopt(s->descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
            UdpSocketError("setsockopt IP_MULTICAST_TTL");
            return Fail(s);
        }
        if (interfaceAddress) {
            in_addr via{};
            via.s_addr = s->interfaceAddress;
            if (setsockopt(s->descriptor, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
                UdpSocketError("setsockopt IP_MULTICAST_IF");
                return Fail(s);
            }
        }
    }
    // address cannot be null here, since null took the failure branch at the top.
    s->address = address;
    return s;
}

void UdpClose(UdpSocket* s) {
    if (!s) return;
    if (s->descriptor >= 0 && IsMulticastAddress(s->destinationAddress)) {
        ip_mreq group{};
        group.imr_multiaddr.s_addr = s->destinationAddress;
        group.imr_interface.s_addr = s->interfaceAddress;
        // Needs the descriptor still open and the same group and interface pair that UdpOpen
        // joined with.
        if (setsockopt(s->descriptor, IPPROTO_IP, IP_DROP_MEMBERSHIP, &group, sizeof group) != 0)
            UdpSocketError("setsockopt IP_DROP_MEMBERSHIP");
        RtpLog(6, "Dropped membership of multicast group");
    }
    if (s->descriptor >= 0) close(s->descriptor);
    delete s;
}

int UdpSend(UdpSocket* s, const void* data, size_t length) {
    RTP_CHECK(s && s->kind == 4 && data && length > 0, "udpnet.cpp");
    // A null, closed or wrong-kind record gives -1, as does a failed sendto, whereas
    // UdpSendGathered reports its failures as 0.
    if (!s || s->kind != 4 || s->descriptor < 0) return -1;
    sockaddr_in to = Destination(s);
    return static_cast<int>(sendto(s->descriptor, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

int UdpSendGathered(UdpSocket* s, const RtpIovec* entries, int count) {
    RTP_CHECK(s && s->kind == 4 && entries && count > 0, "udpnet.cpp");
    if (!s || s->kind != 4 || s->descriptor < 0 || !entries || count <= 0) return 0;
    std::vector<iovec> pieces;
    pieces.reserve(static_cast<size_t>(count));
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (entries[i].length == 0) continue;
        // iovec has no const form; sendmsg only reads through the pointer.
        pieces.push_back(iovec{const_cast<void*>(entries[i].base), entries[i].length});
        total += entries[i].length;
    }
    // When every entry is empty nothing is sent, where sendmsg would have put out an empty
    // datagram.
    if (total == 0) return 0;
    sockaddr_in to = Destination(s);
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    ssize_t sent = sendmsg(s->descriptor, &message, 0);
    return sent < 0 ? 0 : static_cast<int>(sent);
}

std::string UdpHostAddress() {
    char name[257] = "";
    // The buffer is zero-filled and one byte longer than the size passed, so a truncated name is
    // still terminated.
    if (gethostname(name, 256) != 0) {
        RtpLog(3, "Cannot get hostname!");
        return {};
    }
    uint32_t a = 0;
    if (!ResolveIpv4(name, a)) {
        errno = 0;
        UdpSocketError("Can't resolve IP address for %s", name);
        return {};
    }
    return DottedText(a);
}

std::string LocalHostAddress() {
    char name[257] = "";
    if (gethostname(name, 256) != 0) {
        LibLog(2, "Couldn't gethostname");
        return "0.0.0.0";
    }
    uint32_t a = 0;
    if (!ResolveIpv4(name, a)) {
        LibLog(6, "Couldn't gethostbyname of %s", name);
        return "0.0.0.0";
    }
    return DottedText(a);
}

int ParseIpv4Address(const char* text, uint8_t out[4]) {
    if (!text) return 0;
    uint8_t bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return 0;
            ++p;
        }
        if (*p < '0' || *p > '9') return 0;
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (++digits > 3 || value > 255) return 0;
            ++p;
        }
        bytes[part] = static_cast<uint8_t>(value);
    }
    if (*p != '\0') return 0;
    memcpy(out, bytes, 4);
    return 1;
}

// Groups before a double colon collect in head, those after it in tail, and the space between is
// filled with zeros at the end. "fe80::1" gives head {fe80} and tail {1}. A zone suffix such as
// "%eth0" is refused, and out stays untouched on failure.
int ParseIpv6Address(const char* text, uint8_t out[16]) {
    if (!text) return 0;
    uint16_t head[8];
    uint16_t tail[8];
    int headCount = 0;
    int tailCount = 0;
    bool gap = false;
    const char* p = text;
    if (p[0] == ':') {
        if (p[1] != ':') return 0;
        gap = true;
        p += 2;
    }
    bool needGroup = !gap;  // after a single colon a group must follow
    while (*p) {
        // An IPv4 tail: the rest has a dot before any further colon.
        const char* colon = strchr(p, ':');
        const char* dot = strchr(p, '.');
        if (dot && (!colon || dot < colon)) {
            uint8_t quad[4];
            if (colon || !ParseIpv4Address(p, quad)) return 0;
            uint16_t* groups = gap ? tail : head;
            int& n = gap ? tailCount : headCount;
            if (headCount + tailCount + 2 > 8) return 0;
            groups[n++] = static_cast<uint16_t>((quad[0] << 8) | quad[1]);
            groups[n++] = static_cast<uint16_t>((quad[2] << 8) | quad[3]);
            needGroup = false;
            p += strlen(p);
            break;
        }
        int value = 0;
        int digits = 0;
        while (isxdigit(static_cast<unsigned char>(*p))) {
            char c = *p;
            int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            value = value * 16 + d;
            if (++digits > 4) return 0;
            ++p;
        }
        if (digits == 0) return 0;
        // Keeps the write below inside the eight-element arrays.
        if (headCount + tailCount >= 8) return 0;
        (gap ? tail[tailCount++] : head[headCount++]) = static_cast<uint16_t>(value);
        needGroup = false;
        if (*p == '\0') break;
        if (*p != ':') return 0;
        ++p;
        if (*p == ':') {
            if (gap) return 0;
            gap = true;
            ++p;
            if (*p == ':') return 0;
        } else {
            needGroup = true;
        }
    }
    if (needGroup) return 0;
    int total = headCount + tailCount;
    // A double colon has to stand for at least one group, hence at most 7 written ones; without it
    // all 8 are required.
    if (gap ? total > 7 : total != 8) return 0;
    uint16_t groups[8] = {};
    for (int i = 0; i < headCount; ++i) groups[i] = head[i];
    // The tail is aligned to the end: with two tail groups they land in 6 and 7.
    for (int i = 0; i < tailCount; ++i) groups[8 - tailCount + i] = tail[i];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return 1;
}
