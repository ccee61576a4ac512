/*
 * Makes and releases H.261 packet records whose payload bytes sit in the same malloc'd block,
 * kHead bytes past the record's start, so that one free returns both.
 */
#include "liveencoder/video/H261Packets.h"

#include <cstdlib>
#include <new>

namespace {
// The bytes start at the first multiple of the record's alignment behind the record.
constexpr size_t kHead = (sizeof(H261Packet) + alignof(H261Packet) - 1) / alignof(H261Packet) * alignof(H261Packet);
}  // namespace

H261Packet* AllocateH261Packet(uint32_t capacity) {
    void* block = std::malloc(kHead + capacity);
    if (!block) return nullptr;
    auto* packet = new (block) H261Packet;
    packet->data = static_cast<uint8_t*>(block) + kHead;
    return packet;
}

uint8_t* H261PacketBytes(H261Packet* packet) { return reinterpret_cast<uint8_t*>(packet) + kHead; }

void FreeH261PacketList(void* firstPacket) {
    auto* packet = static_cast<H261Packet*>(firstPacket);
    while (packet) {
        // The link is read first because the record is gone after the next two lines.
        auto* next = const_cast<H261Packet*>(packet->next);
        packet->~H261Packet();
        std::free(packet);
        packet = next;
    }
}
