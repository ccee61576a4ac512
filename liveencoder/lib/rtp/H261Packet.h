#pragma once
#include <cstdint>

// One packet of an H.261 frame, already cut by the encoder to fit the payload size.
struct H261Packet {
    const H261Packet* next = nullptr;
    uint8_t header[4] = {};  // the 4-byte payload header, network byte order
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};
