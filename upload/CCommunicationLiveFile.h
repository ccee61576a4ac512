#pragma once
#include "upload/CCommunicationBase.h"

// Client to server: one stream chunk. texts are the sequence number in decimal, the stream
// name and three further texts; extra goes out only when not empty.
class CCommunicationLiveFile : public CCommunicationBase {
public:
    CCommunicationLiveFile() : CCommunicationBase(COMM_LIVE_FILE) {}
    ~CCommunicationLiveFile() override = default;
    int Send(CSocketConnection* connection) override;
    // Reads every field but the optional last text.
    int Receive(CCommunicationBase* received) override;

    // Copies the chunk's bytes (with 10 spare bytes after them).
    int SetData(const void* source, int32_t length);

    int32_t streamId = 0;
    std::string texts[5];
    int32_t dataLength = 0;
    std::vector<uint8_t> data;
    std::string extra;
};
