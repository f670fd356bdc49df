// Poseidon2 (width 12, Goldilocks) parameters and round constants.
// Kept free of the standard library so that the vector kernels, which are
// compiled with ISA flags, can include it without pulling in template code.
#pragma once

#include <cstdint>

namespace zvv {

inline constexpr std::uint64_t GOLDILOCKS_P = 0xFFFFFFFF00000001ULL;
// 2^64 mod p.
inline constexpr std::uint64_t EPSILON = 0xFFFFFFFFULL;

inline constexpr int STATE_WIDTH = 12;
inline constexpr int INITIAL_FULL_ROUNDS = 4;
inline constexpr int PARTIAL_ROUNDS = 22;
inline constexpr int TERMINAL_FULL_ROUNDS = 4;
inline constexpr int SBOX_DEGREE = 7;

// The tables live in exactly one object file of zvv; every user (scalar
// permutation and both kernels) references that single copy.
extern const std::uint64_t INITIAL_FULL_ROUND_CONSTANTS[48];
extern const std::uint64_t TERMINAL_FULL_ROUND_CONSTANTS[48];
extern const std::uint64_t INTERNAL_DIAGONAL[12];
extern const std::uint64_t PARTIAL_ROUND_CONSTANTS[22];

// Canonical permutation of the all-zero state, element 0 first.
extern const std::uint64_t P3_ZERO_EXPECTED[12];

// The 130 permutation constants as one record, in table order.
struct Poseidon2Constants {
    std::uint64_t initial_full_round_constants[48];
    std::uint64_t terminal_full_round_constants[48];
    std::uint64_t internal_diagonal[12];
    std::uint64_t partial_round_constants[22];
};

// The one compiled-in record (constant-initialised, no start-up code).
const Poseidon2Constants& poseidon2_constants() noexcept;

}  // namespace zvv
