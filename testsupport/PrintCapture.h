#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/WaitFor.h"

#include <mutex>
#include <string>
#include <vector>

// Collects what MainPrintf posts (without the "printf " prefix).
class PrintCapture : public CMessageReceiverBase {
public:
    PrintCapture() { m_previous = SetMainPrintfTarget(this); }
    ~PrintCapture() override {
        SetMainPrintfTarget(m_previous);
        StopWorker();
    }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_TEXT && msg.data) {
            std::string line = static_cast<const char*>(msg.data);
            if (line.rfind("printf ", 0) == 0) line = line.substr(7);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        return 0;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    int Count(const std::string& part) {
        int n = 0;
        for (const auto& l : Lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    bool WaitFor(const std::string& part, int timeoutMs = 5000) {
        return ::WaitFor([&] { return Count(part) > 0; }, timeoutMs);
    }
    std::string All() {
        std::string s;
        for (const auto& l : Lines()) s += "[" + l + "]";
        return s;
    }

private:
    CMessageReceiverBase* m_previous = nullptr;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
