/*
 * Tests path selection and the vector kernels behind it. choose_vector_path is checked against a
 * table of forced and detected cases, features_from_cpuid against raw register values including
 * the OS state bits in XCR0, and cpu_features for being read once. The dispatch calls hash_batch,
 * p3_zero, mine_batch and bench_loop run on every path the host supports and are checked against
 * the scalar poseidon2_sponge_hash, the compiled-in zero-state words, and each other.
 */
#include "main/vector_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "zvv/constants.h"
#include "zvv/sponge.h"

namespace vzo {
namespace {

// Arguments in field order: avx2, then the AVX-512 F, DQ, BW and VL subsets.
CpuFeatures feats(bool avx2, bool f, bool dq, bool bw, bool vl) { return CpuFeatures{avx2, f, dq, bw, vl}; }

TEST(ChooseVectorPath, EveryRowOfTheTable) {
    struct Case {
        ForcePath force;
        CpuFeatures cpu;
        std::optional<VectorPath> path;  // none: refusal
        std::string text;
    };
    const CpuFeatures all = feats(true, true, true, true, true);
    const CpuFeatures avx512_only = feats(false, true, true, true, true);
    const CpuFeatures avx2_only = feats(true, false, false, false, false);
    const CpuFeatures no_vl = feats(true, true, true, true, false);
    const CpuFeatures none = feats(false, false, false, false, false);
    const CpuFeatures partial_no_avx2 = feats(false, true, true, true, false);
    // Undirected choice prefers AVX-512 whenever all four subsets are present, even without AVX2,
    // falls back to AVX2 otherwise, and refuses when neither is usable, so a partial AVX-512 set
    // without AVX2 gets no path. A forced path whose features are missing is refused rather than
    // replaced by the other one.
    const std::vector<Case> cases = {
        {ForcePath::None, all, VectorPath::Avx512, "AVX-512 detected, 8 nonces per vector"},
        {ForcePath::None, avx512_only, VectorPath::Avx512, "AVX-512 detected, 8 nonces per vector"},
        {ForcePath::None, avx2_only, VectorPath::Avx2, "AVX2, 4 nonces per vector, no AVX-512"},
        {ForcePath::None, no_vl, VectorPath::Avx2, "AVX2, 4 nonces per vector, no AVX-512"},
        {ForcePath::None, none, std::nullopt, "this CPU has neither AVX-512 nor AVX2: no vector path available"},
        {ForcePath::None, partial_no_avx2, std::nullopt,
         "this CPU has neither AVX-512 nor AVX2: no vector path available"},
        {ForcePath::Avx2, all, VectorPath::Avx2,
         "AVX2 forced by --force-path, 4 nonces per vector (AVX-512 present anyway)"},
        {ForcePath::Avx2, avx2_only, VectorPath::Avx2, "AVX2 forced by --force-path, 4 nonces per vector"},
        {ForcePath::Avx2, no_vl, VectorPath::Avx2, "AVX2 forced by --force-path, 4 nonces per vector"},
        {ForcePath::Avx2, avx512_only, std::nullopt, "--force-path avx2 requested but this CPU has no AVX2"},
        {ForcePath::Avx2, none, std::nullopt, "--force-path avx2 requested but this CPU has no AVX2"},
        {ForcePath::Avx512, all, VectorPath::Avx512, "AVX-512 forced by --force-path, 8 nonces per vector"},
        {ForcePath::Avx512, avx512_only, VectorPath::Avx512, "AVX-512 forced by --force-path, 8 nonces per vector"},
        {ForcePath::Avx512, no_vl, std::nullopt, "--force-path avx512 requested but this CPU has no AVX-512F/DQ/BW/VL"},
        {ForcePath::Avx512, avx2_only, std::nullopt,
         "--force-path avx512 requested but this CPU has no AVX-512F/DQ/BW/VL"},
    };
    // The row index goes with each failure since several rows share the same text.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto r = choose_vector_path(c.force, c.cpu);
        if (c.path) {
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->path, *c.path) << i;
            EXPECT_EQ(r->text, c.text) << i;
        } else {
            ASSERT_FALSE(r) << i;
            EXPECT_EQ(r.error(), c.text) << i;
        }
    }
}

TEST(ChooseVectorPath, AnyThreeOfTheFourSubsetsIsNoAvx512) {
    for (int missing = 0; missing < 4; ++missing) {
        // missing picks which of F, DQ, BW and VL is false; AVX2 is off as well.
        CpuFeatures f = feats(false, missing != 0, missing != 1, missing != 2, missing != 3);
        EXPECT_FALSE(f.avx512_usable());
        EXPECT_FALSE(choose_vector_path(ForcePath::Avx512, f));
    }
}

TEST(CpuidDecoding, FeaturesNeedTheOsToSaveTheirState) {
    constexpr std::uint32_t OSXSAVE = 1u << 27;
    constexpr std::uint32_t AVX2 = 1u << 5, F = 1u << 16, DQ = 1u << 17, BW = 1u << 30, VL = 1u << 31;
    constexpr std::uint32_t ALL7 = AVX2 | F | DQ | BW | VL;
    struct Case {
        std::uint32_t max_leaf, ecx1, ebx7;
        std::uint64_t xcr0;
        bool avx2, avx512;
    };
    // Fields: highest basic CPUID leaf, leaf 1 ECX, leaf 7 EBX, and XCR0. The first row, with XCR0
    // 0xE7, has both paths usable and the others vary the inputs around it. Without OSXSAVE
    // nothing counts, a max leaf below 7 makes the leaf 7 bits ignored, AVX2 needs the YMM state
    // in XCR0, and AVX-512 needs that plus the ZMM state.
    const std::vector<Case> cases = {
        {7, OSXSAVE, ALL7, 0xE7, true, true},
        {13, OSXSAVE, ALL7, 0x2E7, true, true},  // extra XCR0 bits do not matter
        {7, 0, ALL7, 0xE7, false, false},        // no OSXSAVE: nothing counts
        {7, OSXSAVE, ALL7, 0x07, true, false},   // OS does not save the ZMM state
        {7, OSXSAVE, ALL7, 0x67, true, false},   // bit 7 (upper ZMM registers) missing
        {7, OSXSAVE, ALL7, 0x03, false, false},  // no YMM state
        {7, OSXSAVE, ALL7, 0xE3, false, false},  // ZMM state without YMM state
        {6, OSXSAVE, ALL7, 0xE7, false, false},  // leaf 7 not available
        {7, OSXSAVE, AVX2, 0xE7, true, false},
        {7, OSXSAVE, F | DQ | BW | VL, 0xE7, false, true},
        {7, OSXSAVE, AVX2 | F | DQ | BW, 0xE7, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        CpuFeatures f = features_from_cpuid(c.max_leaf, c.ecx1, c.ebx7, c.xcr0);
        EXPECT_EQ(f.avx2, c.avx2) << i;
        EXPECT_EQ(f.avx512_usable(), c.avx512) << i;
    }
    // The single flags still follow the raw bits: VL alone is reported as set even though AVX-512
    // as a whole is not usable.
    const CpuFeatures vl_only = features_from_cpuid(7, OSXSAVE, VL, 0xE7);
    EXPECT_TRUE(vl_only.avx512vl);
    EXPECT_FALSE(vl_only.avx512f || vl_only.avx512dq || vl_only.avx512bw || vl_only.avx2);
}

TEST(CpuidDecoding, ReadOnceAndStable) {
    const CpuFeatures& a = cpu_features();
    const CpuFeatures& b = cpu_features();
    // Same address on both calls: detection happens once and one object is kept for the process.
    EXPECT_EQ(&a, &b);
}

// Order is AVX2 then AVX-512, so per_path below holds the AVX2 result first when both exist.
std::vector<VectorPath> available_paths() {
    std::vector<VectorPath> paths;
    if (cpu_features().avx2) paths.push_back(VectorPath::Avx2);
    if (cpu_features().avx512_usable()) paths.push_back(VectorPath::Avx512);
    return paths;
}

TEST(Dispatch, PathNamesAndLanes) {
    EXPECT_EQ(path_name(VectorPath::Avx2), "AVX2");
    EXPECT_EQ(path_name(VectorPath::Avx512), "AVX-512");
    EXPECT_EQ(path_lanes(VectorPath::Avx2), 4u);
    EXPECT_EQ(path_lanes(VectorPath::Avx512), 8u);
}

TEST(Dispatch, HashBatchMatchesTheScalarSponge) {
    auto paths = available_paths();
    if (paths.empty()) GTEST_SKIP() << "no vector path";
    std::mt19937_64 rng(7);
    // Sizes cover an empty batch, a single item and counts that are not multiples of 4 or 8, so
    // partly filled vectors are checked too.
    for (std::size_t n : {0u, 1u, 5u, 9u, 17u}) {
        std::vector<std::array<std::uint8_t, 96>> pre(n);
        std::vector<zvv::Midstate> mids;
        std::vector<zvv::TailBlock> tails;
        for (auto& p : pre) {
            for (auto& b : p) b = static_cast<std::uint8_t>(rng());
            // The 96-byte preimage splits into two 32-byte halves for the midstate and a last 32
            // bytes for the tail block.
            mids.push_back(zvv::compute_midstate(p.data(), p.data() + 32));
            tails.push_back(zvv::tail_block(p.data() + 64));
        }
        for (VectorPath path : paths) {
            std::vector<std::array<std::uint8_t, 64>> out(n);
            hash_batch(path, mids, tails, out);
            for (std::size_t i = 0; i < n; ++i) {
                std::array<std::uint8_t, 64> expected{};
                zvv::poseidon2_sponge_hash(expected.data(), pre[i].data());
                EXPECT_EQ(out[i], expected) << "n=" << n << " i=" << i << " " << path_name(path);
            }
        }
    }
}

TEST(Dispatch, ZeroStateCheckGivesTheCompiledInValue) {
    for (VectorPath path : available_paths()) {
        auto z = p3_zero(path);
        EXPECT_EQ(std::memcmp(z.data(), zvv::P3_ZERO_EXPECTED, sizeof z), 0) << path_name(path);
    }
}

// Reads the first eight hash bytes as one big-endian number, the value compared against the target
// below.
std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

TEST(Dispatch, MineBatchReportsThroughTheHooks) {
    auto paths = available_paths();
    if (paths.empty()) GTEST_SKIP() << "no vector path";
    std::array<std::uint8_t, 32> header{}, head{};
    std::array<std::uint8_t, 24> middle{};
    for (int i = 0; i < 32; ++i)
        header[i] = static_cast<std::uint8_t>(i * 7 + 1), head[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 24; ++i) middle[i] = static_cast<std::uint8_t>(200 - i);
    const zvv::Midstate mid = zvv::compute_midstate(header.data(), head.data());
    // A hash passes when its first byte is zero: 2^18 counters give about 1024 expected finds,
    // well above the 100 the test requires.
    const std::uint64_t target = 0x00FFFFFFFFFFFFFFULL;  // about one counter in 256
    const std::uint64_t start = 1000;

    std::vector<std::vector<std::uint64_t>> per_path;
    for (VectorPath path : paths) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> counter{5};
        std::vector<std::uint64_t> found;
        // The first argument selects the AVX2 kernel when true. One call covers 2^18 counters from
        // start and credits them all to counter, which starts at 5 so the check shows the credit
        // is added rather than stored.
        mine_batch(path == VectorPath::Avx2, header.data(), head.data(), middle.data(), mid, start, target, stop,
                   counter, found);
        EXPECT_EQ(counter.load(), 5u + (1u << 18));
        EXPECT_GT(found.size(), 100u);
        for (std::uint64_t c : found) {
            ASSERT_GE(c, start);
            ASSERT_LT(c, start + (1u << 18));
            std::array<std::uint8_t, 96> pre{};
            std::memcpy(pre.data(), header.data(), 32);
            std::memcpy(pre.data() + 32, head.data(), 32);
            std::memcpy(pre.data() + 64, middle.data(), 24);
            // The counter fills the last 8 bytes, most significant byte first, after the 32-byte
            // header, 32-byte head and 24-byte middle.
            for (int b = 0; b < 8; ++b) pre[88 + b] = static_cast<std::uint8_t>(c >> (56 - 8 * b));
            std::array<std::uint8_t, 64> h{};
            zvv::poseidon2_sponge_hash(h.data(), pre.data());
            EXPECT_LE(be64(h.data()), target);
        }
        per_path.push_back(found);

        // Stop already set: nothing hashed, credited or found.
        std::atomic<bool> stopped{true};
        std::atomic<std::uint64_t> untouched{0};
        std::vector<std::uint64_t> none;
        mine_batch(path == VectorPath::Avx2, header.data(), head.data(), middle.data(), mid, start, target, stopped,
                   untouched, none);
        EXPECT_EQ(untouched.load(), 0u);
        EXPECT_TRUE(none.empty());
    }
    // With both paths present, the found counters must match in value and in order.
    if (per_path.size() == 2) {
        EXPECT_EQ(per_path[0], per_path[1]);
    }
}

TEST(Dispatch, BenchLoopCreditsAndCountsCandidates) {
    for (VectorPath path : available_paths()) {
        std::array<std::uint8_t, 32> header{}, head{};
        const zvv::Midstate mid = zvv::compute_midstate(header.data(), head.data());
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> hashes{0}, candidates{0};
        // The helper waits for the first credit before stopping, so at least one credit lands
        // before stop is seen.
        std::thread stopper([&] {
            while (hashes.load() == 0) std::this_thread::yield();
            stop.store(true);
        });
        // Every counter passes with the widest target, so candidates follow hashes exactly.
        bench_loop(path == VectorPath::Avx2, header.data(), head.data(), mid, 0, ~0ULL, stop, hashes, candidates);
        stopper.join();
        // Hashes are credited in blocks of 1024 on AVX2 and 2048 on AVX-512, so the total is a
        // multiple of the block.
        const std::uint64_t credit = path == VectorPath::Avx2 ? 1024 : 2048;
        EXPECT_GT(hashes.load(), 0u);
        EXPECT_EQ(hashes.load() % credit, 0u);
        EXPECT_EQ(candidates.load(), hashes.load());
    }
}

}  // namespace
}  // namespace vzo
