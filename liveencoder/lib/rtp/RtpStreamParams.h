#pragma once
#include <cstdint>

struct RtpSession;
struct RtpEvent;

// Called for every source event of a session (data valid during the call only).
using RtpReceiveCallback = void (*)(RtpSession* session, const RtpEvent* event);
// Sends one compound RTCP packet; returns the bytes sent or -1.
using RtpRtcpSendFunction = int (*)(RtpSession* session, const uint8_t* packet, int length);

// The parameters of one RTP destination. The address texts belong to the stream configuration.
struct RtpStreamParams {
    const char* destinationAddress = nullptr;  // dotted IPv4 or host name
    uint16_t sourcePort = 0;                   // local RTP port; 0 the system's choice
    uint16_t destinationPort = 0;
    uint8_t ttl = 0;
    const char* rtcpAddress = nullptr;       // null: the destination address
    uint16_t rtcpSourcePort = 0;             // 0: source port + 1 (0 stays 0)
    uint16_t rtcpDestinationPort = 0;        // 0: destination port + 1
    uint8_t rtcpTtl = 0;                     // 0: the TTL
    const char* interfaceAddress = nullptr;  // multicast interface; null the default
    int32_t noSockets = 0;                   // set: no sockets (nothing is sent)
    int32_t initialRtcp = 0;                 // set: the first report goes with the first frame
    double rtcpBandwidth = 0.0;              // octets per second; 0 sends no RTCP
    int32_t reserved1 = -1;
    int32_t reserved2 = -1;
    RtpReceiveCallback receiveCallback = nullptr;
    RtpRtcpSendFunction rtcpSend = nullptr;  // null: one datagram on the RTCP socket
    void* userData = nullptr;
    int32_t reserved3 = 0;
    // Key material of the stream; no protection is applied with it.
    const char* rtpKey = nullptr;
    const char* rtpSalt = nullptr;
    const char* reserved4 = nullptr;
    const char* rtcpKey = nullptr;
    const char* rtcpSalt = nullptr;
    const char* reserved5 = nullptr;
    int32_t srtpEncryptionAlgorithm = 0;
    int32_t srtpAuthenticationAlgorithm = 0;
    uint8_t rtpEncryption = 0;
    uint8_t rtpAuthentication = 0;
    uint8_t rtcpEncryption = 0;
    uint8_t useSrtp = 0;
    uint32_t authenticationTagLength = 0;
};
