/*
 * Declares the message that ends a stream; its one field of its own is the stream id, set by the
 * caller before Send.
 */
#pragma once
#include "upload/CCommunicationBase.h"

// Client to server: the stream has ended.
class CCommunicationLiveClose : public CCommunicationBase {
public:
    CCommunicationLiveClose() : CCommunicationBase(COMM_LIVE_CLOSE) {}
    ~CCommunicationLiveClose() override = default;
    int Send(CSocketConnection* connection) override;
    int Receive(CCommunicationBase* received) override;

    int32_t streamId = 0;
};
