#include "pool/text.h"

#include <fmt/format.h>

namespace vzo {

namespace {

// UTF-8 encodings of the non-ASCII White_Space code points.
constexpr std::string_view WIDE_SPACES[] = {
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white-space character at the front of s, or 0.
std::size_t leading_space_len(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.front())) return 1;
    for (std::string_view w : WIDE_SPACES) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

// Length of the white-space character at the back of s, or 0. A lead byte of a wide space
// never occurs as a continuation byte, so matching the byte sequence is enough.
std::size_t trailing_space_len(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.back())) return 1;
    for (std::string_view w : WIDE_SPACES) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence starting s, or 0.
std::size_t utf8_len(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// The offending character as it appears between quotes in the error: control characters are
// escaped so that a hostile pool reply cannot put terminal control sequences on the screen.
std::string shown_char(std::string_view rest) {
    const auto c = static_cast<unsigned char>(rest.front());
    if (c < 0x80) {
        switch (c) {
            case '\t': return "\\t";
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\0': return "\\0";
            case '\'': return "\\'";
            case '\\': return "\\\\";
            default: break;
        }
        if (c < 0x20 || c == 0x7F) return fmt::format("\\u{{{:x}}}", c);
        return std::string(1, static_cast<char>(c));
    }
    const std::size_t n = utf8_len(rest);
    if (n == 0) return fmt::format("\\x{:02x}", c);
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0) {
        // C1 control (U+0080..U+009F).
        return fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(rest[1]));
    }
    return std::string(rest.substr(0, n));
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
    while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

std::string_view strip_0x(std::string_view s) {
    while (s.starts_with("0x")) s.remove_prefix(2);
    return s;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view s) {
    if (s.size() % 2 != 0) return tl::unexpected(std::string("Odd number of digits"));
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_value(static_cast<unsigned char>(s[i]));
        if (hi < 0) return tl::unexpected(fmt::format("Invalid character '{}' at position {}", shown_char(s.substr(i)), i));
        const int lo = hex_value(static_cast<unsigned char>(s[i + 1]));
        if (lo < 0) {
            return tl::unexpected(
                fmt::format("Invalid character '{}' at position {}", shown_char(s.substr(i + 1)), i + 1));
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace vzo
