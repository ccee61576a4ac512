#pragma once
#include <cstring>
#include <string>

// A node's text command: the first word (at most 31 characters) and its arguments, the rest of
// the line after the word and one separator character. hasRest tells whether anything at all
// followed the word.
struct TextCommand {
    explicit TextCommand(const char* line) {
        if (line == nullptr) line = "";
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
        size_t n = static_cast<size_t>(p - start);
        word.assign(start, n > 31 ? 31 : n);
        hasRest = *p != '\0';
        args = *p ? p + 1 : p;
    }

    std::string word;
    const char* args = "";
    bool hasRest = false;
};
