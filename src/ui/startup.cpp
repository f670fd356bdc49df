/*
 * Builds the start-up screen of the mine command as strings and prints it through print_out. The
 * banner art rows carry product, tag and version text beside them, all painted with the term
 * palette, and paint returns text unchanged when colours are off. Address shortening cuts only at
 * character boundaries from the text module, so a multi-byte character is never split.
 */
#include "ui/startup.h"

#include <fmt/format.h>

#include "devfee/dev_fee.h"
#include "text/text.h"
#include "ui/term.h"

namespace vzo {
namespace {

// "Korvex" in capital block letters, one literal per letter so each glyph stays readable.
// clang-format off
constexpr std::array<std::string_view, BANNER_ART_ROWS> ART = {
    "  " "██╗  ██╗" " ██████╗ " "██████╗ " "██╗   ██╗" "███████╗" "██╗  ██╗",
    "  " "██║ ██╔╝" "██╔═══██╗" "██╔══██╗" "██║   ██║" "██╔════╝" "╚██╗██╔╝",
    "  " "█████╔╝ " "██║   ██║" "██████╔╝" "██║   ██║" "█████╗  " " ╚███╔╝ ",
    "  " "██╔═██╗ " "██║   ██║" "██╔══██╗" "╚██╗ ██╔╝" "██╔══╝  " " ██╔██╗ ",
    "  " "██║  ██╗" "╚██████╔╝" "██║  ██║" " ╚████╔╝ " "███████╗" "██╔╝ ██╗",
    "  " "╚═╝  ╚═╝" " ╚═════╝ " "╚═╝  ╚═╝" "  ╚═══╝  " "╚══════╝" "╚═╝  ╚═╝",
};
// clang-format on

constexpr std::string_view PRODUCT_LINE = "Korvex-ZLM-CPU";
constexpr std::string_view TAG_LINE = "Zelmora · Poseidon2 (CPU)";

}  // namespace

const std::array<std::string_view, BANNER_ART_ROWS>& banner_art_rows() { return ART; }

// Counts UTF-8 steps, not terminal cell widths.
std::size_t display_width(std::string_view text) { return char_count(text); }

std::string shorten_address(std::string_view address) {
    // Addresses of up to 20 bytes are kept whole.
    if (address.size() <= ADDRESS_SHORTEN_OVER) return std::string(address);
    // The cut is by bytes; a cut through a multi-byte character keeps whole characters
    // only (the head shrinks, the tail starts at the next character) so the text stays UTF-8.
    const std::size_t head = char_boundary_floor(address, 10);
    // For a 30-byte ASCII address, bytes 0..9 and 22..29 are kept, giving 10 bytes, "…", 8 bytes.
    const std::size_t tail = char_boundary_ceil(address, address.size() - 8);
    return fmt::format("{}…{}", address.substr(0, head), address.substr(tail));
}

std::string banner_text() {
    std::string out = "\n";
    // Rows 1 to 3 get product, tag and version text three spaces to the right; rows 0, 4 and 5 are
    // art alone.
    for (std::size_t i = 0; i < ART.size(); ++i) {
        // The row is painted on its own, so its reset code ends the art colour before the side
        // text starts.
        std::string row = paint_bold(COLOR_BRAND, ART[i]);
        switch (i) {
            case 1:
                out += fmt::format("{}   {}\n", row, paint_bold(COLOR_TEXT, PRODUCT_LINE));
                break;
            case 2:
                out += fmt::format("{}   {}\n", row, paint(COLOR_TEXT, TAG_LINE));
                break;
            case 3:
                out += fmt::format("{}   {}\n", row, paint(COLOR_MUTED, PRODUCT_VERSION));
                break;
            default:
                out += fmt::format("{}\n", row);
                break;
        }
    }
    out += "\n";
    return out;
}

void print_banner() {
    std::string text = banner_text();
    // One write per line, as every other printed line.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // Each piece keeps its line feed; the leading blank line goes out as a lone "\n".
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        print_out(std::string_view(text).substr(start, end - start));
        start = end;
    }
}

std::string info_row(std::string_view label, std::string_view value) {
    // The label is padded before painting, so the escape codes do not count toward the 12 columns.
    return fmt::format("  {}{}\n", paint(COLOR_MUTED, fmt::format("{:<12}", label)), paint(COLOR_TEXT, value));
}

void print_info_rows(std::string_view pool_url, std::string_view address, std::string_view worker,
                     std::uint64_t threads, std::string_view path_name) {
    print_out(info_row("Pool", pool_url));
    print_out(info_row("Address", shorten_address(address)));
    print_out(info_row("Worker", worker));
    // Any path name other than "AVX2" is shown as AVX-512.
    print_out(info_row("Threads", fmt::format("{} × {}", threads, path_name == "AVX2" ? "AVX2" : "AVX-512")));
    print_out("\n");
}

std::string dev_fee_line(bool fee_enabled) {
    std::string text = fee_enabled
                           ? fmt::format("dev fee: {}% (mining time)", DEV_FEE_PERCENT)
                           : fmt::format("dev fee: DISABLED ({}=1 + --no-dev-fee, internal rig)", "ZAZEDO_VUZUDUZA");
    // Both variants use the warning colour.
    return fmt::format("{}\n", paint(COLOR_WARN, text));
}

std::string submission_line(std::uint64_t submit_threads, std::uint64_t submit_queue) {
    // A zero limit is shown as 1.
    return fmt::format("submission: ≤ {} in flight, queue ≤ {} candidates (weakest dropped beyond, never a block)\n",
                       submit_threads == 0 ? 1 : submit_threads, submit_queue == 0 ? 1 : submit_queue);
}

}  // namespace vzo
