/*
 * Computes the 64-byte work hash of a 96-byte preimage with a rate-8 Poseidon2 sponge. The
 * preimage becomes 25 u32-valued elements, absorbed eight at a time with a permutation after each
 * block, then padded. Two squeezes of four canonical elements form the output. compute_midstate
 * and tail_block split the same input into header, nonce head and nonce tail, and target_hi and
 * meets_target compare hashes with big-endian targets.
 */
#include "zvv/sponge.h"

#include <cstring>

#include "zvv/field.h"
#include "zvv/poseidon2.h"

namespace zvv {

namespace {

std::uint64_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Rate-8 absorbing sponge; elements 8-11 are the capacity and are never
// touched by input or output.
class Poseidon2Sponge {
public:
    // The eighth element triggers a block; 25 limbs thus cause three permutations and leave one
    // element buffered.
    void absorb(std::uint64_t element) noexcept {
        buffer_[fill_++] = element;
        if (fill_ == SPONGE_RATE) {
            absorb_buffer();
        }
    }

    // Closes the input with a single 1 element followed by zeros.
    void pad() noexcept {
        // fill_ is always below 8 here; with 25 limbs it is 1, so the last block is w[24], 1, then
        // six zeros.
        buffer_[fill_++] = 1;
        while (fill_ < SPONGE_RATE) {
            buffer_[fill_++] = 0;
        }
        absorb_buffer();
    }

    void permute() noexcept { poseidon2_permute(constants_, state_); }

    const std::uint64_t* state() const noexcept { return state_; }

private:
    void absorb_buffer() noexcept {
        for (int i = 0; i < SPONGE_RATE; ++i) {
            state_[i] = Goldilocks::add(state_[i], buffer_[i]);
        }
        permute();
        fill_ = 0;
    }

    const Poseidon2Constants& constants_ = poseidon2_constants();
    std::uint64_t state_[12] = {};
    std::uint64_t buffer_[SPONGE_RATE] = {};
    int fill_ = 0;
};

}  // namespace

std::array<std::uint64_t, 25> bytes_to_limbs(const std::uint8_t in[96]) noexcept {
    std::array<std::uint64_t, 25> w{};
    for (int i = 0; i < 24; ++i) {
        w[i] = load_le32(in + 4 * i);
    }
    w[24] = 1;  // the appended bytes 01 00 00 00
    return w;
}

void poseidon2_sponge_hash(std::uint8_t out[64], const std::uint8_t in[96]) {
    Poseidon2Sponge sponge;
    for (const std::uint64_t w : bytes_to_limbs(in)) {
        sponge.absorb(w);
    }
    sponge.pad();
    // The first four rate elements are squeezed, then one more permutation yields bytes 32-63 from
    // the same positions.
    for (int k = 0; k < 4; ++k) {
        store_le64(out + 8 * k, to_canonical(sponge.state()[k]));
    }
    sponge.permute();
    for (int k = 0; k < 4; ++k) {
        store_le64(out + 32 + 8 * k, to_canonical(sponge.state()[k]));
    }
}

Midstate compute_midstate(const std::uint8_t header[32], const std::uint8_t nonce_head[32]) noexcept {
    const Poseidon2Constants& c = poseidon2_constants();
    std::uint64_t state[12] = {};
    // Setting the zero rate to the header words equals absorbing them, so this matches the
    // sponge's first two blocks.
    for (int i = 0; i < 8; ++i) {
        state[i] = load_le32(header + 4 * i);
    }
    poseidon2_permute(c, state);
    for (int i = 0; i < 8; ++i) {
        state[i] = Goldilocks::add(state[i], load_le32(nonce_head + 4 * i));
    }
    poseidon2_permute(c, state);
    Midstate m;
    for (int i = 0; i < 12; ++i) {
        m[i] = to_canonical(state[i]);
    }
    return m;
}

TailBlock tail_block(const std::uint8_t nonce_tail[32]) noexcept {
    TailBlock t;
    for (int i = 0; i < 8; ++i) {
        t[i] = load_le32(nonce_tail + 4 * i);
    }
    return t;
}

std::uint64_t target_hi(const std::uint8_t target[64]) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        // Bytes 0-7 are read big-endian: 00 00 00 00 00 00 01 02 gives 258.
        v = v << 8 | target[i];
    }
    return v;
}

bool meets_target(const std::uint8_t hash[64], const std::uint8_t target[64]) noexcept {
    // memcmp orders unsigned bytes from the first, which orders equal-length big-endian numbers;
    // an equal hash returns false.
    return std::memcmp(hash, target, 64) < 0;
}

}  // namespace zvv
