#pragma once
#include "liveencoder/lib/rtp/H261Packet.h"

#include <cstdint>

// H.261 packet lists as the encoder hands them over: each packet and its bytes are one malloc'd
// block, so that the list's free callback releases exactly what the encoder made.

// A packet record followed by room for `capacity` bytes (data points there); null when memory
// runs out.
H261Packet* AllocateH261Packet(uint32_t capacity);
// The bytes of a packet made by AllocateH261Packet.
uint8_t* H261PacketBytes(H261Packet* packet);
// Releases every packet of the list (the frames' free callback; takes the first packet).
void FreeH261PacketList(void* firstPacket);
