#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/CStreamChunk.h"
#include "testsupport/CaptureNode.h"
#include "testsupport/WaitFor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <string>
#include <vector>

using CaptureNode = MessageCaptureNode;

// Waits until the node's queue is empty.
inline bool Drain(CGraphNode& node) {
    return WaitFor([&] { return node.QueuedCount() == 0; });
}

// A coded packet whose payload bytes are (seed + i) & 0xFF.
inline CMediaPacket* MakePacket(int format, double time, int size, int count = 1, double duration = 0.0, int seed = 0,
                                int width = 176, int height = 144) {
    auto* p = new CMediaPacket(size);
    for (int i = 0; i < size; ++i) p->data[i] = static_cast<uint8_t>(seed + i);
    p->timestamp = time;
    p->format = format;
    p->count = count;
    p->duration = duration;
    p->width = width;
    p->height = height;
    return p;
}

// A MSG_STREAM_CHUNK message carrying these bytes, as the wrapper sends them.
inline CMessage ChunkMessage(const std::vector<uint8_t>& bytes, const char* tag = "kel") {
    auto* c = new CStreamChunk;
    std::snprintf(c->tag, sizeof(c->tag), "%s", tag);
    c->data = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), c->data);
    c->length = static_cast<uint32_t>(bytes.size());
    return CMessage(MSG_STREAM_CHUNK, c, true, ROUTE_LOCAL);
}

// A MSG_TEXT command message.
inline CMessage TextMessage(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL);
}

// The whole file, byte for byte (empty when it cannot be read).
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ChunkBytes(const CMessage& msg) {
    const auto* c = static_cast<const CStreamChunk*>(msg.data);
    return std::vector<uint8_t>(c->data, c->data + c->length);
}

inline uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t LE16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Runs a program and returns its standard output and exit code.
inline int RunProgram(const std::string& command, std::string& out) {
    out.clear();
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
