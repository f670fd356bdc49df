// Sponge work hash over 96-byte preimages, midstate caching and targets.
#pragma once

#include <array>
#include <cstdint>

#include "zvv/sponge_c.h"

namespace zvv {

inline constexpr int SPONGE_RATE = 8;
inline constexpr int SPONGE_CAPACITY = 4;

// Sponge state after the header and nonce bytes 0-31, canonical.
using Midstate = std::array<std::uint64_t, 12>;
// Nonce bytes 32-63 as 8 little-endian u32 words.
using TailBlock = std::array<std::uint64_t, 8>;

// The 96 bytes plus 01 00 00 00, read as 25 little-endian u32 words.
std::array<std::uint64_t, 25> bytes_to_limbs(const std::uint8_t in[96]) noexcept;

Midstate compute_midstate(const std::uint8_t header[32], const std::uint8_t nonce_head[32]) noexcept;

TailBlock tail_block(const std::uint8_t nonce_tail[32]) noexcept;

// Bytes 0-7 of a 64-byte big-endian target as a big-endian u64.
std::uint64_t target_hi(const std::uint8_t target[64]) noexcept;

// Strictly below the target, both read as 512-bit big-endian numbers.
bool meets_target(const std::uint8_t hash[64], const std::uint8_t target[64]) noexcept;

}  // namespace zvv
