/*
 * Composes the answer to a refused command and prints it as one line. The const char* overloads
 * treat null as an empty line and forward to the string_view ones, which do the work.
 */
#include "engine/core/Refusal.h"

#include "engine/base/EscapeText.h"

#include "engine/core/MainPrintf.h"

#include <cstdio>
#include <utility>

Refusal::Refusal(std::string wrong, std::string wanted) : m_wrong(std::move(wrong)), m_wanted(std::move(wanted)) {}

std::string Refusal::Reason() const { return m_wanted.empty() ? m_wrong : m_wrong + ": give " + m_wanted; }

std::string Refusal::Line(const std::string& who, const char* line) const {
    return Line(who, std::string_view(line != nullptr ? line : ""));
}

std::string Refusal::Line(const std::string& who, std::string_view line) const {
    // Closing line ends go before EscapeControls runs, since afterwards they would no longer be
    // plain characters to strip.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return who + ": \"" + EscapeControls(text) + "\" refused: " + Reason() + "\n";
}

int Refusal::Print(const std::string& who, const char* line) const {
    return Print(who, std::string_view(line != nullptr ? line : ""));
}

int Refusal::Print(const std::string& who, std::string_view line) const {
    // The line is passed as an argument, not as the format, so a '%' in the command is printed
    // literally.
    MainPrintf("%s", Line(who, line).c_str());
    return -1;
}

std::string Refusal::Whole(long long lo, long long hi) {
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

std::string Refusal::Shown(double value) {
    char text[64];
    // 30.0 gives "30" and 0.1 gives "0.1".
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}
