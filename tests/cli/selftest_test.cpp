/*
 * Checks how build_selftest_inputs lays out midstates and tails, then runs the selftest command to
 * pin how it reads its count. The first 81 inputs come from the nine-entry SELFTEST_EDGE_VALUES
 * table with the fixed SELFTEST_EDGE_TAIL; later ones are drawn from SplitMix64 seeded with
 * SELFTEST_SEED, and a shorter request is a prefix of a longer one.
 */
#include <gtest/gtest.h>

#include "main/commands.h"
#include "run_binary.h"

namespace vzo {
namespace {

using testing::run_binary;

TEST(SelftestInputs, EdgeInputsFollowTheirPattern) {
    const SelftestInputs in = build_selftest_inputs(81);
    ASSERT_EQ(in.midstates.size(), 81u);
    ASSERT_EQ(in.tails.size(), 81u);
    // Input 0: all zero but element 5.
    zvv::Midstate first{};
    first[5] = ~0ULL;
    // This is the 9a+b rule at a = b = 0, so T[0] must be zero: element 0 and the rest are T[0],
    // element 5 is ~0.
    EXPECT_EQ(in.midstates[0], first);
    // Input 80: all ones except element 1 = ~8.
    zvv::Midstate last;
    last.fill(~0ULL);
    last[1] = 0xFFFFFFFFFFFFFFF7ULL;
    // Here a = b = 8: element (8+5) mod 12 = 1 is ~8 and all others are T[8], so T[8] must be all
    // ones.
    EXPECT_EQ(in.midstates[80], last);
    // Input 9a + b: element a = T[b], element (a + 5) mod 12 = ~a, the rest T[a].
    for (std::uint64_t a = 0; a < 9; ++a) {
        for (std::uint64_t b = 0; b < 9; ++b) {
            const zvv::Midstate& m = in.midstates[9 * a + b];
            EXPECT_EQ(m[(a + 5) % 12], ~a);
            EXPECT_EQ(m[a], SELFTEST_EDGE_VALUES[b]);
            for (std::size_t e = 0; e < 12; ++e) {
                if (e != a && e != (a + 5) % 12) {
                    EXPECT_EQ(m[e], SELFTEST_EDGE_VALUES[a]);
                }
            }
            EXPECT_EQ(in.tails[9 * a + b], SELFTEST_EDGE_TAIL);
        }
    }
}

TEST(SelftestInputs, PrefixesAndTheRandomStream) {
    EXPECT_TRUE(build_selftest_inputs(0).midstates.empty());
    const SelftestInputs five = build_selftest_inputs(5);
    const SelftestInputs many = build_selftest_inputs(83);
    ASSERT_EQ(five.midstates.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(five.midstates[i], many.midstates[i]);

    // SplitMix64 from the seed, checked against an independent step-by-step evaluation.
    std::uint64_t state = SELFTEST_SEED;
    auto draw = [&state] {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z ^= z >> 30;
        z *= 0xBF58476D1CE4E5B9ULL;
        z ^= z >> 27;
        z *= 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    // Inputs 81 and 82 are the first random ones; each takes twelve draws for its midstate, then
    // eight for its tail, keeping the low 32 bits of each tail draw.
    for (std::size_t input = 81; input < 83; ++input) {
        for (int e = 0; e < 12; ++e) EXPECT_EQ(many.midstates[input][e], draw()) << input << " " << e;
        for (int e = 0; e < 8; ++e) EXPECT_EQ(many.tails[input][e], draw() & 0xFFFFFFFFULL) << input << " " << e;
    }
    // The well-known first output of SplitMix64 seeded with 0.
    SplitMix64 zero{0};
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
}

TEST(SelftestProcess, CountsAndFallbacks) {
    if (!cpu_features().avx512_usable() || !cpu_features().avx2) GTEST_SKIP() << "needs both paths";
    struct Case {
        std::vector<std::string> args;
        std::string count;
    };
    // A leading plus is accepted and extra arguments ignored; a negative, non-numeric, empty,
    // missing or out-of-range count (2^64 is one past the largest 64-bit value) falls back to
    // 100000.
    const std::vector<Case> cases = {
        {{"selftest", "0"}, "0"},
        {{"selftest", "5"}, "5"},
        {{"selftest", "81"}, "81"},
        {{"selftest", "+82"}, "82"},
        {{"selftest", "1000", "x"}, "1000"},
        {{"selftest", "-1"}, "100000"},
        {{"selftest", "abc"}, "100000"},
        {{"selftest", ""}, "100000"},
        {{"selftest", "18446744073709551616"}, "100000"},
        {{"selftest"}, "100000"},
    };
    for (const auto& c : cases) {
        auto r = run_binary(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "selftest: " + c.count + " random inputs, AVX-512 and AVX2 bit-for-bit identical\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(SelftestProcess, CountTooLargeForMemoryIsAnErrorNotACrash) {
    if (!cpu_features().avx512_usable() || !cpu_features().avx2) GTEST_SKIP() << "needs both paths";
    // The largest 64-bit value parses, so the failure comes from allocating the inputs: status 1,
    // a stderr message, no signal.
    auto r = run_binary({"selftest", "18446744073709551615"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "selftest: not enough memory for 18446744073709551615 inputs\n");
}

}  // namespace
}  // namespace vzo
