// Goldilocks field arithmetic on raw u64 representatives.
//
// Any u64 is accepted as an element (values >= p stand for value - p); results
// are some representative below 2^64, not necessarily canonical. Callers
// canonicalise only where a value leaves the hash engine or is compared.
#pragma once

#include <cstdint>

#include "zvv/constants.h"

namespace zvv {

// Congruent to hi * 2^64 + lo, using 2^64 = EPSILON and 2^96 = -1 (mod p).
constexpr std::uint64_t reduce128(std::uint64_t lo, std::uint64_t hi) noexcept {
    const std::uint64_t hh = hi >> 32;
    const std::uint64_t hl = hi & 0xFFFFFFFFULL;
    std::uint64_t t = lo - hh;
    if (lo < hh) {
        t -= EPSILON;  // cannot borrow again: hh < 2^32
    }
    const std::uint64_t u = hl * EPSILON;  // fits: both factors below 2^32
    const std::uint64_t r = t + u;
    return r < u ? r + EPSILON : r;
}

constexpr std::uint64_t to_canonical(std::uint64_t x) noexcept {
    return x > GOLDILOCKS_P - 1 ? x + EPSILON : x;
}

struct Goldilocks {
    static constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
        std::uint64_t s = a + b;
        if (s < a) {
            const std::uint64_t s2 = s + EPSILON;
            // A second carry only happens when both operands were >= p; the
            // third addition cannot carry.
            s = s2 < s ? s2 + EPSILON : s2;
        }
        return s;
    }

    // `double` is a keyword, hence `dbl`.
    static constexpr std::uint64_t dbl(std::uint64_t a) noexcept { return add(a, a); }

    static constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        return reduce128(static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64));
    }
};

// Sum of N representatives: wrapping additions with counted carries, then
// one folded correction (c * EPSILON) plus one more EPSILON if that carried.
template <int N>
constexpr std::uint64_t sum_elements(const std::uint64_t (&terms)[N]) noexcept {
    std::uint64_t s = 0;
    std::uint64_t carries = 0;
    for (int i = 0; i < N; ++i) {
        const std::uint64_t n = s + terms[i];
        carries += n < s ? 1 : 0;
        s = n;
    }
    const std::uint64_t fix = carries * EPSILON;
    const std::uint64_t r = s + fix;
    return r < s ? r + EPSILON : r;
}

}  // namespace zvv
