/*
 * Carries one stream chunk over the wire: SetData copies the bytes in, Send writes id, five texts,
 * length, bytes and the optional extra, and Receive reads them back in that order without the
 * extra.
 */
#include "upload/CCommunicationLiveFile.h"

#include "engine/base/ByteOrder.h"
#include "engine/base/Result.h"

#include <cstring>
#include <new>

namespace {
constexpr size_t kSpare = 10;
}

int CCommunicationLiveFile::SetData(const void* source, int32_t length) {
    if (length < 0 || (length > 0 && source == nullptr)) return E_FAIL;
    try {
        // The buffer is zeroed and longer than the chunk: 5 bytes of data give 15 here, while
        // dataLength stays 5 and only those 5 are sent.
        data.assign(static_cast<size_t>(length) + kSpare, 0);
    } catch (const std::bad_alloc&) {
        data.clear();
        dataLength = 0;
        return E_FAIL;
    }
    if (length > 0) std::memcpy(data.data(), source, static_cast<size_t>(length));
    dataLength = length;
    return 0;
}

int CCommunicationLiveFile::Send(CSocketConnection* connection) {
    if (WriteType() != 0 || WriteInt(streamId) != 0) return E_FAIL;
    for (const std::string& t : texts)
        if (WriteString(t) != 0) return E_FAIL;
    // The fields are public, so dataLength is held against the buffer before that many bytes are
    // read from it.
    if (dataLength < 0 || static_cast<size_t>(dataLength) > data.size()) return E_FAIL;
    if (WriteInt(dataLength) != 0 || WriteBytes(data.data(), dataLength) != 0) return E_FAIL;
    if (!extra.empty() && WriteString(extra) != 0) return E_FAIL;
    return SendFrame(connection);
}

int CCommunicationLiveFile::Receive(CCommunicationBase* received) {
    if (received == nullptr) return E_FAIL;
    if (received->ReadInt(streamId) != 0) return E_FAIL;
    for (std::string& t : texts)
        if (received->ReadString(t) != 0) return E_FAIL;
    // The length is the peer's word: read unsigned and held against what the frame still holds.
    uint8_t word[4];
    if (received->ReadBytes(word, 4) != 0) return E_FAIL;
    const uint32_t length = GetBE32(word);
    // The length word is already consumed, so GetBodyLength() counts only what follows it; bytes
    // beyond length, such as an extra text, are allowed.
    if (length > static_cast<uint32_t>(received->GetBodyLength())) return E_FAIL;
    try {
        data.assign(static_cast<size_t>(length) + kSpare, 0);
    } catch (const std::bad_alloc&) {
        data.clear();
        return E_FAIL;
    }
    if (received->ReadBytes(data.data(), length) != 0) return E_FAIL;
    dataLength = static_cast<int32_t>(length);
    return 0;
}
