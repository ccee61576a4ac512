/*
 * Walks the text byte by byte, keeping the unfinished line and two flags between calls, so a
 * segment may break anywhere.
 */
#include "engine/remote/ConsoleLineCutter.h"

void ConsoleLineCutter::Cut(std::string_view text, std::vector<Line>& lines) {
    for (char ch : text) {
        const bool afterCr = m_afterCr;
        m_afterCr = false;
        if (afterCr && (ch == '\n' || ch == '\0')) continue;
        if (ch == '\0') continue;
        if (ch == '\r' || ch == '\n') {
            m_afterCr = ch == '\r';
            if (!m_discarding) lines.push_back(Line{std::move(m_pending), false});
            // A moved-from string has an unspecified value, so the clear makes it empty for the
            // next line.
            m_pending.clear();
            m_discarding = false;
            continue;
        }
        if (m_discarding) continue;
        m_pending.push_back(ch);
        if (m_pending.size() > m_max) {
            m_pending.clear();
            m_discarding = true;
            lines.push_back(Line{std::string(), true});
        }
    }
}
