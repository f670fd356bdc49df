// Colour switch, palette, painting and the one standard-output printer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vzo {

inline constexpr std::string_view ANSI_BOLD = "\x1b[1m";
inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

inline constexpr std::string_view COLOR_BRAND = "\x1b[38;2;255;77;0m";
inline constexpr std::string_view COLOR_TEXT = "\x1b[38;2;237;232;219m";
inline constexpr std::string_view COLOR_MUTED = "\x1b[38;2;163;157;144m";
inline constexpr std::string_view COLOR_DIM = "\x1b[38;2;112;107;95m";
inline constexpr std::string_view COLOR_OK = "\x1b[38;2;95;208;126m";
inline constexpr std::string_view COLOR_ERROR = "\x1b[38;2;214;62;0m";
inline constexpr std::string_view COLOR_WARN = "\x1b[38;2;255;122;56m";

// COLOR_ENABLED: decided once (no NO_COLOR in the environment and stdout is a terminal).
bool colors_enabled();

std::string paint(std::string_view color, std::string_view text);
std::string paint_bold(std::string_view color, std::string_view text);

// Writes `text` (which carries its own line feeds) to standard output in one write under
// the stdout lock. A failed write ends the process with "failed printing to stdout: {}".
void print_out(std::string_view text);
// Writes `text` to standard error in one write loop; a failure there is ignored.
void print_err(std::string_view text);

// Test hooks: divert everything print_out writes, and force the colour decision.
void set_output_capture(std::function<void(std::string_view)> sink);
void force_colors_for_tests(std::optional<bool> enabled);

}  // namespace vzo
