#pragma once
#include "liveencoder/lib/rtp/RtpSession.h"
#include "liveencoder/lib/rtp/RtpStreamParams.h"

#include <mutex>
#include <string>

// One address and port pair of a transmitter with its RTP session. Streams that name the same
// destination share it through the reference count (guarded by the mutex). The transmitter's
// thread owns the session. The address texts are copied here.
class CRtpDestination {
public:
    CRtpDestination(const RtpStreamParams& params, uint8_t payloadType);
    virtual ~CRtpDestination();  // closes the session (no BYE)
    CRtpDestination(const CRtpDestination&) = delete;
    CRtpDestination& operator=(const CRtpDestination&) = delete;
    virtual const char* GetTypeName() const { return "CRtpTransmitter"; }

    void AddReference();
    // The count after dropping one (never below 0).
    int RemoveReference();
    int GetReferenceCount();

    std::mutex mutex;
    CRtpDestination* next = nullptr;
    RtpStreamParams params;
    uint8_t payloadType = 0;
    RtpSession* session = nullptr;  // null until started
    void* srtpContext = nullptr;    // no protection is applied

private:
    int m_referenceCount = 1;
    std::string m_address, m_rtcpAddress, m_interfaceAddress;
};
