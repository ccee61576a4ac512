#pragma once
#include <cstdint>

// Payload of MSG_STREAM_CHUNK. data is a new[] array owned by the chunk's message.
struct CStreamChunk {
    uint32_t sequence = 0;  // 0 to 255, wrapping
    char tag[16] = {};      // "kel" or "sdp"
    char text[16] = {};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t reserved = 0;
};
