/*
 * Helpers that make predictable payloads for the upload tests and wrap them in stream chunk
 * messages. Since the bytes depend only on sequence and length, a test can compute the expected
 * data again instead of keeping it.
 */
#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/CStreamChunk.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/SocketPair.h"
#include "testsupport/WaitFor.h"

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

// A 32-bit word in network byte order, and byte strings joined in order.
inline std::vector<uint8_t> Be(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> ChunkBytes(uint32_t sequence, size_t length) {
    std::vector<uint8_t> v(length);
    // Sequence 2 starts with 62, and index 3 gives 62 + 39 = 101. The i >> 8 term keeps the
    // pattern from repeating every 256 bytes: index 256 gives 63, not 62.
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(sequence * 31 + i * 13 + (i >> 8));
    return v;
}

// A MSG_STREAM_CHUNK message as the wrapper builds it.
inline CMessage MakeChunkMessage(uint32_t sequence, const std::vector<uint8_t>& bytes, const char* tag = "kel") {
    auto* chunk = new CStreamChunk;
    chunk->sequence = sequence;
    std::strncpy(chunk->tag, tag, sizeof(chunk->tag) - 1);
    chunk->length = static_cast<uint32_t>(bytes.size());
    // An empty payload still gets a one-byte buffer, while length stays 0.
    chunk->data = new uint8_t[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty()) std::memcpy(chunk->data, bytes.data(), bytes.size());
    return CMessage(MSG_STREAM_CHUNK, chunk, true, ROUTE_LOCAL);
}
