#include "app/CStdoutListener.h"

#include <sstream>

CStdoutListener::~CStdoutListener() { StopWorker(); }

int CStdoutListener::OnMessage(CMessage msg) {
    if (msg.data == nullptr) return 0;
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
