#pragma once
// A graph node that keeps the last session description the 3GP node sends downstream.
#include "engine/core/CGraphNode.h"
#include "engine/core/CMessage.h"
#include "engine/core/MessageTypes.h"

#include <mutex>
#include <string>

class SdpKeeper : public CGraphNode {
public:
    ~SdpKeeper() override { StopWorker(); }
    const char* GetName() override { return "sdp keeper"; }
    int OnMessage(CMessage msg) override {
        if (msg.type != MSG_SDP_TEXT) return 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last = msg.data ? static_cast<const char*>(msg.data) : "";
        return 1;
    }
    std::string Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }

private:
    std::mutex m_mutex;
    std::string m_last;
};
