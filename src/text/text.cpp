/*
 * Implements the program's UTF-8, white-space, hex, decimal and terminal-escaping helpers on top
 * of one decoder, utf8_step. The walks over text (validation, lossy prefixes, counting, boundary
 * search, trimming, escaping and the hex error message) advance by the step length it returns. A
 * well-formed character and a maximal ill-formed subpart are therefore each one unit everywhere.
 * Functions returning string_view return a narrowed view into their argument, so the caller's
 * buffer must outlive the result.
 */
#include "text/text.h"

#include <fmt/format.h>

namespace vzo {

// ---------------------------------------------------------------------------------------------
// UTF-8

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
    // Bytes are read as unsigned so the range checks below see 0x80..0xFF and not negative chars.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {1, lead, true};
    std::size_t need;
    char32_t cp;
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // Leads 0xC0, 0xC1, 0xF5..0xFF and any stray continuation byte 0x80..0xBF fall to the final
    // else as a one-byte ill-formed step.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {1, REPLACEMENT_CHARACTER, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text consumes the bytes seen so far: for E2 82 at
        // the end, k reaches 2 and the step is 2 bytes.
        if (pos + k >= s.size()) return {k, REPLACEMENT_CHARACTER, false};
        const unsigned char c = byte(pos + k);
        // Only the first continuation byte has a narrowed range. A byte out of range is not
        // consumed, so it starts the next step: E0 80 fails at k = 1, giving a 1-byte step, and 80
        // becomes its own step.
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, REPLACEMENT_CHARACTER, false};
        // Six payload bits come from each continuation byte: C3 A9 gives (0x03 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    return {need + 1, cp, true};
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = utf8_step(s, i);
        if (!step.valid) return false;
        i += step.len;
    }
    return true;
}

std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    // Each step, valid or not, counts as one character; max_chars = 0 yields an empty string.
    for (std::size_t i = 0; i < bytes.size() && chars < max_chars; ++chars) {
        const Utf8Step step = utf8_step(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.len));
        } else {
            // The UTF-8 bytes of U+FFFD, written once per ill-formed step however many bytes it
            // covers.
            out.append("\xEF\xBF\xBD");
        }
        i += step.len;
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Every step is at least one byte, so the loop ends; an empty string gives 0.
    for (std::size_t i = 0; i < s.size(); ++n) i += utf8_step(s, i).len;
    return n;
}

std::size_t char_boundary_floor(std::string_view s, std::size_t pos) {
    // Positions at or past the end clamp to the size, which is itself a boundary.
    if (pos >= s.size()) return s.size();
    std::size_t i = 0;
    // Walks forward from the start because ill-formed bytes cannot be stepped backwards. Since pos
    // < size, some step crosses pos and the loop returns. In "aé" (61 C3 A9), pos 2 lies inside é,
    // so the result is 1.
    while (true) {
        const std::size_t next = i + utf8_step(s, i).len;
        if (next > pos) return i;
        i = next;
    }
}

std::size_t char_boundary_ceil(std::string_view s, std::size_t pos) {
    std::size_t i = 0;
    while (i < pos && i < s.size()) i += utf8_step(s, i).len;
    return i;
}

// ---------------------------------------------------------------------------------------------
// White space

bool is_white_space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_len(std::string_view s) {
    if (s.empty()) return 0;
    const Utf8Step step = utf8_step(s, 0);
    // Only a well-formed step can be white space.
    return step.valid && is_white_space(step.code_point) ? step.len : 0;
}

namespace {

// Bytes of the white-space character that ends s, or 0. The last character starts at the
// last byte that is not a continuation byte; a lead byte is never a continuation byte, so an
// ill-formed run before it cannot swallow it.
std::size_t trailing_white_space_len(std::string_view s) {
    std::size_t start = s.size();
    // At most four bytes back, the longest UTF-8 character. If all four are continuation bytes,
    // start lands on one and white_space_len rejects it.
    for (std::size_t back = 0; back < 4 && start > 0; ++back) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    if (start == s.size()) return 0;
    const std::size_t n = white_space_len(s.substr(start));
    // The character must end exactly at the end of s; a shorter step followed by stray bytes gives
    // 0.
    return start + n == s.size() ? n : 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
    while (std::size_t n = white_space_len(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_white_space_len(s)) s.remove_suffix(n);
    // An all-white-space input is emptied by the first loop.
    return s;
}

// ---------------------------------------------------------------------------------------------
// Hex and numbers

std::string_view strip_0x(std::string_view s) {
    while (s.starts_with("0x")) s.remove_prefix(2);
    // For "0x0x00ff" both prefixes go, leaving "00ff"; an uppercase "0X" is kept.
    return s;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first, so byte 0x0A becomes "0a".
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any other byte, including every byte from 0x80 up, is not a digit.
    return -1;
}

// The offending character as it appears between single quotes: the quote and the backslash
// are escaped as well, and an ill-formed sequence shows its first byte only.
std::string quoted_char(std::string_view rest) {
    if (rest.front() == '\'') return "\\'";
    if (rest.front() == '\\') return "\\\\";
    const Utf8Step step = utf8_step(rest, 0);
    // escape_controls turns a control or a lone ill-formed byte into its escaped form, so the
    // error text carries no terminal controls.
    return escape_controls(rest.substr(0, step.valid ? step.len : 1));
}

std::string invalid_character(std::string_view s, std::size_t i) {
    return fmt::format("Invalid character '{}' at position {}", quoted_char(s.substr(i)), i);
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view s) {
    // Length is checked before any digit, so "abc" reports the odd count, not a character.
    if (s.size() % 2 != 0) return tl::unexpected(std::string("Odd number of digits"));
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_value(static_cast<unsigned char>(s[i]));
        if (hi < 0) return tl::unexpected(invalid_character(s, i));
        const int lo = hex_value(static_cast<unsigned char>(s[i + 1]));
        // Each digit is checked on its own so the position names the exact byte: "0g" reports
        // position 1.
        if (lo < 0) return tl::unexpected(invalid_character(s, i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // Only one '+' is removed; a second fails the digit check below.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The check comes before the multiply, so the value never wraps. At 1844674407370955161,
        // digit 5 passes (giving 2^64-1) and digit 6 fails.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Terminal

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) {
            for (std::size_t k = 0; k < step.len; ++k) {
                // Every byte of an ill-formed step becomes \x with two lowercase hex digits.
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
            }
        } else if (const char32_t c = step.code_point; c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            switch (c) {
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                    break;
            }
        } else {
            out.append(text.substr(i, step.len));
        }
        i += step.len;
    }
    return out;
}

}  // namespace vzo
