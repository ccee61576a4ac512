#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Cuts a console client's text (its telnet commands already taken out) into lines. CR LF, CR NUL,
// LF and a CR alone each end a line, at once: the LF or NUL that follows a CR belongs to that CR,
// also when it comes in the next segment. Any other NUL is a no-op, as in a telnet terminal.
class ConsoleLineCutter {
public:
    struct Line {
        std::string text;      // without its line end
        bool tooLong = false;  // in place of a line past the limit, whose bytes are all dropped
    };

    explicit ConsoleLineCutter(size_t maxLineBytes) : m_max(maxLineBytes) {}

    // Appends the lines the text completes, in order. A line passing maxLineBytes gives one entry
    // marked tooLong as soon as it passes, and nothing at its end.
    void Cut(std::string_view text, std::vector<Line>& lines);
    // The start of a line whose end has not come yet.
    const std::string& Pending() const { return m_pending; }

private:
    size_t m_max;
    std::string m_pending;
    bool m_afterCr = false;
    bool m_discarding = false;
};
