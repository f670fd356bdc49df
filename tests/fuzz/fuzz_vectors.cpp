// The `verify` vectors file: any bytes are either parsed into equal-length lists or refused with
// a message that names the vector and the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/commands.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vzo::parse_vectors(text);
    if (parsed) {
        const std::size_t n = parsed->midstates.size();
        if (parsed->tails.size() != n || parsed->expected.size() != n) __builtin_trap();
        // One vector per non-blank line, never more.
        std::size_t lines = 0;
        for (std::size_t pos = 0; pos <= text.size();) {
            const std::size_t nl = text.find('\n', pos);
            const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (!vzo::trim_ws(line).empty()) ++lines;
            pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        }
        if (lines != n) __builtin_trap();
    } else if (!parsed.error().starts_with("vector ")) {
        __builtin_trap();
    }
    return 0;
}
