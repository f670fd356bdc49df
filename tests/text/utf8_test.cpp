// UTF-8 reading: validation, the step at a position, lossy decoding, counting and boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace vzo {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidAndInvalidSequences) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"« é € 𝄞 »", true},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
        {"\xEF\xBF\xBF", true},      // a noncharacter is still UTF-8
        {std::string("a\0b", 3), true},
        {"\xff", false},
        {"\xc3", false},
        {"\xc0\xaf", false},          // overlong
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong
        {"\xf0\x8f\xbf\xbf", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"a\x80"
         "b",
         false},
        {"\x80", false},
        {"\xe2\x82", false},  // truncated
        {"\xf0\x9f\x98", false},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(is_valid_utf8(text), ok) << text;
        // Valid exactly when lossy decoding changes nothing.
        EXPECT_EQ(utf8_lossy_prefix(text, text.size()) == text, ok) << text;
    }
}

TEST(Utf8, StepDecodesCharactersAndMeasuresMaximalSubparts) {
    struct Case {
        std::string text;
        std::size_t pos;
        std::size_t len;
        char32_t code_point;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", 0, 1, U'A', true},
        {"\x7f", 0, 1, 0x7F, true},
        {"\xC2\x80", 0, 2, 0x80, true},
        {"\xC3\xA9", 0, 2, 0xE9, true},
        {"\xE2\x86\x92", 0, 3, 0x2192, true},
        {"\xE3\x80\x80", 0, 3, 0x3000, true},
        {"\xF0\x9D\x84\x9E", 0, 4, 0x1D11E, true},
        {"x\xF4\x8F\xBF\xBF", 1, 4, 0x10FFFF, true},
        // Ill-formed: the lead byte alone when it can start nothing, else the lead and the
        // continuation bytes that could still have followed it.
        {"\x80", 0, 1, 0xFFFD, false},
        {"\xC0\xAF", 0, 1, 0xFFFD, false},
        {"\xF5\x80", 0, 1, 0xFFFD, false},
        {"\xE0\x80\x80", 0, 1, 0xFFFD, false},
        {"\xED\xA0\x80", 0, 1, 0xFFFD, false},
        {"\xF4\x90\x80\x80", 0, 1, 0xFFFD, false},
        {"\xE2\x82", 0, 2, 0xFFFD, false},
        {"\xE2\x82x", 0, 2, 0xFFFD, false},
        {"\xF0\x9F\x98", 0, 3, 0xFFFD, false},
        {"\xF0\x9F\x98\xC3\xA9", 0, 3, 0xFFFD, false},
        {"\xF1\xBF"
         "A",
         0, 2, 0xFFFD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Utf8Step step = utf8_step(c.text, c.pos);
        EXPECT_EQ(step.len, c.len);
        EXPECT_EQ(step.code_point, c.code_point);
        EXPECT_EQ(step.valid, c.valid);
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"plain", 200, "plain"},
        {"a\xff"
         "b",
         200, "a" + R + "b"},
        {"\xF0\x9F\x98", 200, R},  // truncated 4-byte sequence: one replacement
        {"\xE0\x80"
         "x",
         200, R + R + "x"},                                            // overlong lead: lead and continuation apart
        {"\xED\xA0\x80", 200, R + R + R},                              // surrogate
        {"\xC3\xA9\xF0\x9F\x98\x80z", 2, "\xC3\xA9\xF0\x9F\x98\x80"},  // counts characters, not bytes
        {"\xff\xff\xff", 2, R + R},
        {"", 5, ""},
        // The worked examples of the Unicode standard for U+FFFD substitution.
        {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", 200, R + R + R + R + R + R + R + R + "A"},
        {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", 200, R + R + R + R + R + R + R + R + "A"},
        {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", 200, R + R + R + R + R + "A" + R + R + "B"},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", 200, R + R + R + R + "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy_prefix(c.in, c.max), c.out) << c.in;
}

TEST(Utf8, CountsAndBoundariesFollowTheSameSteps) {
    struct Case {
        std::string text;
        std::vector<std::size_t> boundaries;  // every step start, then the size
    };
    const std::vector<Case> cases = {
        {"", {0}},
        {"ab", {0, 1, 2}},
        {"é€𝄞", {0, 2, 5, 9}},
        {"a\xE2\x82"
         "b",
         {0, 1, 3, 4}},           // a truncated sequence is one character
        {"\x80\x80", {0, 1, 2}},  // stray continuation bytes one each
        {"\xF0\x9F\x98\x80\x80", {0, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(char_count(c.text), c.boundaries.size() - 1);
        for (std::size_t pos = 0; pos <= c.text.size() + 1; ++pos) {
            std::size_t floor = 0, ceil = c.text.size();
            for (std::size_t b : c.boundaries) {
                if (b <= pos) floor = b;
                if (b >= pos && ceil == c.text.size()) ceil = std::min(ceil, b);
            }
            EXPECT_EQ(char_boundary_floor(c.text, pos), std::min(floor, c.text.size())) << pos;
            EXPECT_EQ(char_boundary_ceil(c.text, pos), ceil) << pos;
        }
    }
}

}  // namespace
}  // namespace vzo
