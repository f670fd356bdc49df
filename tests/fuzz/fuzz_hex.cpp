// The text rules as a whole: UTF-8 steps, validation against lossy decoding, boundaries,
// escaping, trimming, hex and decimal numbers. Every outcome is checked against a property that
// must hold, so the target needs no second implementation to compare with.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace {

constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_substring_view(std::string_view whole, std::string_view part) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

void check_utf8(std::string_view text) {
    // The walk: steps of 1 to 4 bytes that cover the text; a valid step re-encodes to its bytes.
    std::vector<std::size_t> starts;
    bool all_valid = true;
    for (std::size_t i = 0; i < text.size();) {
        const vzo::Utf8Step step = vzo::utf8_step(text, i);
        if (step.len < 1 || step.len > 4 || i + step.len > text.size()) __builtin_trap();
        if (step.valid) {
            if (step.code_point > 0x10FFFF || (step.code_point >= 0xD800 && step.code_point <= 0xDFFF))
                __builtin_trap();
            if (encode_utf8(step.code_point) != text.substr(i, step.len)) __builtin_trap();
        } else if (step.code_point != vzo::REPLACEMENT_CHARACTER) {
            __builtin_trap();
        }
        all_valid = all_valid && step.valid;
        starts.push_back(i);
        i += step.len;
    }
    const std::size_t chars = starts.size();
    if (vzo::char_count(text) != chars) __builtin_trap();

    // Validation agrees with lossy decoding, which always gives UTF-8 of as many characters.
    const std::string lossy = vzo::utf8_lossy_prefix(text, ALL);
    if (vzo::is_valid_utf8(text) != all_valid || all_valid != (lossy == text)) __builtin_trap();
    if (!vzo::is_valid_utf8(lossy) || vzo::char_count(lossy) != chars) __builtin_trap();
    const std::size_t max = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 8;
    const std::string prefix = vzo::utf8_lossy_prefix(text, max);
    if (!lossy.starts_with(prefix) || vzo::char_count(prefix) != std::min(max, chars)) __builtin_trap();

    // Boundaries are step starts (or the end), on either side of the position.
    starts.push_back(text.size());
    const std::size_t stride = text.size() / 64 + 1;  // each look-up walks from the start
    for (std::size_t pos = 0; pos <= text.size() + 1; pos += stride) {
        const std::size_t floor = vzo::char_boundary_floor(text, pos);
        const std::size_t ceil = vzo::char_boundary_ceil(text, pos);
        if (!std::binary_search(starts.begin(), starts.end(), floor)) __builtin_trap();
        if (!std::binary_search(starts.begin(), starts.end(), ceil)) __builtin_trap();
        if (floor > std::min(pos, text.size()) || ceil < std::min(pos, text.size())) __builtin_trap();
        if (all_valid && (!vzo::is_valid_utf8(text.substr(0, floor)) || !vzo::is_valid_utf8(text.substr(ceil))))
            __builtin_trap();
    }

    // Escaping leaves no control character and no stray byte, and only touches those.
    const std::string shown = vzo::escape_controls(text);
    if (!vzo::is_valid_utf8(shown)) __builtin_trap();
    bool has_control = false;
    for (std::size_t i = 0; i < shown.size();) {
        const vzo::Utf8Step step = vzo::utf8_step(shown, i);
        if (step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point <= 0x9F)) __builtin_trap();
        i += step.len;
    }
    for (std::size_t i = 0; i < text.size();) {
        const vzo::Utf8Step step = vzo::utf8_step(text, i);
        has_control = has_control || step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point <= 0x9F);
        i += step.len;
    }
    if (all_valid && !has_control && shown != text) __builtin_trap();
}

void check_trim(std::string_view text) {
    const std::string_view trimmed = vzo::trim_ws(text);
    if (!is_substring_view(text, trimmed) || vzo::trim_ws(trimmed) != trimmed) __builtin_trap();
    if (vzo::white_space_len(trimmed) != 0) __builtin_trap();
    // What was cut in front is white space, character by character.
    std::string_view front = text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()));
    while (const std::size_t n = vzo::white_space_len(front)) front.remove_prefix(n);
    if (!front.empty()) __builtin_trap();
    // The last character left is no white space.
    if (!trimmed.empty()) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < trimmed.size(); i += vzo::utf8_step(trimmed, i).len) last = i;
        if (vzo::white_space_len(trimmed.substr(last)) == trimmed.size() - last) __builtin_trap();
    }
}

void check_hex(std::string_view text) {
    const auto decoded = vzo::hex_decode(text);
    if (decoded) {
        // Accepted text is exactly the hex of the bytes, in either case.
        if (decoded->size() * 2 != text.size()) __builtin_trap();
        if (vzo::hex_encode(*decoded) != lower(text)) __builtin_trap();
    } else {
        const std::string& e = decoded.error();
        if (e != "Odd number of digits" && !e.starts_with("Invalid character ")) __builtin_trap();
        if (e == "Odd number of digits" && text.size() % 2 == 0) __builtin_trap();
        // The bad character is shown without anything the terminal would act on.
        if (vzo::escape_controls(e) != e || !vzo::is_valid_utf8(e)) __builtin_trap();
    }

    const std::string_view stripped = vzo::strip_0x(text);
    if (stripped.starts_with("0x") || !text.ends_with(stripped)) __builtin_trap();
    if ((text.size() - stripped.size()) % 2 != 0) __builtin_trap();
}

void check_u64(std::string_view text, const std::uint8_t* data, std::size_t size) {
    if (const auto n = vzo::parse_u64(text)) {
        // The accepted form: optional '+', digits only; the value prints back without zeros in front.
        std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            __builtin_trap();
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (fmt::format("{}", *n) != digits) __builtin_trap();
    }
    // Any value written in decimal reads back.
    if (size >= 8) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | data[i];
        if (vzo::parse_u64(fmt::format("{}", v)) != v || vzo::parse_u64(fmt::format("+{}", v)) != v) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_utf8(text);
    check_trim(text);
    check_hex(text);
    check_u64(text, data, size);
    return 0;
}
