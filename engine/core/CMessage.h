#pragma once
#include "engine/base/CMutexLock.h"
#include "engine/core/MessageTypes.h"

#include <atomic>

// The unit of communication between active objects. Copies share the payload and one
// reference count; the last copy released frees an owned payload by the rule of its type.
class CMessage {
public:
    CMessage();
    CMessage(int type, void* data, bool owns, int route);
    CMessage(const CMessage& other);
    CMessage& operator=(const CMessage& other);
    ~CMessage();

    // Reuses the message in place; leaves other copies of the old payload untouched.
    void Set(int type, void* data, bool owns, int route);

    int type = 0;
    int route = ROUTE_LOCAL;
    void* data = nullptr;
    bool owns = false;

    // How payloads of a type outside the engine's own table are released ("plain delete" of
    // the record the sender allocated). Each library registers the types whose records it owns.
    using PayloadRelease = void (*)(void*);
    static void RegisterPayloadRelease(int type, PayloadRelease release);

    // Number of live copies sharing this message's counter (tests use it).
    int ShareCount() const;

private:
    // Drops this copy's share; releases the payload and frees the counter when it was the last.
    // True then.
    bool LeaveShare();
    void ReleasePayload();

    // Shared by the copies; atomic, so that a copy costs one increment and no lock.
    std::atomic<int>* m_refCount = nullptr;
};
