/*
 * Declares the reply that grants a stream id; streamId keeps its initial 0 if the body is too
 * short to read one.
 */
#pragma once
#include "upload/CCommunicationBase.h"

// Server to client: the granted stream id.
class CCommunicationLiveStreamID : public CCommunicationBase {
public:
    CCommunicationLiveStreamID() : CCommunicationBase(COMM_LIVE_STREAM_ID) {}
    ~CCommunicationLiveStreamID() override = default;
    int Send(CSocketConnection* connection) override;
    int Receive(CCommunicationBase* received) override;

    int32_t streamId = 0;
};
