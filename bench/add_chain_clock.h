// The clock seen by this thread now, in GHz: a chain of dependent `add reg, reg` (one cycle each;
// add-immediate chains are folded by the core and would overstate it), best of `reps` runs of
// `blocks` x 1024 additions. The VM has no usable hardware counters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

inline double add_chain_ghz(int reps, int blocks) {
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int rep = 0; rep < reps; ++rep) {
        std::uint64_t x = 1;
        const auto t0 = Clock::now();
        for (int outer = 0; outer < blocks; ++outer) {
            asm volatile(
                ".rept 1024\n\t"
                "add %0, %0\n\t"
                ".endr"
                : "+r"(x));
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        best = std::max(best, blocks * 1024.0 / ns);
    }
    return best;
}
