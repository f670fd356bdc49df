/*
 * Checks the AVX2 and AVX-512 batch routines against known-answer vectors, against scalar recipes
 * from hashtest, and against each other. The hash_batch tests pass flat lists of 12-word midstates
 * and 8-word tails and expect 64 output bytes per record, with nothing written past the record
 * count. The mining tests run mine_batch and bench_loop through a Recorder whose hooks log every
 * stop query, credit and found counter. Job builds the matching 96-byte preimage so that any
 * counter can be hashed by the scalar sponge for comparison. Each cross-path test skips unless the
 * CPU has both instruction sets.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "paths.h"
#include "test_support.h"
#include "zvv/sponge.h"

namespace {

using hashtest::Path;

// ---------------------------------------------------------------- batch hash

class BatchHash : public ::testing::TestWithParam<Path> {};

// Each vector's midstate comes from the header and the first 32 nonce bytes, and its tail from the
// nonce bytes after those. Both are appended to flat lists, one record after another.
TEST_P(BatchHash, KnownAnswersThroughMidstates) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    const auto vectors = hashtest::load_vectors();
    std::vector<std::uint64_t> mids, tails;
    for (const auto& v : vectors) {
        const auto m = zvv::compute_midstate(v.header.data(), v.nonce.data());
        const auto t = zvv::tail_block(v.nonce.data() + 32);
        mids.insert(mids.end(), m.begin(), m.end());
        tails.insert(tails.end(), t.begin(), t.end());
    }
    // All three counts are equal here, so the length checks tested below pass.
    std::vector<std::uint8_t> out(64 * vectors.size());
    path.hash_batch(mids.data(), vectors.size(), tails.data(), vectors.size(), out.data(), vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(out.data() + 64 * i, vectors[i].expected.data(), 64)) << "vector " << i;
    }
}

// Any u64 is accepted; the result equals the scalar recipe on the same lists,
// including n = 5 (a partial last group on both widths).
TEST_P(BatchHash, MatchesScalarRecipeForAnyInput) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    constexpr std::uint64_t P = zvv::GOLDILOCKS_P;
    // These values sit at or above the modulus P, plus P - 1 and 0, so that any reduction of
    // non-canonical inputs is exercised. About a third of the words are drawn from them.
    const std::uint64_t odd[] = {P, P + 1, ~std::uint64_t{0}, P - 1, 0};
    std::mt19937_64 rng(21);
    // Besides 5, n = 9 leaves one record after the full groups for both 4 and 8 lanes, and n = 16
    // fills both widths exactly.
    for (std::size_t n : {1u, 5u, 9u, 16u}) {
        std::vector<std::uint64_t> mids(12 * n), tails(8 * n);
        for (auto& m : mids) m = rng() % 3 == 0 ? odd[rng() % 5] : rng();
        for (auto& t : tails) t = rng() % 3 == 0 ? odd[rng() % 5] : rng();
        // Spare records after n must stay untouched.
        std::vector<std::uint8_t> out(64 * (n + 3), 0xA5);
        path.hash_batch(mids.data(), n, tails.data(), n, out.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            zvv::Midstate m;
            zvv::TailBlock t;
            std::copy_n(mids.begin() + 12 * i, 12, m.begin());
            std::copy_n(tails.begin() + 8 * i, 8, t.begin());
            const auto want = hashtest::hash_from_midstate(m, t);
            EXPECT_EQ(0, std::memcmp(out.data() + 64 * i, want.data(), 64)) << "n " << n << " record " << i;
        }
        for (std::size_t b = 64 * n; b < out.size(); ++b) ASSERT_EQ(out[b], 0xA5) << "wrote past n at byte " << b;
    }
}

TEST_P(BatchHash, EmptyInputWritesNothing) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    // The buffer has room for a record but n is 0, so every 0x5A byte must survive. The zeroed
    // dummy array gives valid pointers for both input lists.
    std::array<std::uint8_t, 64> out;
    out.fill(0x5A);
    const std::uint64_t dummy[12] = {};
    path.hash_batch(dummy, 0, dummy, 0, out.data(), 0);
    for (auto b : out) EXPECT_EQ(b, 0x5A);
}

TEST_P(BatchHash, UnequalLengthsAbort) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    // The threadsafe style re-runs the test binary in a new process for each expected death.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::uint64_t> mids(12 * 4), tails(8 * 4);
    std::vector<std::uint8_t> out(64 * 4);
    // The abort message must name the unit for the lane width: 4 lanes maps to mine256, anything
    // else to mine512.
    const std::string unit = path.lanes == 4 ? "src/mine256" : "src/mine512";
    // The [^0-9] after the left value stops a longer number such as 30 from matching 3.
    EXPECT_DEATH(path.hash_batch(mids.data(), 3, tails.data(), 2, out.data(), 3),
                 unit + ".*n_tails.*left: 3[^0-9].*right: 2");
    EXPECT_DEATH(path.hash_batch(mids.data(), 3, tails.data(), 3, out.data(), 4),
                 unit + ".*n_out.*left: 3[^0-9].*right: 4");
    // Tails are checked before outputs.
    EXPECT_DEATH(path.hash_batch(mids.data(), 0, tails.data(), 1, out.data(), 2), "n_tails.*left: 0[^0-9].*right: 1");
}

// Test names come from each path's name, so a failure shows which instruction set it was on.
INSTANTIATE_TEST_SUITE_P(Paths, BatchHash, ::testing::Values(hashtest::AVX2_PATH, hashtest::AVX512_PATH),
                         [](const auto& info) { return info.param.name; });

TEST(BatchHashCrossPath, IdenticalOutputs) {
    if (!hashtest::cpu_has_avx2() || !hashtest::cpu_has_avx512()) GTEST_SKIP() << "needs both AVX2 and AVX-512";
    std::mt19937_64 rng(8);
    constexpr std::size_t n = 13;
    std::vector<std::uint64_t> mids(12 * n), tails(8 * n);
    for (auto& m : mids) m = rng() | (rng() % 2 ? 0xFFFFFFFF00000000ULL : 0);  // many values >= p
    for (auto& t : tails) t = rng();
    std::vector<std::uint8_t> a(64 * n), b(64 * n);
    hashtest::AVX2_PATH.hash_batch(mids.data(), n, tails.data(), n, a.data(), n);
    hashtest::AVX512_PATH.hash_batch(mids.data(), n, tails.data(), n, b.data(), n);
    // The whole 64-byte-per-record outputs of the two paths are compared at once.
    EXPECT_EQ(a, b);
}

// ------------------------------------------------------------- mining batch

// Hooks that record every call; stops after `stop_after` credits.
struct Recorder {
    // The all-ones default means credits alone never stop the run.
    std::uint64_t stop_after = ~std::uint64_t{0};
    bool stop_now = false;
    std::uint64_t credits = 0;
    std::uint64_t credited = 0;
    std::uint64_t stop_reads = 0;
    std::vector<std::uint64_t> found;
    bool credit_sizes_ok = true;
    std::uint64_t expected_credit = 0;

    // The context pointer is this Recorder, so the Recorder must outlive the call. The stop hook
    // turns true after the stop_after-th credit; with stop_after = 1, the read after the first
    // credit stops the run. Any credit whose size differs from expected_credit sets
    // credit_sizes_ok to false for good.
    zvv::BatchHooks hooks() {
        return {this,
                [](void* c) {
                    auto* r = static_cast<Recorder*>(c);
                    ++r->stop_reads;
                    return r->stop_now || r->credits >= r->stop_after;
                },
                [](void* c, std::uint64_t n) {
                    auto* r = static_cast<Recorder*>(c);
                    ++r->credits;
                    r->credited += n;
                    r->credit_sizes_ok = r->credit_sizes_ok && n == r->expected_credit;
                },
                [](void* c, std::uint64_t counter) { static_cast<Recorder*>(c)->found.push_back(counter); }};
    }
};

// The midstate covers only header and head, so middle and the counter reach the hash through the
// tail.
struct Job {
    std::array<std::uint8_t, 32> header{}, head{};
    std::array<std::uint8_t, 24> middle{};
    zvv::Midstate mid{};

    // With zero_middle the middle stays all zero, which matches bench_loop: it is given no middle.
    explicit Job(std::uint64_t seed, bool zero_middle = false) {
        std::mt19937_64 rng(seed);
        for (auto& b : header) b = static_cast<std::uint8_t>(rng());
        for (auto& b : head) b = static_cast<std::uint8_t>(rng());
        if (!zero_middle)
            for (auto& b : middle) b = static_cast<std::uint8_t>(rng());
        mid = zvv::compute_midstate(header.data(), head.data());
    }

    // Preimage layout: bytes 0–31 header, 32–63 head, 64–87 middle, 88–95 the counter big-endian.
    // For example, counter 0x0102 puts 0x01 in byte 94 and 0x02 in byte 95.
    std::array<std::uint8_t, 64> hash_of(std::uint64_t counter) const {
        std::array<std::uint8_t, 96> pre{};
        std::copy(header.begin(), header.end(), pre.begin());
        std::copy(head.begin(), head.end(), pre.begin() + 32);
        std::copy(middle.begin(), middle.end(), pre.begin() + 64);
        for (int i = 0; i < 8; ++i) pre[88 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
        return hashtest::sponge(pre);
    }

    std::uint64_t hi_of(std::uint64_t counter) const { return zvv::target_hi(hash_of(counter).data()); }

    void mine(const Path& path, Recorder& r, std::uint64_t start, std::uint64_t target_hi) const {
        // One checkpoint is 256 counters per lane: 1024 for 4 lanes, 2048 for 8.
        r.expected_credit = 256u * static_cast<std::uint64_t>(path.lanes);
        const auto hooks = r.hooks();
        path.mine_batch(header.data(), head.data(), middle.data(), mid.data(), start, target_hi, hooks);
    }
};

class MineBatch : public ::testing::TestWithParam<Path> {};

TEST_P(MineBatch, StopOnEntryDoesNothing) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(1);
    Recorder r;
    r.stop_now = true;
    job.mine(path, r, 0, ~std::uint64_t{0});
    EXPECT_EQ(r.credited, 0u);
    EXPECT_EQ(r.credits, 0u);
    EXPECT_TRUE(r.found.empty());
    // Only the stop query on entry runs; no checkpoint is reached.
    EXPECT_EQ(r.stop_reads, 1u);
}

TEST_P(MineBatch, StopDuringCallReturnsAtCheckpoint) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(2);
    for (std::uint64_t checkpoints : {1u, 3u}) {
        Recorder r;
        r.stop_after = checkpoints;
        job.mine(path, r, 100, 0);
        EXPECT_EQ(r.credits, checkpoints);
        // For example, 3 checkpoints on 8 lanes credit 3 × 2048 = 6144 counters.
        EXPECT_EQ(r.credited, checkpoints * 256 * static_cast<std::uint64_t>(path.lanes));
        EXPECT_TRUE(r.credit_sizes_ok);
        EXPECT_EQ(r.stop_reads, checkpoints + 1);  // entry + one per checkpoint
    }
}

TEST_P(MineBatch, CompleteCallCreditsExactlyTheBatch) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(3);
    Recorder r;
    job.mine(path, r, 7, 0);
    // A full call covers 2^18 = 262144 counters: 256 credits on 4 lanes or 128 on 8.
    EXPECT_EQ(r.credited, 1u << 18);
    EXPECT_EQ(r.credits, (1u << 18) / (256u * static_cast<unsigned>(path.lanes)));
    EXPECT_TRUE(r.credit_sizes_ok);
}

// The found list of one checkpoint equals a brute-force scalar scan.
TEST_P(MineBatch, FoundListMatchesScalarScan) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(4);
    const std::uint64_t target_hi = 0x0400000000000000ULL;  // about 1 in 64 passes
    const std::uint64_t start = 0x0123456789ABCDEFULL;
    Recorder r;
    r.stop_after = 1;
    job.mine(path, r, start, target_hi);
    std::vector<std::uint64_t> want;
    // The scalar scan covers exactly the counters of the first checkpoint and uses the same
    // inclusive test, hi <= target_hi.
    for (std::uint64_t i = 0; i < 256u * static_cast<std::uint64_t>(path.lanes); ++i)
        if (job.hi_of(start + i) <= target_hi) want.push_back(start + i);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(r.found, want);
}

TEST_P(MineBatch, EqualityWithTargetHiPasses) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(5);
    const std::uint64_t counter = 1000 + 3;
    const std::uint64_t exact = job.hi_of(counter);
    // At exact the counter 1003 must be found; one below, it must not. This makes the comparison
    // inclusive.
    for (std::uint64_t target_hi : {exact, exact - 1}) {
        Recorder r;
        r.stop_after = 1;
        job.mine(path, r, 1000, target_hi);
        const bool has = std::find(r.found.begin(), r.found.end(), counter) != r.found.end();
        EXPECT_EQ(has, target_hi == exact) << std::hex << target_hi;
    }
}

TEST_P(MineBatch, CounterWrapsAround) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(6);
    Recorder r;
    r.stop_after = 1;
    // Start at 2^64 − 2: the third counter wraps to 0. The all-ones target lets every counter
    // pass, so the whole sequence is visible.
    const std::uint64_t start = ~std::uint64_t{0} - 1;
    job.mine(path, r, start, ~std::uint64_t{0});
    ASSERT_EQ(r.found.size(), 256u * static_cast<std::size_t>(path.lanes));
    EXPECT_EQ(r.found[0], ~std::uint64_t{0} - 1);
    EXPECT_EQ(r.found[1], ~std::uint64_t{0});
    EXPECT_EQ(r.found[2], 0u);
    EXPECT_EQ(r.found[3], 1u);
    for (std::size_t i = 0; i < r.found.size(); ++i) ASSERT_EQ(r.found[i], start + i);
}

// Every lane passes: all 2^18 counters come back, in order.
TEST_P(MineBatch, MaxTargetReturnsEveryCounter) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    Job job(7);
    Recorder r;
    const std::uint64_t start = 5;
    job.mine(path, r, start, ~std::uint64_t{0});
    // With no stop_after, the call runs its full 2^18 counters and every one passes.
    ASSERT_EQ(r.found.size(), 1u << 18);
    for (std::size_t i = 0; i < r.found.size(); ++i) ASSERT_EQ(r.found[i], start + i) << i;
    EXPECT_EQ(r.credited, 1u << 18);
}

TEST_P(MineBatch, BenchLoopCountsCandidatesWithoutLimit) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    // The middle is zeroed so that hash_of matches what bench_loop hashes.
    Job job(8, /*zero_middle=*/true);
    const std::uint64_t target_hi = 0x0800000000000000ULL;
    const std::uint64_t start = 42;
    const std::uint64_t per_checkpoint = 256u * static_cast<std::uint64_t>(path.lanes);
    {
        Recorder r;
        r.expected_credit = per_checkpoint;
        r.stop_after = 2;
        const auto hooks = r.hooks();
        path.bench_loop(job.header.data(), job.head.data(), job.mid.data(), start, target_hi, hooks);
        std::vector<std::uint64_t> want;
        for (std::uint64_t i = 0; i < 2 * per_checkpoint; ++i)
            if (job.hi_of(start + i) <= target_hi) want.push_back(start + i);
        EXPECT_EQ(r.found, want);
        EXPECT_EQ(r.credited, 2 * per_checkpoint);
    }
    {
        // Runs past the mining batch size until told to stop.
        Recorder r;
        r.expected_credit = per_checkpoint;
        // On 4 lanes this is 256 + 2 = 258 credits, which is 2^18 + 2 × 1024 counters: two
        // checkpoints beyond a mining batch.
        r.stop_after = (1u << 18) / per_checkpoint + 2;
        const auto hooks = r.hooks();
        path.bench_loop(job.header.data(), job.head.data(), job.mid.data(), start, 0, hooks);
        EXPECT_EQ(r.credited, (1u << 18) + 2 * per_checkpoint);
        EXPECT_TRUE(r.credit_sizes_ok);
    }
    {
        Recorder r;
        r.stop_now = true;
        const auto hooks = r.hooks();
        // Stopping on entry credits and finds nothing, even though the maximum target would pass
        // every counter.
        path.bench_loop(job.header.data(), job.head.data(), job.mid.data(), start, ~std::uint64_t{0}, hooks);
        EXPECT_EQ(r.credited, 0u);
        EXPECT_TRUE(r.found.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, MineBatch, ::testing::Values(hashtest::AVX2_PATH, hashtest::AVX512_PATH),
                         [](const auto& info) { return info.param.name; });

TEST(MineBatchCrossPath, SameFoundList) {
    if (!hashtest::cpu_has_avx2() || !hashtest::cpu_has_avx512()) GTEST_SKIP() << "needs both AVX2 and AVX-512";
    Job job(9);
    const std::uint64_t target_hi = 0x0010000000000000ULL;  // about 1 in 4096
    Recorder a, b;
    job.mine(hashtest::AVX2_PATH, a, 12345, target_hi);
    job.mine(hashtest::AVX512_PATH, b, 12345, target_hi);
    // Over a full 2^18-counter batch at about 1 in 4096, roughly 64 finds are expected. Requiring
    // more than 10 keeps the equality from holding trivially on empty lists.
    EXPECT_GT(a.found.size(), 10u);
    EXPECT_EQ(a.found, b.found);
}

}  // namespace
