// Small text helpers shared by the pool side and the command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vzo {

// Trims every Unicode White_Space character at both ends (UTF-8 text).
std::string_view trim_ws(std::string_view s);

// Removes leading "0x" (lowercase only) again and again.
std::string_view strip_0x(std::string_view s);

// Lowercase hex of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Hex of either case. Errors: "Odd number of digits",
// "Invalid character 'g' at position 7" (byte index of the first bad character).
tl::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view s);

// Decimal u64: optional single '+', then one or more ASCII digits, at most 2^64-1.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace vzo
