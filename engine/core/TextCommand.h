#pragma once
#include <cctype>
#include <cstring>
#include <string>

// A text command as every node and the graph read it. The first word is what a "%s" scan into 32
// characters reads: leading white space is skipped and the word ends at white space. A word of 32
// characters or more matches nothing (word is empty, tooLong is set) rather than being cut or split.
// args is the rest of the line after the word and one separator character; hasRest tells whether
// anything at all followed the word.
struct TextCommand {
    static constexpr size_t kWordRoom = 32;  // the word buffer, its terminator included

    explicit TextCommand(const char* line) {
        if (line == nullptr) line = "";
        const char* p = line;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        const char* start = p;
        while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        const size_t n = static_cast<size_t>(p - start);
        tooLong = n >= kWordRoom;
        if (!tooLong) word.assign(start, n);
        hasRest = *p != '\0';
        args = hasRest ? p + 1 : p;
    }

    bool Is(const char* name) const { return !tooLong && word == name; }

    std::string word;
    const char* args = "";
    bool hasRest = false;
    bool tooLong = false;
};
