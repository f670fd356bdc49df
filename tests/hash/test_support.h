// Shared helpers for the hash tests: known-answer vectors and a scalar
// hash-from-midstate used as the reference for the vector paths.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvv/field.h"
#include "zvv/poseidon2.h"
#include "zvv/sponge.h"

namespace hashtest {

// One known-answer record. Its preimage is the header followed by the nonce, and expected is the
// 64-byte hash.
struct Vector {
    std::array<std::uint8_t, 32> header;
    std::array<std::uint8_t, 64> nonce;
    std::array<std::uint8_t, 64> expected;

    std::array<std::uint8_t, 96> preimage() const {
        std::array<std::uint8_t, 96> p{};
        std::copy(header.begin(), header.end(), p.begin());
        std::copy(nonce.begin(), nonce.end(), p.begin() + 32);
        return p;
    }
};

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(const std::string& s) {
    if (s.size() != 2 * N) throw std::runtime_error("bad hex length: " + s);
    std::array<std::uint8_t, N> out{};
    // Each pair of hex digits goes through stoul in base 16. A wrong total length throws before
    // any digit is read.
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::vector<Vector> load_vectors() {
    std::ifstream f(ZVV_TEST_VECTORS);
    if (!f) throw std::runtime_error("cannot open " ZVV_TEST_VECTORS);
    std::vector<Vector> v;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string h, n, e;
        // Expects one vector per line as three whitespace-separated hex fields: header, nonce,
        // expected. Lines that do not yield three fields, blank ones included, are skipped.
        if (!(ls >> h >> n >> e)) continue;
        v.push_back({from_hex<32>(h), from_hex<64>(n), from_hex<64>(e)});
    }
    return v;
}

// The recipe the vector paths follow, done with the scalar permutation.
inline std::array<std::uint8_t, 64> hash_from_midstate(const zvv::Midstate& m, const zvv::TailBlock& t) {
    const auto& c = zvv::poseidon2_constants();
    std::uint64_t s[12];
    for (int i = 0; i < 12; ++i) s[i] = m[i];
    for (int i = 0; i < 8; ++i) {
        // Adds tail limb i to rate word i. A wrapped sum is corrected by EPSILON, since 2^64 ≡
        // EPSILON mod p. With 32-bit limbs the wrapped sum is below t[i], so adding EPSILON cannot
        // wrap a second time.
        const std::uint64_t sum = s[i] + t[i];
        s[i] = sum < t[i] ? sum + zvv::EPSILON : sum;
    }
    zvv::poseidon2_permute(c, s);
    // Between the first and second permutations, 1 is added to elements 0 and 1.
    s[0] = zvv::Goldilocks::add(s[0], 1);
    s[1] = zvv::Goldilocks::add(s[1], 1);
    zvv::poseidon2_permute(c, s);
    std::array<std::uint8_t, 64> out{};
    auto put = [&](int k, std::uint64_t v) {
        v = zvv::to_canonical(v);
        for (int b = 0; b < 8; ++b) out[8 * k + b] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    // The hash is eight elements: the first four after the second permutation, then four more
    // after a third. Each is canonicalised and written little-endian.
    for (int k = 0; k < 4; ++k) put(k, s[k]);
    zvv::poseidon2_permute(c, s);
    for (int k = 0; k < 4; ++k) put(4 + k, s[k]);
    return out;
}

inline std::array<std::uint8_t, 64> sponge(const std::array<std::uint8_t, 96>& pre) {
    std::array<std::uint8_t, 64> out{};
    zvv::poseidon2_sponge_hash(out.data(), pre.data());
    return out;
}

}  // namespace hashtest
