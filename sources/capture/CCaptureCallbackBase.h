#pragma once

class CMediaPacket;

// Receives every packet a capture object makes, on the device's streaming thread. The
// receiver owns the packet from the call on.
class CCaptureCallbackBase {
public:
    virtual ~CCaptureCallbackBase() = default;
    virtual int CaptureBufferCB(CMediaPacket* packet, bool timestampOnly) = 0;
};
