/*
 * Tests the scalar sponge hash over a 96-byte preimage made of a 32-byte header and a 64-byte
 * nonce. The checks cover known-answer vectors from a file and the split into a midstate over the
 * first 64 bytes plus an eight-limb tail block. They also cover the 32-bit limb layout, canonical
 * output elements, and the strict 64-byte comparison against a target.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "test_support.h"
#include "zvv/sponge.h"

namespace {

using hashtest::sponge;

TEST(Sponge, KnownAnswerVectors) {
    const auto vectors = hashtest::load_vectors();
    // Requiring at least ten vectors makes an empty or truncated vector file fail rather than pass
    // vacuously.
    ASSERT_GE(vectors.size(), 10u);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        EXPECT_EQ(sponge(vectors[i].preimage()), vectors[i].expected) << "vector " << i;
    }
}

TEST(Sponge, MidstatePlusTailEqualsFullHash) {
    const auto vectors = hashtest::load_vectors();
    for (const auto& v : vectors) {
        const auto m = zvv::compute_midstate(v.header.data(), v.nonce.data());
        // Midstate elements must already be canonical.
        for (auto e : m) EXPECT_LT(e, zvv::GOLDILOCKS_P);
        EXPECT_EQ(hashtest::hash_from_midstate(m, zvv::tail_block(v.nonce.data() + 32)), v.expected);
    }
    // Preimages differing only in nonce bytes 32-95 share the midstate.
    std::mt19937_64 rng(5);
    std::array<std::uint8_t, 96> a{}, b{};
    for (auto& x : a) x = static_cast<std::uint8_t>(rng());
    b = a;
    // Only preimage bytes 64-95 of b are re-randomised; bytes 0-63 stay equal to a.
    for (int i = 64; i < 96; ++i) b[i] = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(zvv::compute_midstate(a.data(), a.data() + 32), zvv::compute_midstate(b.data(), b.data() + 32));
    const auto m = zvv::compute_midstate(a.data(), a.data() + 32);
    EXPECT_EQ(hashtest::hash_from_midstate(m, zvv::tail_block(b.data() + 64)), sponge(b));
    EXPECT_NE(sponge(a), sponge(b));
}

TEST(Sponge, LimbsAndTailLayout) {
    std::array<std::uint8_t, 96> pre{};
    for (int i = 0; i < 96; ++i) pre[i] = static_cast<std::uint8_t>(i + 1);
    pre[95] = 0x01;  // counter 1 in big-endian: byte 95 set
    for (int i = 88; i < 95; ++i) pre[i] = 0;
    // Limbs are 32-bit little-endian words: bytes 1..4 give 0x04030201, and limb 15 is bytes
    // 61..64. The big-endian counter in bytes 88-95 places byte 95 at the top of limb 23, hence 1
    // << 24. w[24] lies past the 96 input bytes and is expected to be 1.
    const auto w = zvv::bytes_to_limbs(pre.data());
    EXPECT_EQ(w[0], 0x04030201u);
    EXPECT_EQ(w[15], 0x403f3e3du);
    EXPECT_EQ(w[22], 0u);
    EXPECT_EQ(w[23], 1u << 24);
    EXPECT_EQ(w[24], 1u);
    const auto t = zvv::tail_block(pre.data() + 64);
    // The tail block equals limbs 16-23, which are preimage bytes 64-95.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], w[16 + i]) << i;
}

TEST(Sponge, HashElementsAreCanonical) {
    std::mt19937_64 rng(9);
    for (int n = 0; n < 64; ++n) {
        std::array<std::uint8_t, 96> pre{};
        for (auto& x : pre) x = static_cast<std::uint8_t>(rng());
        const auto h = sponge(pre);
        for (int k = 0; k < 8; ++k) {
            std::uint64_t v = 0;
            // Each 8-byte group of the hash is read as one u64 and must be below P.
            std::memcpy(&v, h.data() + 8 * k, 8);
            EXPECT_LT(v, zvv::GOLDILOCKS_P);
        }
    }
}

TEST(Target, HiAndStrictComparison) {
    std::array<std::uint8_t, 64> target{};
    for (int i = 0; i < 64; ++i) target[i] = static_cast<std::uint8_t>(0x10 + i);
    // target_hi is the first 8 target bytes read big-endian: 0x10 through 0x17.
    EXPECT_EQ(zvv::target_hi(target.data()), 0x1011121314151617ULL);

    struct Case { int byte; int delta; bool meets; };
    const Case cases[] = {
        {-1, 0, false},  // equal: not below
        {63, -1, true},  {63, +1, false},
        {0, -1, true},   {0, +1, false},
        {8, -1, true},   {8, +1, false},  // same target_hi, decided by the tail
    };
    for (const Case& c : cases) {
        auto h = target;
        // Nudges one byte of a copy of the target by ±1; byte -1 leaves the copy equal to the
        // target. A change at byte 8 keeps target_hi the same, so meets_target must look past the
        // first 8 bytes.
        if (c.byte >= 0) h[c.byte] = static_cast<std::uint8_t>(h[c.byte] + c.delta);
        EXPECT_EQ(zvv::meets_target(h.data(), target.data()), c.meets) << c.byte << " " << c.delta;
    }
    // Bytes compare unsigned: 0x80 is above 0x7f.
    std::array<std::uint8_t, 64> lo{}, hi{};
    lo[0] = 0x7f;
    hi[0] = 0x80;
    EXPECT_TRUE(zvv::meets_target(lo.data(), hi.data()));
    EXPECT_FALSE(zvv::meets_target(hi.data(), lo.data()));
}

}  // namespace
