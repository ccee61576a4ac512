#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A fixed-size name field of the driver as one line: up to the first NUL or the field's end
// (drivers do not always terminate it), control characters as blanks, blanks trimmed at the end.
inline std::string V4l2Text(const uint8_t* field, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && field[i] != 0; ++i) {
        char c = static_cast<char>(field[i]);
        text += field[i] < 0x20 || field[i] == 0x7F ? ' ' : c;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
