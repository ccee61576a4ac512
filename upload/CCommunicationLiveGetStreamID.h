#pragma once
#include "upload/CCommunicationBase.h"

// Client to server: asks for a stream id for a stream name. The three further texts go out
// only when one of them is not empty.
class CCommunicationLiveGetStreamID : public CCommunicationBase {
public:
    CCommunicationLiveGetStreamID() : CCommunicationBase(COMM_LIVE_GET_STREAM_ID) {}
    ~CCommunicationLiveGetStreamID() override = default;
    int Send(CSocketConnection* connection) override;
    // Reads the stream name only.
    int Receive(CCommunicationBase* received) override;

    std::string name;
    std::string extra[3];
};
