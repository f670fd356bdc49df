// The program's text rules in one place: UTF-8 reading, white space, hex, decimal numbers and
// the escaped form of control characters. A leaf: nothing else of the project below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace vzo {

// ---- UTF-8 ----

// One step of a UTF-8 walk. A well-formed character is one step; otherwise the step is the
// maximal subpart of an ill-formed sequence (at least one byte), the unit that lossy decoding
// replaces with one U+FFFD. `code_point` is U+FFFD for an ill-formed step.
struct Utf8Step {
    std::size_t len;
    char32_t code_point;
    bool valid;
};
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The step starting at byte `pos` (pos < s.size()).
Utf8Step utf8_step(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

// At most max_chars characters of the bytes read as UTF-8, each maximal ill-formed subpart
// becoming one U+FFFD.
std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars);

// Characters of the text (each maximal ill-formed subpart counts as one).
std::size_t char_count(std::string_view s);

// The character boundary at or before `pos` and at or after it (pos clamped to the size).
std::size_t char_boundary_floor(std::string_view s, std::size_t pos);
std::size_t char_boundary_ceil(std::string_view s, std::size_t pos);

// ---- white space ----

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Bytes of the white-space character at the front of s, or 0.
std::size_t white_space_len(std::string_view s);
// Trims every white-space character at both ends.
std::string_view trim_ws(std::string_view s);

// ---- hex and numbers ----

// Removes leading "0x" (lowercase only) again and again.
std::string_view strip_0x(std::string_view s);

// Lowercase hex of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Hex of either case. Errors: "Odd number of digits",
// "Invalid character 'g' at position 7" (byte index of the first bad character, shown escaped).
tl::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view s);

// Decimal u64: optional single '+', then one or more ASCII digits, at most 2^64-1.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// ---- terminal ----

// Outside text (from the pool, or a bad character in an error) as it may reach the terminal:
// control characters (C0, DEL, C1) become \t \n \r \0 or \u{1b}, and each byte that is not part
// of a UTF-8 character becomes \xff, so nothing can move the cursor, recolour or forge a line.
// Everything else, non-ASCII included, is kept byte for byte.
std::string escape_controls(std::string_view text);

}  // namespace vzo
