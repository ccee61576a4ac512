/*
 * Sends and reads a refusal as a code followed by a text; Receive expects the type to be consumed
 * already and fails on a short body.
 */
#include "upload/CCommunicationError.h"

#include "engine/base/Result.h"

int CCommunicationError::Send(CSocketConnection* connection) {
    if (WriteType() != 0 || WriteInt(code) != 0 || WriteString(text) != 0) return E_FAIL;
    return SendFrame(connection);
}

int CCommunicationError::Receive(CCommunicationBase* received) {
    if (received == nullptr) return E_FAIL;
    if (received->ReadInt(code) != 0) return E_FAIL;
    if (received->ReadString(text) != 0) return E_FAIL;
    return 0;
}
