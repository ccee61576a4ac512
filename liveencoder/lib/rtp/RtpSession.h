#pragma once
#include "liveencoder/lib/rtp/RtpStreamParams.h"
#include "liveencoder/lib/rtp/UdpNet.h"

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

// One RTP session after RFC 3550, send-only: the RTP and RTCP sockets, the own source with its
// SSRC and sequence number, the source database that RTCP fills and the canonical name.
// A session is used by one thread.

enum RtpEventType {
    RTP_EVENT_PACKET = 0,
    RTP_EVENT_SR = 1,
    RTP_EVENT_RR = 2,
    RTP_EVENT_SDES = 3,
    RTP_EVENT_BYE = 4,
    RTP_EVENT_SOURCE_NEW = 5,
    RTP_EVENT_SOURCE_GONE = 6,
    RTP_EVENT_RR_EMPTY = 7,
    RTP_EVENT_RTCP_BEGIN = 8,
    RTP_EVENT_RTCP_END = 9,
    RTP_EVENT_RR_EXPIRED = 10,
    RTP_EVENT_APP = 11,
};

struct RtpEvent {
    uint32_t ssrc = 0;
    int type = 0;
    const void* data = nullptr;     // owned by the library; valid during the callback
    const int64_t* time = nullptr;  // wall-clock µs
};

enum RtcpSdesType {
    RTCP_SDES_END = 0,
    RTCP_SDES_CNAME = 1,
    RTCP_SDES_NAME = 2,
    RTCP_SDES_EMAIL = 3,
    RTCP_SDES_PHONE = 4,
    RTCP_SDES_LOC = 5,
    RTCP_SDES_TOOL = 6,
    RTCP_SDES_NOTE = 7,
    RTCP_SDES_PRIV = 8
};

// The sender information of a sender report, host byte order.
struct RtcpSenderInfo {
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

// A report block, host byte order.
struct RtcpReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;  // 24 bits
    uint32_t highestSequence = 0;
    uint32_t jitter = 0;
    uint32_t lastSr = 0;
    uint32_t delaySinceLastSr = 0;
};

struct RtpSource {
    uint32_t ssrc = 0;
    std::array<std::optional<std::string>, 8> sdes;  // types 1 to 8
    std::optional<RtcpSenderInfo> lastSr;
    int64_t lastSrArrival = 0;
    int64_t lastActive = 0;
    bool sender = false;
    bool byeReceived = false;
    // Reception statistics of RFC 3550 A.1 and A.3 (nothing is received: they stay 0).
    uint16_t baseSequence = 0;
    uint32_t cycles = 0;
    uint32_t badSequence = 0;
    uint16_t maxSequence = 0;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
    uint32_t transit = 0;
    uint32_t jitter = 0;  // scaled by 16
    uint32_t probation = 0;
};

struct RtpReportEntry {
    uint32_t reporter = 0;
    RtcpReportBlock block;
    int64_t arrival = 0;
};

struct RtpSession {
    UdpSocket* rtpSocket = nullptr;
    UdpSocket* rtcpSocket = nullptr;
    std::string address;
    uint16_t receivePort = 0;
    uint16_t transmitPort = 0;
    int ttl = 0;  // at most 127
    uint32_t ssrc = 0;
    std::array<std::list<RtpSource>, 11> sources;        // bucket ssrc % 11, newest first
    std::array<std::list<RtpReportEntry>, 121> reports;  // (reporter % 11) * 11 + reported % 11
    void* userData = nullptr;
    int invalidRtcpCount = 0;
    int byeCount = 0;
    int members = 0;
    int previousMembers = 0;
    int senders = 0;
    bool initialRtcp = true;
    bool sendingBye = false;
    double averageRtcpSize = -1.0;  // octets, with UDP and IP headers
    bool weSent = false;
    double rtcpBandwidth = 0.0;  // octets per second
    // Wall-clock times in µs.
    int64_t lastUpdate = 0;
    int64_t lastRtpSend = 0;
    int64_t lastRtcpSend = 0;
    int64_t nextRtcpSend = 0;
    double rtcpInterval = 0.0;  // seconds, the last deterministic interval
    int sdesPrimary = 0;
    int sdesSecondary = 0;
    int sdesTertiary = 0;
    uint16_t sequence = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    RtpReceiveCallback receiveCallback = nullptr;
    RtpRtcpSendFunction rtcpSend = nullptr;
};

// Opens the sockets (unless params->noSockets) and sets up the own source. The RTCP fields of
// params left at 0 are completed in place. Null when a socket cannot be opened or the address
// holds a colon. Free with RtpSessionClose.
RtpSession* RtpSessionCreate(RtpStreamParams* params);
// Deletes every source, closes the sockets and frees the session. No BYE is sent.
void RtpSessionClose(RtpSession* session);
// One RTP packet of the entries behind a 12-byte header: the payload bytes, or -1 when the
// datagram did not go whole. The counters advance either way.
int RtpSendGathered(RtpSession* session, uint32_t timestamp, uint8_t payloadType, bool marker, const RtpIovec* entries,
                    int count);
// As RtpSendGathered for one payload with an optional CSRC list.
int RtpSendPacket(RtpSession* session, uint32_t timestamp, uint8_t payloadType, bool marker, int csrcCount,
                  const uint32_t* csrcs, const uint8_t* payload, int length);
int RtpSetSdes(RtpSession* session, uint32_t ssrc, int type, const char* value, int length);
const char* RtpGetSdes(RtpSession* session, uint32_t ssrc, int type);

// RTCP: sends a report when due, with the times of the frame about to go.
void RtpControlStep(RtpSession* session, uint32_t rtpTimestamp, uint32_t ntpSeconds, uint32_t ntpFraction);
// At most once a second: the we-sent flag, time-outs and report expiry.
void RtpUpdate(RtpSession* session);
// Seconds until the next report, randomised; stores the deterministic part.
double RtcpInterval(RtpSession* session);
// Builds one compound report, loops it back through RtcpProcess and sends it.
void RtcpSendReport(RtpSession* session, uint32_t rtpTimestamp, uint32_t ntpSeconds, uint32_t ntpFraction);
// Checks and applies one compound RTCP packet; malformed packets only raise invalidRtcpCount.
void RtcpProcess(RtpSession* session, const uint8_t* packet, int length);
// The Park-Miller minimal standard generator (process-wide state).
uint32_t RtpMinStdRandom();

// Source database.
RtpSource* RtpFindSource(RtpSession* session, uint32_t ssrc);
RtpSource* RtpGetOrCreateSource(RtpSession* session, uint32_t ssrc);
void RtpDeleteSource(RtpSession* session, uint32_t ssrc);
int RtpSourceCount(const RtpSession* session);

// Seeds the shared generator once per process from a host text (null: a fixed text).
void RtpSeedGenerator(const char* name);
// A full 32-bit draw of the shared generator; a test may put its own in place (empty restores).
uint32_t RtpRandom32();
uint32_t RtpRandom31();
void SetRtpRandomForTest(uint32_t (*draw)());
// The canonical name: "user@address", or the address alone without a user name.
std::string RtpCanonicalName(const std::string& hostAddress);
