// AVX-512 vector path (F, DQ, BW, VL): 8 lanes per step. Callers must have checked that the
// processor supports AVX-512 F, DQ, BW and VL before calling anything here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvv/kernel_abi.h"

namespace mine512 {

inline constexpr int LANES_AVX512 = 8;

// 12 rows of 8 lanes (element i of lane j at i*8+j), 64-byte aligned.
// Outputs are field representatives, not canonicalised.
void permute_avx512(std::uint64_t* state);

// Hashes up to 2^18 counters from `start`, 8 per step; reports counters whose
// hash passes the 8-byte filter and the scalar re-check via hooks.found.
void mine_batch_avx512(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                       const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12, std::uint64_t start,
                       std::uint64_t target_hi, const zvv::BatchHooks& hooks);

// As the mining batch with a zero nonce middle and no count limit: runs until
// hooks.stop_requested, calling hooks.found once per candidate lane.
void bench_loop_avx512(const std::uint8_t* header32, const std::uint8_t* nonce_head32, const std::uint64_t* midstate12,
                       std::uint64_t start, std::uint64_t target_hi, const zvv::BatchHooks& hooks);

// Work hashes of (midstate, tail) pairs: midstates n*12 u64, tails n*8 u64,
// out n*64 bytes. Unequal lengths abort the process.
void hash_batch_avx512(const std::uint64_t* midstates, std::size_t n_midstates, const std::uint64_t* tails,
                       std::size_t n_tails, std::uint8_t* out, std::size_t n_out);

// Canonical permutation of the all-zero state; aborts if lanes disagree.
void p3_zero_avx512(std::uint64_t* out12);

}  // namespace mine512
