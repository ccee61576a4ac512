/*
 * Moves a cursor through a command's arguments: a successful read puts m_p behind the number and
 * raises m_count, a failed one changes neither. The text is not copied, so it must outlive the
 * reader.
 */
#include "engine/core/NumberWords.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
const char* SkipBlanks(const char* p) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}
}  // namespace

NumberWords::Result NumberWords::Int(int& out) {
    const char* start = SkipBlanks(m_p);
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an ERANGE from an earlier call would make a good
    // number TooLarge.
    errno = 0;
    const long long v = std::strtoll(start, &end, 10);
    if (end == start) return Result::None;
    // "1.5" or "1e308" is no whole number: reading its first digits would take 1 for it.
    if (*end == '.' || *end == 'e' || *end == 'E') return Result::None;
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return Result::TooLarge;
    out = static_cast<int>(v);
    // The cursor stops right behind the digits: "12abc" reads as 12 and leaves "abc" for the next
    // call.
    m_p = end;
    ++m_count;
    return Result::Read;
}

NumberWords::Result NumberWords::Double(double& out) {
    const char* start = SkipBlanks(m_p);
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    if (end == start) return Result::None;
    out = v;
    m_p = end;
    ++m_count;
    return Result::Read;
}

std::string NumberWords::NextWord() const {
    const char* p = SkipBlanks(m_p);
    const char* e = p;
    while (*e != '\0' && !std::isspace(static_cast<unsigned char>(*e))) ++e;
    return std::string(p, e);
}

bool NumberWords::AtEnd() const { return *SkipBlanks(m_p) == '\0'; }
