#include "app/CStdoutListener.h"

#include "engine/base/EscapeText.h"

#include <cstring>
#include <sstream>
#include <utility>

CStdoutListener::CStdoutListener(std::FILE* out, int backlog) : m_out(out), m_backlog(backlog > 0 ? backlog : 1) {
    SetQueueLimit(kStdoutQueueLimit);
}

CStdoutListener::~CStdoutListener() { StopWorker(); }

namespace {
CMessage StdoutNotice(int64_t dropped) {
    const std::string text = "(" + std::to_string(dropped) + " messages dropped while output was blocked)";
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return CMessage(MSG_PRINTF, copy, true, ROUTE_LOCAL);
}
}  // namespace

int CStdoutListener::PostMessage(CMessage msg) {
    if (msg.type != MSG_PRINTF && msg.type != MSG_GRAPH_TEXT) return CMessageReceiverBase::PostMessage(msg);
    std::lock_guard<std::mutex> lock(m_postMutex);
    // The backlog counts texts, a notice included, so that a stuck stream holds a bounded amount.
    if (QueuedCount() >= m_backlog - (m_dropped > 0 ? 1 : 0)) {
        ++m_dropped;
        return -1;
    }
    if (m_dropped > 0) {
        if (PostBeyondLimit(StdoutNotice(m_dropped)) != 0) return -1;
        m_dropped = 0;
    }
    return PostBeyondLimit(msg);
}

int CStdoutListener::OnMessage(CMessage msg) {
    if (msg.data != nullptr && msg.type == MSG_PRINTF)
        WriteLines(static_cast<const char*>(msg.data));
    else if (msg.data != nullptr && msg.type == MSG_GRAPH_TEXT)
        WriteLines(static_cast<std::ostringstream*>(msg.data)->str());
    // With the queue empty and lines counted as dropped, the last text before the gap has just
    // been written and none after it is queued yet: the count goes here, without waiting for a
    // later text to carry it.
    int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        if (m_dropped > 0 && QueuedCount() == 0) dropped = std::exchange(m_dropped, 0);
    }
    if (dropped > 0) WriteLines("(" + std::to_string(dropped) + " messages dropped while output was blocked)");
    return 0;
}

void CStdoutListener::WriteLines(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            // Outside text (a console line, a script word) must not drive the terminal.
            const std::string line = EscapeControls(std::string_view(text).substr(start, end - start), true);
            std::fwrite(line.data(), 1, line.size(), m_out);
            std::fputc('\n', m_out);
            std::fflush(m_out);
        }
        start = end + 1;
    }
}
