#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// udpnet: the two sockets of an RTP session. Only IPv4 sockets are made; nothing reads them.

// One piece of a gathered datagram.
struct RtpIovec {
    const void* base = nullptr;
    size_t length = 0;
};

struct UdpSocket {
    int kind = 4;               // 4 IPv4; 6 IPv6 (never created)
    std::string address;        // destination as given, set once the socket is complete
    uint16_t receivePort = 0;   // local port bound (0: the system's choice)
    uint16_t transmitPort = 0;  // destination port
    int ttl = 0;                // multicast time to live
    int descriptor = -1;
    uint32_t destinationAddress = 0;  // IPv4, network byte order
    uint32_t interfaceAddress = 0;    // IPv4, network byte order; 0 the default interface
};

// Resolves the destination, binds the receive port and, for a multicast group, joins it and sets
// its TTL and interface. Null (after an error line) when any step fails; nothing is left open.
// The caller owns the record and frees it with UdpClose.
UdpSocket* UdpOpen(const char* address, uint16_t receivePort, uint16_t transmitPort, const char* interfaceAddress,
                   int ttl);
// Leaves a joined group, closes the socket and frees the record (null is ignored).
void UdpClose(UdpSocket* socket);
// One datagram of data to the destination: bytes sent, or -1.
int UdpSend(UdpSocket* socket, const void* data, size_t length);
// The entries as one datagram (one sendmsg): bytes sent, or 0 when nothing or nothing whole went.
int UdpSendGathered(UdpSocket* socket, const RtpIovec* entries, int count);
// The local host's IPv4 address as dotted text, or empty when the host name cannot be resolved.
std::string UdpHostAddress();
// As UdpHostAddress, but "0.0.0.0" where that gives nothing.
std::string LocalHostAddress();
// Logs "ERROR: text, (errno - name)" at level 1 with the last socket error.
void UdpSocketError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Exactly four decimal parts 0..255 split by single dots: 1 and the bytes in order, else 0.
int ParseIpv4Address(const char* text, uint8_t out[4]);
// The text forms of RFC 4291 2.2 (one "::" at most, an IPv4 tail): 1 and the bytes, else 0.
int ParseIpv6Address(const char* text, uint8_t out[16]);
// Top four bits 1110 (address in network byte order).
bool IsMulticastAddress(uint32_t networkOrder);
