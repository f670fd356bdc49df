// The `bench` arguments, the hexadecimal target_hi and the `selftest` count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_args.h"
#include "main/commands.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = vzo::fuzz::split_args("bench", data, size);
    const vzo::BenchArgs bench = vzo::parse_bench_args(args);
    // Unparsable counts fall back to the defaults; parsable ones are taken as they are.
    if (args.size() >= 2) {
        if (bench.threads != vzo::parse_u64(args[1]).value_or(vzo::BENCH_DEFAULT_THREADS)) __builtin_trap();
    } else if (bench.threads != vzo::BENCH_DEFAULT_THREADS) {
        __builtin_trap();
    }
    if (args.size() >= 3 && bench.seconds != vzo::parse_u64(args[2]).value_or(vzo::BENCH_DEFAULT_SECONDS))
        __builtin_trap();
    for (const std::string& a : args) (void)vzo::parse_target_hi(a);

    if (size >= 8) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | data[i];
        // Every spelling of a value reads back: any case, prefixes, a plus sign, zeros in front.
        for (const std::string& s : {fmt::format("{:x}", v), fmt::format("{:X}", v), fmt::format("0x{:x}", v),
                                     fmt::format("0x0x+{:x}", v), fmt::format("000{:X}", v)}) {
            if (vzo::parse_target_hi(s) != v) __builtin_trap();
        }
    }

    // The selftest count: the same number rules, then the inputs it asks for (bounded here).
    if (args.size() >= 2) {
        const std::uint64_t n = vzo::parse_u64(args[1]).value_or(vzo::SELFTEST_DEFAULT_COUNT);
        const std::uint64_t built = std::min<std::uint64_t>(n, 200);
        const vzo::SelftestInputs in = vzo::build_selftest_inputs(built);
        if (in.midstates.size() != built || in.tails.size() != built) __builtin_trap();
    }
    return 0;
}
