// The escaped form of outside text on the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace vzo {
namespace {

// One entry of the escape table. `what` goes into SCOPED_TRACE so a failing entry names itself,
// `in` holds the raw bytes and `out` the exact escaped text expected.
struct EscapeCase {
    const char* what;
    std::string in;
    std::string out;
};

// Each kind of byte that could act on a terminal, and what the terminal gets instead.
const std::vector<EscapeCase>& hostile_cases() {
    static const std::vector<EscapeCase> cases = {
        {"clear screen", "a\x1b[2Jb", "a\\u{1b}[2Jb"},
        {"carriage return", "ok\rforged", "ok\\rforged"},
        {"line feed", "one\ntwo", "one\\ntwo"},
        {"tab", "a\tb", "a\\tb"},
        {"nul", std::string("a\0b", 3), "a\\0b"},
        {"bell", "\x07", "\\u{7}"},
        {"DEL", "x\x7fy", "x\\u{7f}y"},
        {"C1 CSI",
         "\u009b"
         "31m",
         "\\u{9b}31m"},
        {"C1 first and last", "\u0080\u009f", "\\u{80}\\u{9f}"},
        {"next line", "\u0085", "\\u{85}"},
        {"lone CSI byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"truncated sequence", "a\xE2\x82", "a\\xe2\\x82"},
        {"overlong ESC", "\xC0\x9B", "\\xc0\\x9b"},
    };
    return cases;
}

TEST(EscapeControls, ControlCharactersAndStrayBytesAreEscaped) {
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        const std::string shown = escape_controls(c.in);
        EXPECT_EQ(shown, c.out);
        // Besides the exact match, the output may hold no byte below 0x20 and no DEL, and it must
        // be valid UTF-8, so a wrong expected string cannot hide a raw control byte.
        for (unsigned char b : shown) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
        EXPECT_TRUE(is_valid_utf8(shown));
    }
}

TEST(EscapeControls, PrintableTextIsKeptByteForByte) {
    const std::vector<std::string> kept = {
        "",
        "J#1",
        "é",
        "→ next",
        "« guillemets » ★ █ 𝄞",
        "\u00a0\u00a1 nbsp and the first printable after C1",
        "quotes ' \" and a backslash \\ stay",
        "\\u{1b} already in escaped form stays",
        "\u2028\u202e",  // separators and bidi marks are not control characters
    };
    // Covers the empty string, two- to four-byte characters, the first printable code points after
    // the C1 range, quotes, and a backslash, which is left as it is.
    for (const auto& k : kept) EXPECT_EQ(escape_controls(k), k) << k;
}

}  // namespace
}  // namespace vzo
