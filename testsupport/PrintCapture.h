#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    bool WaitFor(const std::string& part, int timeoutMs = kEventWaitMs) {
        return ::WaitFor([&] { return Count(part) > 0; }, timeoutMs);
    }
    // What was printed before now: a mark printed from this thread comes in behind every line
    // this thread printed before it, so once the mark is in, nothing printed before is still on
    // its way. The mark itself is dropped. Empty with a failed expectation if the mark never came.
    std::vector<std::string> Settled() {
        const std::string mark = "print capture settled " + std::to_string(++m_marks) + "\n";
        MainPrintText(mark);
        const bool in = ::WaitFor([&] { return Count(mark) > 0; });
        EXPECT_TRUE(in) << "the print capture's mark did not come in";
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> before;
        for (const std::string& line : m_lines) {
            if (line == mark) break;
            if (line.rfind("print capture settled ", 0) != 0) before.push_back(line);
        }
        m_lines.erase(std::remove(m_lines.begin(), m_lines.end(), mark), m_lines.end());
        return in ? before : std::vector<std::string>();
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
    int m_marks = 0;
};
