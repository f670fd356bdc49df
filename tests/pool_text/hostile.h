// Pool texts that would act on a terminal, and how the miner shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace vzo::testing {

struct HostileText {
    const char* what;
    std::string raw;    // as the pool sends it
    std::string shown;  // as it reaches the screen
};

inline const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> cases = {
        {"clear screen", "\x1b[2J", "\\u{1b}[2J"},
        {"carriage return over the line", "ok\rFAKE", "ok\\rFAKE"},
        {"forged line", "a\n[T0] share ACCEPTED", "a\\n[T0] share ACCEPTED"},
        {"DEL", "x\x7f", "x\\u{7f}"},
        {"C1 CSI",
         "\u009b"
         "31m",
         "\\u{9b}31m"},
        {"bell", "\x07", "\\u{7}"},
        {"window title", "\x1b]0;pwned\x07", "\\u{1b}]0;pwned\\u{7}"},
        {"non-ASCII stays", "é→★", "é→★"},
    };
    return cases;
}

// No byte of the text acts on a terminal: UTF-8 only, no C0 control but the line feeds that
// end lines, no DEL, no C1.
inline bool terminal_safe(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') continue;
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    }
    return true;
}

}  // namespace vzo::testing
