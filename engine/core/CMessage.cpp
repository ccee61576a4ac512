#include "engine/core/CMessage.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/CStreamChunk.h"
#include "engine/core/MessagePayloads.h"

#include <array>
#include <atomic>
#include <sstream>

namespace {
constexpr int kMaxType = 64;
std::array<std::atomic<CMessage::PayloadRelease>, kMaxType> g_release{};
}  // namespace

void CMessage::RegisterPayloadRelease(int type, PayloadRelease release) {
    if (type >= 0 && type < kMaxType) g_release[type].store(release);
}

CMessage::CMessage() : m_refCount(new std::atomic<int>(1)) {}

CMessage::CMessage(int t, void* d, bool o, int r)
    : type(t), route(r), data(d), owns(o), m_refCount(new std::atomic<int>(1)) {}

CMessage::CMessage(const CMessage& other)
    : type(other.type), route(other.route), data(other.data), owns(other.owns), m_refCount(other.m_refCount) {
    // The copied-from message holds a share throughout, so the counter cannot go meanwhile.
    m_refCount->fetch_add(1, std::memory_order_relaxed);
}

CMessage& CMessage::operator=(const CMessage& other) {
    if (this == &other || m_refCount == other.m_refCount) {
        type = other.type;
        route = other.route;
        data = other.data;
        owns = other.owns;
        return *this;
    }
    // Take the new share first, then leave the old one.
    other.m_refCount->fetch_add(1, std::memory_order_relaxed);
    LeaveShare();
    type = other.type;
    route = other.route;
    data = other.data;
    owns = other.owns;
    m_refCount = other.m_refCount;
    return *this;
}

CMessage::~CMessage() { LeaveShare(); }

void CMessage::Set(int t, void* d, bool o, int r) {
    // Other copies keep the old payload and counter; this one starts a share of its own.
    LeaveShare();
    m_refCount = new std::atomic<int>(1);
    type = t;
    data = d;
    owns = o;
    route = r;
}

bool CMessage::LeaveShare() {
    // Release order for this copy's own use of the payload; acquire for the last, which frees
    // it after every other copy is done with it.
    if (m_refCount->fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    // The copy that brought the count to 0 is the only one left to touch payload and counter.
    ReleasePayload();
    delete m_refCount;
    return true;
}

int CMessage::ShareCount() const { return m_refCount->load(std::memory_order_acquire); }

void CMessage::ReleasePayload() {
    if (!owns || data == nullptr) return;
    switch (type) {
    case MSG_TEXT:
    case MSG_PRINTF:
    case MSG_SDP_TEXT:
        delete[] static_cast<char*>(data);
        break;
    case MSG_TEST_PACKET:
    case MSG_MONITOR:
    case MSG_FRAME_TIME:
    case MSG_MEDIA:
    case MSG_PLAYER_PACKET:
    case MSG_VIDEO_PACKET:
    case MSG_AUDIO_PACKET:
    case MSG_VIDEO_HEADER:
    case MSG_AUDIO_HEADER:
        delete static_cast<CMediaPacket*>(data);
        break;
    case MSG_GRAPH_TEXT:
        delete static_cast<std::ostringstream*>(data);
        break;
    case MSG_STREAM_CHUNK: {
        auto* chunk = static_cast<CStreamChunk*>(data);
        delete[] chunk->data;
        delete chunk;
        break;
    }
    case MSG_PACKET_LISTS: {
        auto* lists = static_cast<CPacketLists*>(data);
        for (CMediaPacket* p : lists->first) delete p;
        for (CMediaPacket* p : lists->second) delete p;
        delete lists;
        break;
    }
    case MSG_PACKET_BUNDLE:
        delete static_cast<CMessageBundle*>(data);
        break;
    case MSG_STATISTICS:
        delete static_cast<StatisticsRecord*>(data);
        break;
    case MSG_SET_FRAME_RATE:
        delete static_cast<double*>(data);
        break;
    case MSG_SETUP_SMOOTHER:
        delete static_cast<SmootherSetup*>(data);
        break;
    case MSG_TUNER_PRESENT:
        break;  // the flag itself, never freed
    default: {
        PayloadRelease release = (type >= 0 && type < kMaxType) ? g_release[type].load() : nullptr;
        if (release)
            release(data);
        else
            ::operator delete(data);  // a plain record without a registered type
        break;
    }
    }
    data = nullptr;
}
