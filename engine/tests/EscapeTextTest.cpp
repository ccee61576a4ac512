#include "engine/base/EscapeText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
    std::string in;
    std::string out;
    std::string layoutKept;
    std::string invalidKept;
};

// Expected texts written by hand: \xHH for every C0 byte, DEL, C1 (raw or as UTF-8) and byte
// that is not valid UTF-8; printable ASCII and other UTF-8 unchanged.
TEST(EscapeControls, ControlCharactersBecomeHexAndTheRestStays) {
    const EscapeCase cases[] = {
        {"plain text 123 ~!", "plain text 123 ~!", "plain text 123 ~!", "plain text 123 ~!"},
        {"\x1b[2J\x1b]0;OWNED\x07wipe", "\\x1b[2J\\x1b]0;OWNED\\x07wipe", "\\x1b[2J\\x1b]0;OWNED\\x07wipe",
         "\\x1b[2J\\x1b]0;OWNED\\x07wipe"},
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b", "a\\x00b"},
        {"t\tr\rn\n\x7f", "t\\x09r\\x0dn\\x0a\\x7f", "t\tr\rn\n\\x7f", "t\\x09r\\x0dn\\x0a\\x7f"},
        // U+00E9, U+20AC, U+1F600 pass; U+009B (CSI as UTF-8) does not.
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J", "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
        // A raw C1 byte, a stray continuation, an overlong form, a surrogate, a cut sequence.
        {"\x9b", "\\x9b", "\\x9b", "\x9b"},
        {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf", "\xc0\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80", "\xed\xa0\x80"},
        {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82", "\xe2\x82"},
        {"", "", "", ""},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(EscapeControls(c.in), c.out) << c.out;
        EXPECT_EQ(EscapeControls(c.in, true), c.layoutKept) << c.out;
        EXPECT_EQ(EscapeControls(c.in, false, true), c.invalidKept) << c.out;
    }
}

}  // namespace
