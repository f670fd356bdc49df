// The `mine` option scan on arbitrary argument lists (NUL-separated), and the float syntax.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_args.h"
#include "main/mine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = vzo::fuzz::split_args("mine", data, size);
    const auto options = vzo::scan_mine_options(args, 8);
    if (options) {
        // The scan never hands the runner zero threads.
        if (options->threads == 0) __builtin_trap();
    } else if (options.error().empty()) {
        __builtin_trap();  // a refusal always says why
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto value = vzo::parse_f64(args[i]);
        // The options' own spellings are never numbers.
        if (value && args[i].starts_with("--")) __builtin_trap();
        if (value && std::isfinite(*value)) {
            // A finite value written back as a float reads back as itself.
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", *value);
            const auto again = vzo::parse_f64(buf);
            if (!again || *again != *value) __builtin_trap();
        }
    }
    return 0;
}
