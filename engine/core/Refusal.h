#pragma once
#include <string>
#include <string_view>

// The answer to a command line that is refused, said one way by every node: what was wrong, then
// what would be taken. A refused line changes nothing, so the line is all the caller learns.
//   Video 0x15 encoder [2]: "init 175 143" refused: 175x143 is an odd size: give even widths and ...
class Refusal {
public:
    Refusal() = default;
    // wrong: what in the line cannot be taken ("0 is no frame rate"); wanted: what can, read after
    // "give" ("frames per second from 0.5 to 1000"); empty when there is nothing to give.
    Refusal(std::string wrong, std::string wanted);

    bool Empty() const { return m_wrong.empty(); }
    const std::string& Wrong() const { return m_wrong; }
    const std::string& Wanted() const { return m_wanted; }
    // "WRONG: give WANTED", or WRONG alone.
    std::string Reason() const;
    // WHO: "LINE" refused: REASON, and a line end. Control characters of the line are shown
    // escaped, and a line end that closes it is left out.
    std::string Line(const std::string& who, const char* line) const;
    // The same for a line that may hold NUL bytes.
    std::string Line(const std::string& who, std::string_view line) const;
    // Prints Line through MainPrintf. Returns -1, a refused command's result.
    int Print(const std::string& who, const char* line) const;
    int Print(const std::string& who, std::string_view line) const;

    // Texts for the wanted part.
    static std::string Whole(long long lo, long long hi);  // "a whole number from LO to HI"
    // A number as a person reads it: up to 15 digits, no trailing zeros.
    static std::string Shown(double value);

private:
    std::string m_wrong;
    std::string m_wanted;
};
