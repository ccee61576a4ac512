#pragma once
#include "upload/CCommunicationBase.h"

// Server to client: a refusal with a code and a text.
class CCommunicationError : public CCommunicationBase {
public:
    CCommunicationError() : CCommunicationBase(COMM_ERROR) {}
    ~CCommunicationError() override = default;
    int Send(CSocketConnection* connection) override;
    int Receive(CCommunicationBase* received) override;

    int32_t code = -1;
    std::string text;
};
