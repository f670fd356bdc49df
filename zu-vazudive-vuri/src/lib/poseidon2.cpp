/*
 * Implements the scalar Poseidon2 permutation over twelve Goldilocks elements. sbox is the seventh
 * power, mix4 and external_linear_layer make up the full-round linear layer, and
 * internal_linear_layer the partial-round one. poseidon2_permute runs one external layer, then the
 * initial full rounds, the partial rounds and the terminal full rounds, each adding constants
 * before the sbox. Results stay non-canonical representatives.
 */
#include "zvv/poseidon2.h"

#include "zvv/field.h"

namespace zvv {

// x^7 in four multiplications: x^2, x^3 = x^2*x, x^4 = x^2*x^2, then x^3*x^4.
std::uint64_t sbox(std::uint64_t x) noexcept {
    const std::uint64_t x2 = Goldilocks::mul(x, x);
    const std::uint64_t x3 = Goldilocks::mul(x2, x);
    const std::uint64_t x4 = Goldilocks::mul(x2, x2);
    return Goldilocks::mul(x3, x4);
}

void mix4(std::uint64_t x[4]) noexcept {
    using G = Goldilocks;
    const std::uint64_t t01 = G::add(x[0], x[1]);
    const std::uint64_t t23 = G::add(x[2], x[3]);
    const std::uint64_t t0123 = G::add(t01, t23);
    // Row 0 becomes t01123 + t01 = (x0+2x1+x2+x3) + (x0+x1) = 2x0+3x1+x2+x3, the (2,3,1,1) row;
    // the other rows follow the same way.
    const std::uint64_t t01123 = G::add(t0123, x[1]);
    const std::uint64_t t01233 = G::add(t0123, x[3]);
    // x[0] is overwritten before x[3] needs its old value.
    const std::uint64_t x0 = x[0];
    const std::uint64_t x2 = x[2];
    x[0] = G::add(t01123, t01);
    x[1] = G::add(t01123, G::dbl(x2));
    x[2] = G::add(t01233, t23);
    x[3] = G::add(t01233, G::dbl(x0));
}

void external_linear_layer(std::uint64_t state[12]) noexcept {
    mix4(state);
    mix4(state + 4);
    mix4(state + 8);
    // Column sums are taken only after all three mix4 calls; for i = 1 they cover elements 1, 5
    // and 9.
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t terms[3] = {state[i], state[i + 4], state[i + 8]};
        const std::uint64_t s = sum_elements(terms);
        for (int j = 0; j < 3; ++j) {
            state[i + 4 * j] = Goldilocks::add(state[i + 4 * j], s);
        }
    }
}

void internal_linear_layer(const Poseidon2Constants& c, std::uint64_t state[12]) noexcept {
    std::uint64_t terms[12];
    for (int i = 0; i < 12; ++i) {
        terms[i] = state[i];
    }
    // The sum comes from the inputs before any element is overwritten, so every element adds the
    // same pre-layer sum.
    const std::uint64_t s = sum_elements(terms);
    for (int i = 0; i < 12; ++i) {
        state[i] = Goldilocks::add(Goldilocks::mul(state[i], c.internal_diagonal[i]), s);
    }
}

void poseidon2_permute(const Poseidon2Constants& c, std::uint64_t state[12]) noexcept {
    external_linear_layer(state);
    for (int r = 0; r < INITIAL_FULL_ROUNDS; ++r) {
        for (int i = 0; i < 12; ++i) {
            state[i] = sbox(Goldilocks::add(state[i], c.initial_full_round_constants[12 * r + i]));
        }
        external_linear_layer(state);
    }
    for (int r = 0; r < PARTIAL_ROUNDS; ++r) {
        // Partial rounds add a constant and apply the sbox to element 0 only.
        state[0] = sbox(Goldilocks::add(state[0], c.partial_round_constants[r]));
        internal_linear_layer(c, state);
    }
    for (int r = 0; r < TERMINAL_FULL_ROUNDS; ++r) {
        for (int i = 0; i < 12; ++i) {
            state[i] = sbox(Goldilocks::add(state[i], c.terminal_full_round_constants[12 * r + i]));
        }
        external_linear_layer(state);
    }
}

}  // namespace zvv
