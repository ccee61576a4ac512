#pragma once
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"
#include "testsupport/CaptureNode.h"

#include <cstring>
#include <vector>

// What the processing tests keep of a message: its type, the packet's identity (the message
// keeps it alive) and the message.
struct ProcessingItem {
    int type = 0;
    const CMediaPacket* packet = nullptr;
    CMessage msg;
};

// An output for node tests: records every message it is sent, on the sender's thread, so a
// test that calls a node's OnMessage directly sees the result at once.
class ProcessingCaptureNode : public BasicCaptureNode<ProcessingItem> {
public:
    // Stopped here, the most derived class, before any part of it is torn down.
    ~ProcessingCaptureNode() override { StopWorker(); }
    using Item = ProcessingItem;
    ProcessingCaptureNode()
        : BasicCaptureNode<ProcessingItem>(
              [](const CMessage& m) {
                  return Item{m.type, static_cast<const CMediaPacket*>(m.data), m};
              },
              CaptureOn::Post) {}
};

inline CMessage ProcessingText(const char* s) {
    char* t = new char[std::strlen(s) + 1];
    std::strcpy(t, s);
    return CMessage(MSG_TEXT, t, true, ROUTE_LOCAL);
}

inline CMessage ProcessingMedia(const std::vector<uint8_t>& bytes, double ts, int format, int width = 0, int height = 0,
                                int size = -1) {
    auto* p = new CMediaPacket(bytes.data(), ts, format, 0.04, 1, width, height,
                               size < 0 ? static_cast<int>(bytes.size()) : size);
    return CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL);
}
