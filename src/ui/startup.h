// Start-up screen of `mine`: banner, information rows, developer-fee and submission lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vzo {

inline constexpr std::string_view PRODUCT_VERSION = "v1.1.2";
inline constexpr std::size_t ADDRESS_SHORTEN_OVER = 20;

inline constexpr std::size_t BANNER_ART_ROWS = 6;

// First 10 bytes, "…", last 8 bytes when longer than ADDRESS_SHORTEN_OVER bytes. A cut inside
// a multi-byte character moves to the nearest whole character, so the result stays UTF-8.
std::string shorten_address(std::string_view address);

// The six art rows (unpainted, two leading spaces each).
const std::array<std::string_view, BANNER_ART_ROWS>& banner_art_rows();
// Terminal columns of UTF-8 text, one per character (enough for the banner's characters).
std::size_t display_width(std::string_view text);
// The whole banner, painted as colours_enabled() says; print_banner prints it line by line.
std::string banner_text();
// One information row: two spaces, the label padded to 12 then painted, the painted value.
std::string info_row(std::string_view label, std::string_view value);

void print_banner();
// path_name: "AVX2" or "AVX-512".
void print_info_rows(std::string_view pool_url, std::string_view address, std::string_view worker,
                     std::uint64_t threads, std::string_view path_name);
// Formatted lines (with their trailing line feed), printed by the runner.
std::string dev_fee_line(bool fee_enabled);
std::string submission_line(std::uint64_t submit_threads, std::uint64_t submit_queue);

}  // namespace vzo
