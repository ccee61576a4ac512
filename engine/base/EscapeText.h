#pragma once
#include <string>
#include <string_view>

// Text from outside (a console line, a script word, a file or device name) shown to the operator:
// every control character, C0 (below 0x20), DEL and C1 (U+0080 to U+009F, raw or as UTF-8), and
// every byte that is not part of valid UTF-8, becomes \xHH, so that no terminal or list acts on
// it. keepLayout leaves tabs, carriage returns and line feeds as they are (printed text and listings
// are laid out with them); keepInvalid leaves bytes that are not valid UTF-8 for a reader that
// replaces them itself (a list shows U+FFFD); other UTF-8 passes unchanged.
std::string EscapeControls(std::string_view text, bool keepLayout = false, bool keepInvalid = false);
