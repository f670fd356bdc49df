/*
 * Checks that the AVX-512 and AVX2 hash kernels agree. It builds a deterministic input set, hashes
 * it on both paths and compares each 64-byte output.
 */
#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "main/commands.h"
#include "text/text.h"
#include "ui/term.h"

namespace vzo {
// The first inputs, at most 81, come from the edge values. Each one fills a midstate with edge
// value a, overwrites word a with value b and word (a+5)%12 with ~a, and uses the fixed edge tail.
// The rest come from SplitMix64 with a fixed seed, with tail words kept to their low 32 bits. For
// n = 10, a = 0 gives nine inputs and a = 1 gives one.
SelftestInputs build_selftest_inputs(std::uint64_t n) {
    SelftestInputs in;
    in.midstates.reserve(n);
    in.tails.reserve(n);
    for (std::uint64_t a = 0; a < 9 && in.midstates.size() < n; ++a) {
        for (std::uint64_t b = 0; b < 9 && in.midstates.size() < n; ++b) {
            zvv::Midstate m;
            m.fill(SELFTEST_EDGE_VALUES[a]);
            m[a] = SELFTEST_EDGE_VALUES[b];
            m[(a + 5) % 12] = ~a;
            in.midstates.push_back(m);
            in.tails.push_back(SELFTEST_EDGE_TAIL);
        }
    }
    SplitMix64 rng{SELFTEST_SEED};
    while (in.midstates.size() < n) {
        zvv::Midstate m;
        for (auto& v : m) v = rng.next();
        zvv::TailBlock t;
        for (auto& v : t) v = rng.next() & 0xFFFFFFFFULL;
        in.midstates.push_back(m);
        in.tails.push_back(t);
    }
    return in;
}

int run_selftest(const std::vector<std::string>& command_args) {
    std::uint64_t n = SELFTEST_DEFAULT_COUNT;
    // A count that does not parse falls back to the default; a count of 0 gives no inputs and
    // prints the success line.
    if (command_args.size() >= 2) n = parse_u64(command_args[1]).value_or(SELFTEST_DEFAULT_COUNT);

    const CpuFeatures& features = cpu_features();
    if (!features.avx512_usable()) {
        print_err("selftest: AVX-512 absent sur ce CPU : comparaison des deux chemins impossible\n");
        return 1;
    }
    if (!features.avx2) {
        print_err("selftest: AVX2 absent sur ce CPU\n");
        return 1;
    }

    SelftestInputs in;
    std::vector<std::array<std::uint8_t, 64>> out512, out2;
    // A huge n can make the vectors throw length_error as well as bad_alloc, and both are reported
    // as a lack of memory.
    try {
        in = build_selftest_inputs(n);
        out512.assign(n, std::array<std::uint8_t, 64>{});
        out2.assign(n, std::array<std::uint8_t, 64>{});
    } catch (const std::bad_alloc&) {
        print_err(fmt::format("selftest: not enough memory for {} inputs\n", n));
        return 1;
    } catch (const std::length_error&) {
        print_err(fmt::format("selftest: not enough memory for {} inputs\n", n));
        return 1;
    }

    hash_batch(VectorPath::Avx512, in.midstates, in.tails, out512);
    hash_batch(VectorPath::Avx2, in.midstates, in.tails, out2);
    // Only the first differing input is reported.
    for (std::size_t i = 0; i < out512.size(); ++i) {
        if (out512[i] != out2[i]) {
            print_err(fmt::format("selftest: mismatch at input {} : avx512={} avx2={}\n", i, hex_encode(out512[i]),
                                  hex_encode(out2[i])));
            return 1;
        }
    }
    print_out(fmt::format("selftest: {} random inputs, AVX-512 and AVX2 bit-for-bit identical\n", n));
    return 0;
}

}  // namespace vzo
