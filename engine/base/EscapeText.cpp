/*
 * Copies text piece by piece, turning control characters and stray bytes into visible \xHH.
 * EscapeControls sorts each position by its first byte and asks Utf8SequenceLength whether a byte
 * from 0x80 up begins a sequence to copy whole. A result of 0 sends that byte on to the C1,
 * keepInvalid or hex branch.
 */
#include "engine/base/EscapeText.h"

namespace {
// Length of the valid UTF-8 sequence at text[i] (2 to 4), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    // Smallest code point this length may encode: E0 80 AF gives 0x2F, below 0x800, and is refused
    // as overlong.
    unsigned min = 0;
    unsigned cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return cp >= 0x80 && cp <= 0x9F ? 0 : n;  // C1 controls are escaped byte by byte
}

void AppendHex(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
}
}  // namespace

std::string EscapeControls(std::string_view text, bool keepLayout, bool keepInvalid) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (keepLayout && (c == '\t' || c == '\r' || c == '\n')) {
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x80) {
            // C2 85 yields 0 here although well formed, so the next branch escapes it as \xc2\x85
            // even with keepInvalid.
            if (size_t n = Utf8SequenceLength(text, i); n > 0) {
                out.append(text.substr(i, n));
                i += n;
            } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                       static_cast<unsigned char>(text[i + 1]) >= 0x80) {
                // A C1 control as UTF-8: both bytes.
                AppendHex(out, c);
                AppendHex(out, static_cast<unsigned char>(text[i + 1]));
                i += 2;
            } else if (keepInvalid) {
                out += static_cast<char>(c);
                ++i;
            } else {
                AppendHex(out, c);
                ++i;
            }
        } else {
            // Left are DEL and the controls below 0x20, with tab and line ends among them unless
            // keepLayout is set: 0x1B becomes \x1b.
            AppendHex(out, c);
            ++i;
        }
    }
    return out;
}
