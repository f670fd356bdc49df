// Plain declaration of the scalar work hash for code that must not include
// standard-library headers (the vector kernels use it for their re-check).
#pragma once

#include <cstdint>

namespace zvv {

// 96-byte preimage -> 64-byte work hash (8 canonical little-endian u64).
void poseidon2_sponge_hash(std::uint8_t out[64], const std::uint8_t in[96]);

}  // namespace zvv
