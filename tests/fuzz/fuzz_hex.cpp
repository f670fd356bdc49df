// Hex and number text helpers: every outcome is checked against a property that must hold.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pool/text.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_substring_view(std::string_view whole, std::string_view part) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto decoded = vzo::hex_decode(text);
    if (decoded) {
        // Accepted text is exactly the hex of the bytes, in either case.
        if (decoded->size() * 2 != text.size()) __builtin_trap();
        if (vzo::hex_encode(*decoded) != lower(text)) __builtin_trap();
    } else {
        const std::string& e = decoded.error();
        if (e != "Odd number of digits" && !e.starts_with("Invalid character ")) __builtin_trap();
        if (e == "Odd number of digits" && text.size() % 2 == 0) __builtin_trap();
    }

    const std::string_view stripped = vzo::strip_0x(text);
    if (stripped.starts_with("0x") || !text.ends_with(stripped)) __builtin_trap();
    if ((text.size() - stripped.size()) % 2 != 0) __builtin_trap();

    const std::string_view trimmed = vzo::trim_ws(text);
    if (!is_substring_view(text, trimmed) || vzo::trim_ws(trimmed) != trimmed) __builtin_trap();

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
    return 0;
}
