/*
 * Carries a stream id as the only field after the type, which makes a frame of 12 bytes: length,
 * type and id.
 */
#include "upload/CCommunicationLiveStreamID.h"

#include "engine/base/Result.h"

int CCommunicationLiveStreamID::Send(CSocketConnection* connection) {
    if (WriteType() != 0 || WriteInt(streamId) != 0) return E_FAIL;
    return SendFrame(connection);
}

int CCommunicationLiveStreamID::Receive(CCommunicationBase* received) {
    if (received == nullptr) return E_FAIL;
    return received->ReadInt(streamId) == 0 ? 0 : E_FAIL;
}
