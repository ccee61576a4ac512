/*
 * Builds and parses the length-prefixed, big-endian frames of the live-server messages. A sender
 * appends its type and fields to m_body with the Write calls, and SendFrame puts the length word
 * in front. On the way in, the static Receive loads one frame into a plain base object and
 * consumes the type; the typed message's own Receive then takes its fields from that object in the
 * order they were written. m_readPosition marks how far reading has come, so calls on one body
 * depend on their order.
 */
#include "upload/CCommunicationBase.h"

#include "engine/base/ByteOrder.h"
#include "engine/net/CSocketConnection.h"
#include "engine/base/Result.h"

#include <cstring>
#include <new>

int CCommunicationBase::Send(CSocketConnection*) { return E_FAIL; }

int CCommunicationBase::Receive(CCommunicationBase*) { return E_FAIL; }

int CCommunicationBase::Receive(CSocketConnection* connection, CCommunicationBase* base) {
    if (connection == nullptr || base == nullptr) return E_FAIL;
    base->m_body.clear();
    base->m_readPosition = 0;
    uint8_t word[4];
    int r = connection->Read(word, 4, true);
    if (r != 0) return r;
    // The length word counts itself; anything that cannot even hold it, or is too large, is refused.
    const uint32_t frameLength = GetBE32(word);
    if (frameLength < 4 || frameLength > kCommMaxFrameLength) return E_FAIL;
    r = connection->Read(nullptr, frameLength, true);
    if (r != 0) return r;
    // The reads with true must leave the bytes in the connection: the length word is fetched again
    // here, and the body is counted from behind it.
    r = connection->Read(word, 4, false);
    if (r != 0) return r;
    try {
        // A frame length of 12 gives 8 body bytes, 4 for the type and 4 for fields. Lengths 4 to 7
        // get this far but fail at the type.
        base->m_body.resize(frameLength - 4);
    } catch (const std::bad_alloc&) {
        base->m_body.clear();
        return E_FAIL;
    }
    if (!base->m_body.empty()) {
        r = connection->Read(base->m_body.data(), static_cast<int64_t>(base->m_body.size()), false);
        if (r != 0) {
            base->m_body.clear();
            return r;
        }
    }
    uint8_t type[4];
    if (base->ReadBytes(type, 4) != 0) {
        base->m_body.clear();
        base->m_readPosition = 0;
        return E_FAIL;
    }
    base->m_type = static_cast<int>(GetBE32(type));
    return 0;
}

int CCommunicationBase::ReadBytes(void* destination, int64_t count) {
    // All or nothing: a short body leaves the position where it was. A null destination skips
    // count bytes.
    if (count < 0 || Unread() < count) return E_FAIL;
    if (count > 0 && destination != nullptr)
        std::memcpy(destination, m_body.data() + m_readPosition, static_cast<size_t>(count));
    m_readPosition += count;
    return 0;
}

int CCommunicationBase::ReadInt(int32_t& value) {
    uint8_t word[4];
    if (ReadBytes(word, 4) != 0) return E_FAIL;
    value = static_cast<int32_t>(GetBE32(word));
    return 0;
}

int CCommunicationBase::ReadCount(uint32_t& count, uint32_t limit) {
    uint8_t word[4];
    if (ReadBytes(word, 4) != 0) return E_FAIL;
    count = GetBE32(word);
    // The count word is already consumed here, so with 10 bytes behind it a count of 11 fails
    // before a caller reserves memory for it.
    if (count > limit || static_cast<int64_t>(count) > Unread()) return E_FAIL;
    return 0;
}

int CCommunicationBase::ReadString(std::string& text) {
    uint32_t count = 0;
    if (ReadCount(count, kCommMaxStringLength) != 0) return E_FAIL;
    // The string is appended to what text already holds; pass an empty one to get the value alone.
    const size_t old = text.size();
    text.resize(old + count);
    if (ReadBytes(text.data() + old, count) != 0) {
        text.resize(old);
        return E_FAIL;
    }
    return 0;
}

int CCommunicationBase::WriteBytes(const void* source, int64_t count) {
    // Empty input succeeds and writes nothing, so WriteString sends an empty text as a zero length
    // word alone.
    if (source == nullptr || count <= 0) return 0;
    try {
        const auto* bytes = static_cast<const uint8_t*>(source);
        m_body.insert(m_body.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        m_body.clear();
        m_body.shrink_to_fit();
        return E_FAIL;
    }
    return 0;
}

int CCommunicationBase::WriteInt(int32_t value) {
    uint8_t word[4];
    PutBE32(word, static_cast<uint32_t>(value));
    return WriteBytes(word, 4);
}

int CCommunicationBase::WriteType() { return WriteInt(m_type); }

int CCommunicationBase::WriteString(const std::string& text) {
    if (WriteInt(static_cast<int32_t>(text.size())) != 0) return E_FAIL;
    return WriteBytes(text.data(), static_cast<int64_t>(text.size()));
}

std::vector<uint8_t> CCommunicationBase::BuildFrame() const {
    std::vector<uint8_t> frame;
    AppendBE32(frame, static_cast<uint32_t>(m_body.size() + 4));
    frame.insert(frame.end(), m_body.begin(), m_body.end());
    return frame;
}

int CCommunicationBase::SendFrame(CSocketConnection* connection) { return SendFrame(connection, false); }

int CCommunicationBase::SendFrame(CSocketConnection* connection, bool append) {
    if (connection == nullptr) return E_FAIL;
    std::vector<uint8_t> frame;
    try {
        frame = BuildFrame();
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    }
    return connection->SendData(frame.data(), static_cast<int>(frame.size()), append);
}
