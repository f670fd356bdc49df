/*
 * Checks the Goldilocks field helpers and the scalar Poseidon2 permutation against independent
 * 128-bit arithmetic (unsigned __int128 with a plain % P). Field words may be held in
 * non-canonical form, meaning any u64 including values at or above P, so every result goes through
 * to_canonical before it is compared. Boundary values such as 0, P, P + 1 and 2^64 - 1 are fed in
 * on purpose. The Poseidon2 tests cover four things: the all-zero permutation against a
 * compiled-in answer, the constants record against the raw tables, non-canonical inputs, and both
 * linear layers rebuilt as explicit 12x12 matrices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "zvv/constants.h"
#include "zvv/field.h"
#include "zvv/poseidon2.h"

namespace {

using zvv::EPSILON;
using zvv::GOLDILOCKS_P;
using zvv::Goldilocks;
using zvv::to_canonical;

constexpr std::uint64_t P = GOLDILOCKS_P;
// The largest u64; it lies above P and so is non-canonical.
constexpr std::uint64_t MAX = ~std::uint64_t{0};

// Independent reference: 128-bit remainder.
std::uint64_t ref_mod(unsigned __int128 v) { return static_cast<std::uint64_t>(v % P); }

// to_canonical maps any u64 into [0, P); these cases pin the wrap points on both sides of P, and
// MAX reduces to EPSILON - 1.
TEST(Field, ToCanonicalBoundaries) {
    EXPECT_EQ(to_canonical(P), 0u);
    EXPECT_EQ(to_canonical(P - 1), P - 1);
    EXPECT_EQ(to_canonical(P + 1), 1u);
    EXPECT_EQ(to_canonical(MAX), EPSILON - 1);
    EXPECT_EQ(to_canonical(0), 0u);
}

// The true sum 2^65 - 2 does not fit in 64 bits, so the carry has to be folded back as 2^64 ≡
// EPSILON; dbl(MAX) must reach the same residue.
TEST(Field, AddOfTwoMaxValuesCorrectsTwice) {
    const std::uint64_t r = Goldilocks::add(MAX, MAX);
    // 2^64-1 = EPSILON - 1 (mod p), so the sum is 2 * (2^32 - 2).
    EXPECT_EQ(to_canonical(r), 2 * (EPSILON - 1));
    EXPECT_EQ(to_canonical(Goldilocks::dbl(MAX)), 2 * (EPSILON - 1));
}

// (P - 1)^2 ≡ (-1)^2 = 1 mod p. The 128-bit square is passed to reduce128 as its low word first
// and its high word second.
TEST(Field, Reduce128OfPMinusOneSquaredIsOne) {
    const unsigned __int128 sq = static_cast<unsigned __int128>(P - 1) * (P - 1);
    const std::uint64_t r = zvv::reduce128(static_cast<std::uint64_t>(sq), static_cast<std::uint64_t>(sq >> 64));
    EXPECT_EQ(to_canonical(r), 1u);
}

TEST(Field, OperationsAgreeWithWideArithmetic) {
    // Covers zero, the values around EPSILON and P, bit 32, the top bit and the two largest u64s;
    // every ordered pair of these is checked.
    const std::uint64_t edges[] = {0, 1, 2, EPSILON, EPSILON + 1, P - 1, P, P + 1,
                                   (1ULL << 63), (1ULL << 32), MAX - 1, MAX};
    // A fixed seed makes any failing random pair reproducible.
    std::mt19937_64 rng(42);
    // An ASSERT inside the lambda only returns from the lambda, so a failing pair is reported and
    // the loops carry on.
    auto check = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
        const unsigned __int128 prod = static_cast<unsigned __int128>(a) * b;
        ASSERT_EQ(to_canonical(Goldilocks::add(a, b)), ref_mod(sum)) << a << " + " << b;
        ASSERT_EQ(to_canonical(Goldilocks::mul(a, b)), ref_mod(prod)) << a << " * " << b;
        ASSERT_EQ(to_canonical(Goldilocks::dbl(a)), ref_mod(static_cast<unsigned __int128>(a) * 2)) << a;
    };
    for (std::uint64_t a : edges) {
        for (std::uint64_t b : edges) {
            check(a, b);
        }
    }
    for (int i = 0; i < 20000; ++i) {
        check(rng(), rng());
    }
}

TEST(Field, SumOfManyTermsIsExact) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::uint64_t t12[12];
        unsigned __int128 exact = 0;
        for (auto& t : t12) {
            // Every third round fills all twelve terms with values in MAX - 3 .. MAX, so the exact
            // sum is close to 12 * 2^64 and the reduction must absorb several carries. A 128-bit
            // accumulator cannot overflow on twelve terms.
            t = round % 3 == 0 ? MAX - (rng() & 3) : rng();
            exact += t;
        }
        ASSERT_EQ(to_canonical(zvv::sum_elements(t12)), ref_mod(exact));
    }
}

// Permutes a copy in place and canonicalises each element, so callers can compare whole arrays
// with ==.
std::array<std::uint64_t, 12> permuted(std::array<std::uint64_t, 12> s) {
    zvv::poseidon2_permute(zvv::poseidon2_constants(), s.data());
    for (auto& v : s) {
        v = to_canonical(v);
    }
    return s;
}

TEST(Poseidon2, ZeroStateMatchesCompiledInValue) {
    const auto out = permuted({});
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out[i], zvv::P3_ZERO_EXPECTED[i]) << "element " << i;
    }
}

TEST(Poseidon2, RecordMatchesTheFourTables) {
    const auto& c = zvv::poseidon2_constants();
    // Each record field must equal its raw table element by element: 48 constants in each
    // full-round table, 12 diagonal entries and 22 partial-round constants.
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(c.initial_full_round_constants[i], zvv::INITIAL_FULL_ROUND_CONSTANTS[i]);
        EXPECT_EQ(c.terminal_full_round_constants[i], zvv::TERMINAL_FULL_ROUND_CONSTANTS[i]);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c.internal_diagonal[i], zvv::INTERNAL_DIAGONAL[i]);
    for (int i = 0; i < 22; ++i) EXPECT_EQ(c.partial_round_constants[i], zvv::PARTIAL_ROUND_CONSTANTS[i]);
}

// A representative >= p must permute exactly like its reduced value.
TEST(Poseidon2, NonCanonicalInputsPermuteLikeReducedValues) {
    struct Case { std::uint64_t raw, reduced; };
    // MAX - P is the residue of MAX. Each non-canonical value goes at the first, a middle and the
    // last position, while the other eleven positions hold the same random canonical values in
    // both states.
    const Case cases[] = {{P, 0}, {P + 1, 1}, {MAX, MAX - P}};
    std::mt19937_64 rng(3);
    for (const Case& c : cases) {
        for (int pos : {0, 5, 11}) {
            std::array<std::uint64_t, 12> raw{}, red{};
            for (int i = 0; i < 12; ++i) raw[i] = red[i] = rng() % P;
            raw[pos] = c.raw;
            red[pos] = c.reduced;
            EXPECT_EQ(permuted(raw), permuted(red)) << "raw " << c.raw << " at " << pos;
        }
    }
    std::array<std::uint64_t, 12> all_p;
    // A state with every element equal to P must permute like the all-zero state.
    all_p.fill(P);
    EXPECT_EQ(permuted(all_p), permuted({}));
}

// The linear layers against their matrix definitions, computed in 128 bits.
TEST(Poseidon2, LinearLayersMatchMatrices) {
    // The 4x4 block of the external layer. Row i, column j of the full matrix is m4[i % 4][j % 4],
    // doubled when i and j fall in the same group of four. For example, (1, 1) weighs 2 * 2 = 4,
    // while (1, 5) weighs m4[1][1] = 2.
    const int m4[4][4] = {{2, 3, 1, 1}, {1, 2, 3, 1}, {1, 1, 2, 3}, {3, 1, 1, 2}};
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::uint64_t s[12];
        // Odd rounds use random words; even rounds use words within 255 of MAX, which pushes the
        // top of the input range.
        for (auto& v : s) v = round % 2 ? rng() : MAX - (rng() & 0xFF);
        std::uint64_t ext[12], in[12];
        std::copy(s, s + 12, ext);
        std::copy(s, s + 12, in);
        zvv::external_linear_layer(ext);
        zvv::internal_linear_layer(zvv::poseidon2_constants(), in);
        unsigned __int128 total = 0;
        // total is the sum of all reduced inputs. The internal layer is checked as diag[i] * s[i]
        // + total, that is, an all-ones matrix plus the diagonal.
        for (auto v : s) total += v % P;
        for (int i = 0; i < 12; ++i) {
            unsigned __int128 acc = 0;
            for (int j = 0; j < 12; ++j) {
                const int w = m4[i % 4][j % 4] * (i / 4 == j / 4 ? 2 : 1);
                acc += static_cast<unsigned __int128>(w) * (s[j] % P);
            }
            ASSERT_EQ(to_canonical(ext[i]), ref_mod(acc)) << "external row " << i;
            const unsigned __int128 d = static_cast<unsigned __int128>(s[i] % P) * zvv::INTERNAL_DIAGONAL[i];
            ASSERT_EQ(to_canonical(in[i]), ref_mod(d % P + total)) << "internal row " << i;
        }
    }
}

}  // namespace
