// Scalar reference Poseidon2 permutation, width 12, over Goldilocks.
#pragma once

#include <cstdint>

#include "zvv/constants.h"

namespace zvv {

// x^7.
std::uint64_t sbox(std::uint64_t x) noexcept;

// In-place 4x4 MDS-like block with rows (2,3,1,1), (1,2,3,1), (1,1,2,3), (3,1,1,2).
void mix4(std::uint64_t x[4]) noexcept;

// mix4 on each group of four, then every element gets its column sum added.
void external_linear_layer(std::uint64_t state[12]) noexcept;

// state[i] = state[i] * INTERNAL_DIAGONAL[i] + sum(state).
void internal_linear_layer(const Poseidon2Constants& c, std::uint64_t state[12]) noexcept;

// Permutes in place. Inputs may be any u64; outputs are not canonicalised.
void poseidon2_permute(const Poseidon2Constants& c, std::uint64_t state[12]) noexcept;

}  // namespace zvv
