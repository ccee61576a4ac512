#pragma once
#include <string>

// Reads the numbers of a command's arguments in order, as a "%d %u %lf" scan does: white space
// is skipped, a number is the longest start of the word that reads as one, and reading stops at
// the first word that is none. Unlike the scan, a whole number too large for an int is told, not
// wrapped or cut, so that no 2^31 turns into a negative count or size.
class NumberWords {
public:
    enum class Result { Read, None, TooLarge };

    explicit NumberWords(const char* args) : m_p(args != nullptr ? args : "") {}

    // A whole number within int range ("%d"), not the start of a fraction or an exponent ("1.5",
    // "1e308" are none). None and TooLarge leave the position unchanged.
    Result Int(int& out);
    // A number as "%lf" reads it; nan, inf and 1e999 (read as inf) are read, the caller's range
    // refuses them.
    Result Double(double& out);

    // Numbers read so far.
    int Count() const { return m_count; }
    // The word at the position: the one last refused, or what follows the numbers read.
    std::string NextWord() const;
    // What follows the numbers read.
    const char* Rest() const { return m_p; }
    // True when nothing but white space is left.
    bool AtEnd() const;

private:
    const char* m_p;
    int m_count = 0;
};
