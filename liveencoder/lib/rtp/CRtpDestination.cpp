/*
 * Keeps one destination's parameters, with address texts of its own, and counts under a lock the
 * streams sharing it.
 */
#include "liveencoder/lib/rtp/CRtpDestination.h"

CRtpDestination::CRtpDestination(const RtpStreamParams& p, uint8_t pt) : params(p), payloadType(pt) {
    // Own copies: the stream configuration may change while the destination lives.
    auto keep = [](const char*& text, std::string& copy) {
        // A null address stays null; otherwise the pointer in params moves to the member string,
        // which lives as long as the destination.
        if (!text) return;
        copy = text;
        text = copy.c_str();
    };
    keep(params.destinationAddress, m_address);
    keep(params.rtcpAddress, m_rtcpAddress);
    keep(params.interfaceAddress, m_interfaceAddress);
    // The keys are not copied, so no pointer into the caller's memory is kept.
    params.rtpKey = params.rtpSalt = params.rtcpKey = params.rtcpSalt = nullptr;
}

CRtpDestination::~CRtpDestination() { RtpSessionClose(session); }

void CRtpDestination::AddReference() {
    std::lock_guard<std::mutex> lock(mutex);
    ++m_referenceCount;
}

int CRtpDestination::RemoveReference() {
    std::lock_guard<std::mutex> lock(mutex);
    if (m_referenceCount > 0) --m_referenceCount;
    return m_referenceCount;
}

int CRtpDestination::GetReferenceCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_referenceCount;
}
