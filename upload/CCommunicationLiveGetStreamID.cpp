/*
 * Asks for a stream id by name; the three extra texts go out together or not at all, empty ones as
 * zero length words, so that their positions stay fixed.
 */
#include "upload/CCommunicationLiveGetStreamID.h"

#include "engine/base/Result.h"

int CCommunicationLiveGetStreamID::Send(CSocketConnection* connection) {
    if (WriteType() != 0 || WriteString(name) != 0) return E_FAIL;
    if (!extra[0].empty() || !extra[1].empty() || !extra[2].empty())
        for (const std::string& t : extra)
            if (WriteString(t) != 0) return E_FAIL;
    return SendFrame(connection);
}

int CCommunicationLiveGetStreamID::Receive(CCommunicationBase* received) {
    if (received == nullptr) return E_FAIL;
    return received->ReadString(name) == 0 ? 0 : E_FAIL;
}
