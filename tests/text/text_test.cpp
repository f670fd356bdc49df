/*
 * Tests the text helpers one function at a time: trimming and measuring Unicode white space,
 * stripping a 0x prefix, hex encoding and decoding with their error messages, and strict decimal
 * parsing to a 64-bit unsigned value. Most tests run a table of cases in a loop, with SCOPED_TRACE
 * or the streamed input naming the entry that fails. trim_ws and white_space_len share one table
 * of spaces, so both are held to the same set.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vzo {
namespace {

struct TrimCase {
    const char* name;
    std::string space;
};

// Every Unicode White_Space character, as UTF-8.
const std::vector<TrimCase>& white_space_cases() {
    static const std::vector<TrimCase> cases = {
        {"tab", "\t"},
        {"lf", "\n"},
        {"vt", "\v"},
        {"ff", "\f"},
        {"cr", "\r"},
        {"space", " "},
        {"nel", "\u0085"},
        {"nbsp", "\u00A0"},
        {"ogham", "\u1680"},
        {"en_quad", "\u2000"},
        {"em_space", "\u2003"},
        {"hair", "\u200A"},
        {"line_sep", "\u2028"},
        {"para_sep", "\u2029"},
        {"narrow_nbsp", "\u202F"},
        {"math", "\u205F"},
        {"ideographic", "\u3000"},
    };
    return cases;
}

TEST(TrimWs, RemovesEveryUnicodeWhiteSpaceAtBothEnds) {
    for (const auto& c : white_space_cases()) {
        SCOPED_TRACE(c.name);
        // Each space goes twice in front, once inside and once at the end. For tab, "\t\ta\tb\t"
        // must become "a\tb": only the ends are cut and the inner space stays.
        const std::string text = c.space + c.space + "a" + c.space + "b" + c.space;
        EXPECT_EQ(trim_ws(text), "a" + c.space + "b");
    }
    std::string all;
    for (const auto& c : white_space_cases()) all += c.space;
    // All the table's spaces together, mixed in width, must be trimmed in one pass from each end,
    // and a string of nothing but spaces trims to empty.
    EXPECT_EQ(trim_ws(all + "x" + all), "x");
    EXPECT_EQ(trim_ws(all), "");
    EXPECT_EQ(trim_ws(""), "");
}

TEST(TrimWs, KeepsCharactersThatAreNotWhiteSpace) {
    // Zero-width space, BOM, Mongolian vowel separator, ASCII separators 0x1C-0x1F, NUL.
    const std::vector<std::string> kept = {"\u200B", "\uFEFF", "\u180E", "\x1C", "\x1F", std::string(1, '\0')};
    for (const auto& k : kept) {
        const std::string text = k + "a" + k;
        EXPECT_EQ(trim_ws(text), text);
    }
    // A wide space whose last byte is followed by more text is not cut in half.
    EXPECT_EQ(trim_ws("\u3000\xE3\x80"), "\xE3\x80");
    // Nor is the tail of an ill-formed run taken for a space, nor a space after a stray byte missed.
    EXPECT_EQ(trim_ws("x\xE3\x80\x80\x80"), "x\xE3\x80\x80\x80");
    EXPECT_EQ(trim_ws("\x80\u2000"), "\x80");
    // A stray lead byte at each end stops trimming on both sides, so the wide space between them
    // is kept.
    EXPECT_EQ(trim_ws("\xE2\u3000\xE2"), "\xE2\u3000\xE2");
}

TEST(WhiteSpaceLen, MeasuresOneCharacterAtTheFront) {
    for (const auto& c : white_space_cases()) {
        SCOPED_TRACE(c.name);
        // The result is the byte length of one leading space, so a three-byte space before x gives
        // 3, and a space that is not at the front gives 0.
        EXPECT_EQ(white_space_len(c.space + "x"), c.space.size());
        EXPECT_EQ(white_space_len("x" + c.space), 0u);
    }
    // Truncated or ill-formed encodings of a space are not a space.
    for (const std::string bad : {"", "\xE3\x80", "\xC2", "\xE0\x80\xA0", "\u200B"}) {
        EXPECT_EQ(white_space_len(bad), 0u) << bad;
    }
}

// Only the lowercase prefix is removed, again and again while it is there. "0x0X12" loses one
// prefix and then stops at the uppercase X, and a leading space or an extra 0 stops it at once.
TEST(Strip0x, RemovesOnlyLowercasePrefixRepeatedly) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"0xab", "ab"},   {"0x0x0xab", "ab"}, {"0X12", "0X12"}, {"0x0X12", "0X12"},
        {"00x1", "00x1"}, {"0x", ""},         {"", ""},         {" 0x1", " 0x1"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_0x(c.in), c.out) << c.in;
}

// Each byte becomes two lowercase digits, high nibble first, so 0x0F gives "0f" and 0xF0 gives
// "f0". Leading zeros are kept.
TEST(HexEncode, LowercaseByteZeroFirst) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x0F, 0xF0, 0xFF};
    EXPECT_EQ(hex_encode(bytes), "00ab0ff0ff");
    EXPECT_EQ(hex_encode({}), "");
}

TEST(HexDecode, AcceptsBothCasesAndRoundTrips) {
    auto v = hex_decode("aBcD09Ff");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (std::vector<std::uint8_t>{0xAB, 0xCD, 0x09, 0xFF}));
    // Decoding accepts mixed case but encoding writes lowercase, so a round trip evens out the
    // case.
    EXPECT_EQ(hex_encode(*v), "abcd09ff");
    auto empty = hex_decode("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(HexDecode, ReportsTheFirstBadCharacterAndItsByteIndex) {
    struct Case {
        std::string in, error;
    };
    // The length check comes first. Positions are byte indices, and the bad character is shown in
    // the same escaped form as the escape tests, with a single quote written as \' and a non-UTF-8
    // byte as \x.
    const std::vector<Case> cases = {
        {"abc", "Odd number of digits"},
        {" 01020304", "Odd number of digits"},  // length is checked before the characters
        {"0102030g", "Invalid character 'g' at position 7"},
        {"g0", "Invalid character 'g' at position 0"},
        {"0g", "Invalid character 'g' at position 1"},
        {"zy", "Invalid character 'z' at position 0"},
        {"00 1", "Invalid character ' ' at position 2"},
        {"01\x1b[2J", "Invalid character '\\u{1b}' at position 2"},  // terminal escape never passed through
        {"01\t2", "Invalid character '\\t' at position 2"},
        {"01'2", "Invalid character '\\'' at position 2"},
        {"01\x7f"
         "2",
         "Invalid character '\\u{7f}' at position 2"},
        {"01\u00e9", "Invalid character '\u00e9' at position 2"},          // whole UTF-8 character
        {"0102\u3000\u3000", "Invalid character '\u3000' at position 4"},  // 6 bytes, index in bytes
        {"01\u0085", "Invalid character '\\u{85}' at position 2"},         // C1 control
        {"01\xff"
         "0",
         "Invalid character '\\xff' at position 2"},  // not UTF-8
    };
    for (const auto& c : cases) {
        auto v = hex_decode(c.in);
        ASSERT_FALSE(v.has_value()) << c.in;
        EXPECT_EQ(v.error(), c.error);
    }
}

TEST(ParseU64, DecimalWithOptionalPlus) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> out;
    };
    // Only ASCII decimal digits are accepted, after at most one leading plus.
    // "18446744073709551616" is one past UINT64_MAX and must be refused, not wrapped. "-0" is
    // refused even though its value would be zero.
    const std::vector<Case> cases = {
        {"0", 0},
        {"+0", 0},
        {"007", 7},
        {"42", 42},
        {"+18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"\u0661", std::nullopt},  // a digit, but not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace vzo
