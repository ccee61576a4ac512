#pragma once
#include "liveencoder/lib/rtp/UdpNet.h"

#include <cstdint>

// Where a packetiser's payloads go: every destination of a transmitter (or a test's capture).
class CRtpPayloadSender {
public:
    virtual ~CRtpPayloadSender() = default;
    virtual int DestinationCount() const = 0;
    // One RTP packet of the entries to destination i: the result of RtpSendGathered, or -1
    // when that destination has no session.
    virtual int SendTo(int index, uint32_t rtpTimestamp, bool marker, const RtpIovec* entries, int count) = 0;
};
