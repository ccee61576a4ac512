#pragma once
#include "engine/core/CMessage.h"

#include <cstdint>
#include <deque>
#include <list>

class CMediaPacket;

// MSG_PACKET_BUNDLE: a queue of messages, each released by its own rule.
using CMessageBundle = std::deque<CMessage>;

// MSG_PACKET_LISTS: two lists of packets, both owned.
struct CPacketLists {
    std::list<CMediaPacket*> first;
    std::list<CMediaPacket*> second;
};

// MSG_STATISTICS: the sender's node id, a sequence number per sender counting from 1, the
// audio bytes and the video bytes of one send unit.
struct StatisticsRecord {
    int32_t nodeId = 0;
    int32_t sequence = 0;
    int32_t audioBytes = 0;
    int32_t videoBytes = 0;
};

// MSG_SETUP_SMOOTHER: two doubles.
struct SmootherSetup {
    double first = 0.0;
    double second = 0.0;
};
