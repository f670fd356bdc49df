// SplitMix64: the selftest's input stream and the workers' fallback random source.
#pragma once

#include <cstdint>

namespace vzo {

inline constexpr std::uint64_t SPLITMIX64_GAMMA = 0x9e3779b97f4a7c15ull;

struct SplitMix64 {
    std::uint64_t state;

    std::uint64_t next() {
        state += SPLITMIX64_GAMMA;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

}  // namespace vzo
