/*
 * Tests the packed vector paths (AVX2 with 4 lanes, AVX-512 with 8) against the scalar Poseidon2
 * permutation and the scalar field operations. A packed state is element-major: element i of lane
 * j sits at state[i * lanes + j], and packed_permute converts to and from that layout. The
 * parameterised suite runs every test on both paths and skips a path the CPU lacks. A separate
 * cross-path test needs both paths and demands bit-identical raw words, not just equal residues.
 * Edge values near 0, P and 2^64 are mixed into the random inputs so that non-canonical handling
 * is exercised.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "paths.h"
#include "zvv/constants.h"
#include "zvv/field.h"
#include "zvv/poseidon2.h"

namespace {

using hashtest::Path;
using zvv::EPSILON;
using zvv::GOLDILOCKS_P;
constexpr std::uint64_t P = GOLDILOCKS_P;
constexpr std::uint64_t MAX = ~std::uint64_t{0};

using Lane = std::array<std::uint64_t, 12>;

// The reference result: the canonical output of the scalar single-state permutation.
Lane scalar_permuted(Lane s) {
    zvv::poseidon2_permute(zvv::poseidon2_constants(), s.data());
    for (auto& v : s) v = zvv::to_canonical(v);
    return s;
}

// Packs lanes, permutes on the path and returns the raw (uncanonicalised) lanes.
std::vector<Lane> packed_permute(const Path& path, const std::vector<Lane>& lanes) {
    // 96 words holds 12 elements times the widest path's 8 lanes; the 64-byte alignment matches
    // one AVX-512 register. For example, with 4 lanes, element 2 of lane 1 lands at state[9].
    alignas(64) std::uint64_t state[96];
    const int n = path.lanes;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < 12; ++i) state[i * n + j] = lanes[j][i];
    path.permute(state);
    std::vector<Lane> out(n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < 12; ++i) out[j][i] = state[i * n + j];
    return out;
}

Lane canonical(Lane s) {
    for (auto& v : s) v = zvv::to_canonical(v);
    return s;
}

// Exactly eight edge values; the % 8 indexing below depends on that count.
const std::uint64_t EDGES[] = {0, 1, P - 1, P, P + 1, (1ULL << 32) - 1, 1ULL << 63, MAX};

std::vector<Lane> random_lanes(int n, std::mt19937_64& rng, bool with_edges) {
    std::vector<Lane> lanes(n);
    for (int j = 0; j < n; ++j) {
        // With edges on, every element is drawn from EDGES, and elements 0 and 1 are then fixed by
        // lane index. With 8 lanes, every edge value therefore appears in both positions.
        for (int i = 0; i < 12; ++i) lanes[j][i] = with_edges ? EDGES[rng() % 8] : rng();
        if (with_edges) {
            lanes[j][0] = EDGES[j % 8];
            lanes[j][1] = EDGES[(j + 3) % 8];
        }
    }
    return lanes;
}

class Kernel : public ::testing::TestWithParam<Path> {};

// Every lane of a zero packed state must produce P3_ZERO_EXPECTED. The path's own p3_zero output
// is compared raw, so it must already be canonical.
TEST_P(Kernel, ZeroStateEveryLane) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    const auto out = packed_permute(path, std::vector<Lane>(path.lanes, Lane{}));
    for (int j = 0; j < path.lanes; ++j)
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(zvv::to_canonical(out[j][i]), zvv::P3_ZERO_EXPECTED[i]) << "lane " << j << " element " << i;
    std::uint64_t z[12];
    path.p3_zero(z);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(z[i], zvv::P3_ZERO_EXPECTED[i]) << i;
}

TEST_P(Kernel, EachLaneEqualsScalarPermutation) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    std::mt19937_64 rng(1234);
    for (int round = 0; round < 40; ++round) {
        // Rounds alternate between edge-laden lanes and fully random words.
        const auto lanes = random_lanes(path.lanes, rng, round % 2 == 1);
        const auto out = packed_permute(path, lanes);
        for (int j = 0; j < path.lanes; ++j)
            ASSERT_EQ(canonical(out[j]), scalar_permuted(lanes[j])) << "round " << round << " lane " << j;
    }
}

// Lane 0 is all MAX, which reduces to EPSILON - 1, and lane 1 is all P, which reduces to 0; each
// must permute like its residue. Both paths have at least two lanes.
TEST_P(Kernel, SpecialLanes) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Lane all_max, all_fe, all_p;
    all_max.fill(MAX);
    all_fe.fill(EPSILON - 1);
    all_p.fill(P);
    std::vector<Lane> lanes(path.lanes, Lane{});
    lanes[0] = all_max;
    lanes[1] = all_p;
    const auto out = packed_permute(path, lanes);
    EXPECT_EQ(canonical(out[0]), scalar_permuted(all_fe));
    EXPECT_EQ(canonical(out[1]), scalar_permuted(Lane{}));
}

TEST_P(Kernel, LanesAreIndependentAndOutputsReusable) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    std::mt19937_64 rng(99);
    auto lanes = random_lanes(path.lanes, rng, false);
    const auto before = packed_permute(path, lanes);
    // Flips bit 0 of element 7 in the middle lane (lane 2 of 4, or lane 4 of 8). The other lanes
    // are compared raw, so even their non-canonical representatives must not move.
    lanes[path.lanes / 2][7] ^= 1;
    const auto after = packed_permute(path, lanes);
    for (int j = 0; j < path.lanes; ++j) {
        if (j == path.lanes / 2) {
            EXPECT_NE(canonical(after[j]), canonical(before[j]));
        } else {
            EXPECT_EQ(after[j], before[j]) << "lane " << j << " changed";
        }
    }
    // A raw output fed back permutes like its canonical form.
    std::vector<Lane> canon_in(path.lanes);
    for (int j = 0; j < path.lanes; ++j) canon_in[j] = canonical(after[j]);
    // Feeding raw outputs back shows that whatever representatives a kernel emits are accepted as
    // inputs.
    const auto again_raw = packed_permute(path, after);
    const auto again_canon = packed_permute(path, canon_in);
    for (int j = 0; j < path.lanes; ++j) EXPECT_EQ(canonical(again_raw[j]), canonical(again_canon[j])) << j;
}

struct BinCase {
    std::uint64_t a, b, expected;
};

TEST_P(Kernel, RowOperationEdgeValues) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    const int n = path.lanes;
    // Broadcasts one pair to every lane and expects the exact raw word, which pins the
    // representative each kernel returns and not just its residue.
    auto run = [&](auto op, const BinCase& c) {
        std::vector<std::uint64_t> a(n, c.a), b(n, c.b), out(n);
        op(a.data(), b.data(), out.data());
        for (int j = 0; j < n; ++j) EXPECT_EQ(out[j], c.expected) << std::hex << c.a << ", " << c.b << " lane " << j;
    };
    // (1 << 33) - 4 equals 2 * (EPSILON - 1), the residue from the field test. A sum that equals P
    // must come back as 0.
    const BinCase adds[] = {
        {MAX, MAX, (1ULL << 33) - 4},  // one correction suffices
        {P - 1, EPSILON - 1, MAX - 1},  // non-canonical sum, no carry
        {0, P, 0},
    };
    for (const auto& c : adds) run(path.packed_add, c);
    // (P - 1)^2 ≡ 1 is expected as P + 1, a non-canonical 1. The product 2^32 * 2^32 = 2^64 ≡
    // EPSILON.
    const BinCase muls[] = {
        {P - 1, P - 1, P + 1},
        {MAX, MAX, (EPSILON - 1) * (EPSILON - 1)},
        {1ULL << 32, 1ULL << 32, EPSILON},
    };
    for (const auto& c : muls) run(path.packed_mul, c);
}

TEST_P(Kernel, RowOperationsAgreeWithWideArithmetic) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    const int n = path.lanes;
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> a(n), b(n), sum(n), prod(n), sq(n), prod_aa(n);
    for (int round = 0; round < 4000; ++round) {
        for (int j = 0; j < n; ++j) {
            // Every third round draws a from EDGES minus 0 or 1, and every fifth draws b from
            // EDGES plus 0 or 1. Values therefore straddle 0, P and MAX; MAX + 1 wraps to 0 and 0
            // - 1 wraps to MAX.
            a[j] = round % 3 == 0 ? EDGES[rng() % 8] - (rng() & 1) : rng();
            b[j] = round % 5 == 0 ? EDGES[rng() % 8] + (rng() & 1) : rng();
        }
        path.packed_add(a.data(), b.data(), sum.data());
        path.packed_mul(a.data(), b.data(), prod.data());
        path.packed_mul(a.data(), a.data(), prod_aa.data());
        path.packed_square(a.data(), sq.data());
        for (int j = 0; j < n; ++j) {
            const unsigned __int128 s = static_cast<unsigned __int128>(a[j]) + b[j];
            const unsigned __int128 m = static_cast<unsigned __int128>(a[j]) * b[j];
            ASSERT_EQ(zvv::to_canonical(sum[j]), static_cast<std::uint64_t>(s % P));
            ASSERT_EQ(zvv::to_canonical(prod[j]), static_cast<std::uint64_t>(m % P));
            // A square must equal mul(a, a) bit for bit, not only modulo P.
            ASSERT_EQ(sq[j], prod_aa[j]) << "square differs from mul for " << a[j];
        }
    }
}

// The name generator yields test names such as Paths/Kernel.SpecialLanes/avx2.
INSTANTIATE_TEST_SUITE_P(Paths, Kernel, ::testing::Values(hashtest::AVX2_PATH, hashtest::AVX512_PATH),
                         [](const auto& info) { return info.param.name; });

// Both kernels must return the same raw u64 values, not only the same residues.
TEST(KernelCrossPath, RawOutputsIdentical) {
    if (!hashtest::cpu_has_avx2() || !hashtest::cpu_has_avx512()) GTEST_SKIP() << "needs both AVX2 and AVX-512";
    std::mt19937_64 rng(77);
    for (int round = 0; round < 40; ++round) {
        const auto lanes = random_lanes(8, rng, round % 2 == 0);
        // The same 8 lanes run through AVX-512 in one call and through AVX2 as two halves of 4;
        // the lanes are then compared raw.
        const auto wide = packed_permute(hashtest::AVX512_PATH, lanes);
        const auto lo = packed_permute(hashtest::AVX2_PATH, {lanes.begin(), lanes.begin() + 4});
        const auto hi = packed_permute(hashtest::AVX2_PATH, {lanes.begin() + 4, lanes.end()});
        for (int j = 0; j < 4; ++j) {
            ASSERT_EQ(wide[j], lo[j]) << "round " << round << " lane " << j;
            ASSERT_EQ(wide[4 + j], hi[j]) << "round " << round << " lane " << 4 + j;
        }
        std::vector<std::uint64_t> a(8), b(8), r512(8), r256(8);
        for (int j = 0; j < 8; ++j) {
            a[j] = lanes[j][0];
            b[j] = lanes[j][1];
        }
        for (auto op : {0, 1, 2}) {
            const Path* paths[] = {&hashtest::AVX512_PATH, &hashtest::AVX2_PATH};
            std::vector<std::uint64_t>* outs[] = {&r512, &r256};
            for (int p = 0; p < 2; ++p) {
                // off steps by the path's lane count, so AVX-512 makes one call over all 8 values
                // and AVX2 makes two calls over the same 8.
                for (int off = 0; off < 8; off += paths[p]->lanes) {
                    if (op == 0) paths[p]->packed_add(a.data() + off, b.data() + off, outs[p]->data() + off);
                    if (op == 1) paths[p]->packed_mul(a.data() + off, b.data() + off, outs[p]->data() + off);
                    if (op == 2) paths[p]->packed_square(a.data() + off, outs[p]->data() + off);
                }
            }
            ASSERT_EQ(r512, r256) << "row operation " << op;
        }
    }
}

}  // namespace
