#include "app/CStdoutListener.h"

#include <sstream>

CStdoutListener::~CStdoutListener() { StopWorker(); }

int CStdoutListener::PostMessage(CMessage msg) {
    int r = CMessageReceiverBase::PostMessage(msg);
    if (r != 0 && (msg.type == MSG_PRINTF || msg.type == MSG_GRAPH_TEXT)) ++m_dropped;
    return r;
}

int CStdoutListener::OnMessage(CMessage msg) {
    if (msg.data == nullptr) return 0;
    if (int64_t dropped = m_dropped.exchange(0); dropped > 0)
        std::fprintf(m_out, "(%lld messages dropped while output was blocked)\n", static_cast<long long>(dropped));
    if (msg.type == MSG_PRINTF)
        WriteLines(static_cast<const char*>(msg.data));
    else if (msg.type == MSG_GRAPH_TEXT)
        WriteLines(static_cast<std::ostringstream*>(msg.data)->str());
    return 0;
}

void CStdoutListener::WriteLines(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            std::fwrite(text.data() + start, 1, end - start, m_out);
            std::fputc('\n', m_out);
            std::fflush(m_out);
        }
        start = end + 1;
    }
}
