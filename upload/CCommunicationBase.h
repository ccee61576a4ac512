#pragma once
#include "upload/CCommunicationBaseAbstract.h"
#include "upload/CommunicationTypes.h"

#include <cstdint>
#include <string>
#include <vector>

class CSocketConnection;

// A live-server message: a type and a body, sent as one big-endian frame
// [u32 length of the whole frame][u32 type][fields]. Built, sent once and destroyed.
class CCommunicationBase : public CCommunicationBaseAbstract {
public:
    explicit CCommunicationBase(int type = 0) : m_type(type) {}
    ~CCommunicationBase() override = default;

    // Serialises the fields and sends the frame; the base has no fields: E_FAIL.
    virtual int Send(CSocketConnection* connection);
    // Reads the fields from a received message's body; E_FAIL in the base.
    virtual int Receive(CCommunicationBase* received);

    // Reads one frame from a blocking connection into base: its type and body. The
    // connection's failure is returned unchanged; a bad length gives E_FAIL.
    static int Receive(CSocketConnection* connection, CCommunicationBase* base);

    virtual int ReadString(std::string& text);
    virtual int ReadInt(int32_t& value);
    virtual int ReadBytes(void* destination, int64_t count);
    virtual int WriteType();
    virtual int SendFrame(CSocketConnection* connection);
    virtual int SendFrame(CSocketConnection* connection, bool append);
    virtual int WriteString(const std::string& text);
    virtual int WriteInt(int32_t value);
    virtual int WriteBytes(const void* source, int64_t count);

    int GetType() const { return m_type; }
    // Bytes written so far, or after a receive the bytes not yet read.
    int GetBodyLength() const { return static_cast<int>(m_body.size() - m_readPosition); }
    // The complete frame as it would be sent (tests compare it byte for byte).
    std::vector<uint8_t> BuildFrame() const;

protected:
    // Reads a count written by the peer: unsigned, at most limit and at most the unread bytes.
    int ReadCount(uint32_t& count, uint32_t limit);
    int64_t Unread() const { return static_cast<int64_t>(m_body.size()) - m_readPosition; }

    int m_type;
    std::vector<uint8_t> m_body;
    int64_t m_readPosition = 0;
};
