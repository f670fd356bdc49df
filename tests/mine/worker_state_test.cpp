/*
 * Exercises the per-thread worker state that, on each look at the job slot, starts a template at
 * counter 0, resumes a remembered one or prints a waiting line, along with the host recheck of a
 * candidate, the log lines they produce and the filling of the random nonce regions. observe takes
 * a generation number and the current job, advance adds to the nonce counter, and recent() lists
 * remembered templates newest first with their saved counters. Tests comparing whole lines use a
 * fixture that forces colour off and restores detection afterwards.
 */
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "main/mine.h"
#include "ui/term.h"
#include "zvv/sponge.h"

namespace vzo {
namespace {

class PlainOutput : public testing::Test {
protected:
    void SetUp() override { force_colors_for_tests(false); }
    void TearDown() override { force_colors_for_tests(std::nullopt); }
};

// The prefix is copied in host byte order; the share target is zero except its first byte, so
// target_byte 0x10 gives target_hi 0x1000000000000000, and the block target is all zero.
JobPtr make_job(std::string id, std::uint8_t hash_byte, std::uint32_t prefix, std::uint8_t target_byte = 0x10) {
    auto job = std::make_shared<Job>();
    job->job_id = std::move(id);
    job->mining_hash.fill(hash_byte);
    std::memcpy(job->nonce_prefix.data(), &prefix, 4);
    job->share_target.fill(0);
    job->share_target[0] = target_byte;
    job->block_target.fill(0);
    return job;
}

// The regions hold distinct nonzero runs (1, 2, … and 0xA0, 0xA1, …) so layout checks can tell
// where each region sits in the nonce.
std::array<std::uint8_t, RANDOM_REGION_A_BYTES> region_a() {
    std::array<std::uint8_t, RANDOM_REGION_A_BYTES> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i + 1);
    return a;
}
std::array<std::uint8_t, RANDOM_REGION_B_BYTES> region_b() {
    std::array<std::uint8_t, RANDOM_REGION_B_BYTES> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
    return b;
}

using WorkerAdoption = PlainOutput;

TEST_F(WorkerAdoption, FirstJobStartsAtZeroWithoutALine) {
    WorkerState w(3, region_a(), region_b());
    const auto a = make_job("A", 0x11, 0xdeadbeef);
    // The first job is adopted silently at counter 0 and becomes the only entry in recent().
    EXPECT_EQ(w.observe(1, a), std::nullopt);
    EXPECT_EQ(w.job(), a);
    EXPECT_EQ(w.counter(), 0u);
    ASSERT_EQ(w.recent().size(), 1u);

    // Nonce head = prefix, then region A; midstate and target_hi come from the job.
    EXPECT_EQ(std::memcmp(w.nonce_head().data(), a->nonce_prefix.data(), 4), 0);
    EXPECT_EQ(std::memcmp(w.nonce_head().data() + 4, region_a().data(), RANDOM_REGION_A_BYTES), 0);
    EXPECT_EQ(w.midstate(), zvv::compute_midstate(a->mining_hash.data(), w.nonce_head().data()));
    EXPECT_EQ(w.target_hi(), 0x1000000000000000ull);

    // Same generation: nothing changes, nothing printed.
    w.advance(5);
    EXPECT_EQ(w.observe(1, a), std::nullopt);
    EXPECT_EQ(w.counter(), 5u);
}

TEST_F(WorkerAdoption, SameTemplateNewTargetResumesTheCounter) {
    WorkerState w(3, region_a(), region_b());
    w.observe(1, make_job("A#1", 0x11, 7, 0x10));
    w.advance(MINE_BATCH_COUNTERS);
    const auto updated = make_job("A#2", 0x11, 7, 0x01);
    // Same mining hash and prefix under another target is the same template: the counter of
    // 0x40000 carries over, target_hi follows the new first byte 0x01, and recent() gains no
    // entry.
    EXPECT_EQ(w.observe(2, updated),
              "[T03] job A#2 : same template, target updated — nonce counter kept (0x40000)\n");
    EXPECT_EQ(w.counter(), MINE_BATCH_COUNTERS);
    EXPECT_EQ(w.job(), updated);
    EXPECT_EQ(w.target_hi(), 0x0100000000000000ull);
    EXPECT_EQ(w.recent().size(), 1u);
}

TEST_F(WorkerAdoption, ReturnToARecentTemplate) {
    WorkerState w(0, region_a(), region_b());
    w.observe(1, make_job("A", 0xA, 1));
    w.advance(100);
    EXPECT_EQ(w.observe(2, make_job("B", 0xB, 1)), std::nullopt);
    EXPECT_EQ(w.counter(), 0u);
    w.advance(5);
    // Leaving B saved its counter of 5 in its entry; returning to A restores A's 100, printed as
    // 0x64, and recent() then holds A first and B second.
    EXPECT_EQ(w.observe(3, make_job("A#again", 0xA, 1)),
              "[T00] job A#again : same template, target updated — nonce counter kept (0x64)\n");
    EXPECT_EQ(w.counter(), 100u);
    ASSERT_EQ(w.recent().size(), 2u);
    EXPECT_EQ(w.recent()[0].header[0], 0xA);
    EXPECT_EQ(w.recent()[1].header[0], 0xB);
    EXPECT_EQ(w.recent()[1].counter, 5u);

    // The same mining hash under another nonce prefix is another template.
    EXPECT_EQ(w.observe(4, make_job("A-other-prefix", 0xA, 2)), std::nullopt);
    EXPECT_EQ(w.counter(), 0u);
}

TEST_F(WorkerAdoption, OnlyTheLastFourTemplatesAreRemembered) {
    WorkerState w(0, region_a(), region_b());
    std::uint64_t gen = 0;
    // names[0] is a placeholder so that names[t] belongs to template t.
    const char* names[] = {"", "T1", "T2", "T3", "T4", "T5"};
    for (std::uint8_t t = 1; t <= 5; ++t) {
        EXPECT_EQ(w.observe(++gen, make_job(names[t], t, 0)), std::nullopt);
        // Template t is left at counter 1000 * t, so a resumed T3 comes back at 3000.
        w.advance(1000 * t);
    }
    EXPECT_EQ(w.recent().size(), RECENT_JOBS_MAX);
    // The fifth template evicted the oldest, T1, so seeing it again starts a new entry at counter
    // 0 instead of resuming at 1000.
    EXPECT_EQ(w.observe(++gen, make_job("T1", 1, 0)), std::nullopt);  // dropped off the list
    EXPECT_EQ(w.counter(), 0u);
    // T3 is still there (the list is now T1, T5, T4, T3).
    EXPECT_EQ(w.observe(++gen, make_job("T3", 3, 0)),
              "[T00] job T3 : same template, target updated — nonce counter kept (0xbb8)\n");
    EXPECT_EQ(w.counter(), 3000u);
}

TEST_F(WorkerAdoption, WaitingLineOncePerGapAndResumeAfterIt) {
    WorkerState w(3, region_a(), region_b());
    // Generation 0 with no job prints one waiting line; a repeat look in the same gap stays
    // silent.
    EXPECT_EQ(w.observe(0, nullptr), "[T03] waiting for a job\n");
    EXPECT_EQ(w.observe(0, nullptr), std::nullopt);
    w.observe(1, make_job("A", 0xA, 9));
    w.advance(0x40000);
    // Losing the job clears job() but keeps the template in recent(), so the same job returning at
    // generation 3 resumes at 0x40000.
    EXPECT_EQ(w.observe(2, nullptr), "[T03] waiting for a job\n");
    EXPECT_EQ(w.job(), nullptr);
    EXPECT_EQ(w.observe(2, nullptr), std::nullopt);
    EXPECT_EQ(w.observe(3, make_job("A", 0xA, 9)),
              "[T03] job A : same template, target updated — nonce counter kept (0x40000)\n");
    EXPECT_EQ(w.counter(), 0x40000u);
    // A drop and a new publication between two looks: adopted directly, no waiting line.
    EXPECT_EQ(w.observe(5, make_job("B", 0xB, 9)), std::nullopt);
    EXPECT_NE(w.job(), nullptr);
}

TEST_F(WorkerAdoption, TagHasTwoDigitsAtLeast) {
    // The thread index is zero-padded to two digits and wider indices print in full; resume
    // counters print as unpadded lowercase hex, so 0 is 0x0.
    EXPECT_EQ(waiting_line(3), "[T03] waiting for a job\n");
    EXPECT_EQ(waiting_line(12), "[T12] waiting for a job\n");
    EXPECT_EQ(waiting_line(123), "[T123] waiting for a job\n");
    EXPECT_EQ(resume_line(12, "J", 0), "[T12] job J : same template, target updated — nonce counter kept (0x0)\n");
}

TEST(WorkerLinesColour, PaintedWhenColourIsOn) {
    force_colors_for_tests(true);
    EXPECT_EQ(waiting_line(3), "\x1b[38;2;112;107;95m[T03] waiting for a job\x1b[0m\n");
    std::array<std::uint8_t, 64> hash{};
    hash[0] = 0xab;
    // Only the first 12 hash bytes appear as hex, here ab followed by 22 zero digits, then an
    // ellipsis; the whole line is painted and reset before the newline.
    EXPECT_EQ(mismatch_line(1, 0x2a, hash),
              "\x1b[1m\x1b[38;2;214;62;0m[T01] VECTOR/HOST MISMATCH: candidate 0x2a host hash "
              "ab0000000000000000000000… ≥ target — NOT submitted\x1b[0m\n");
    force_colors_for_tests(std::nullopt);
}

using HostRecheck = PlainOutput;

TEST_F(HostRecheck, NonceLayoutAndStrictTargets) {
    // Copying into a fresh shared Job lets the test change targets on the object the worker
    // adopted.
    auto job = std::make_shared<Job>(*make_job("J", 0x42, 0x01020304));
    WorkerState w(0, region_a(), region_b());
    w.observe(1, job);
    const std::uint64_t counter = 0x0102030405060708ull;

    // An all-0xff share target lets this hash through, while an all-zero block target admits none
    // because the comparison is strict.
    job->share_target.fill(0xff);
    job->block_target.fill(0);
    HostCheck c = host_recheck(*job, w.nonce_head().data(), w.region_b().data(), counter);
    EXPECT_EQ(std::memcmp(c.nonce.data(), job->nonce_prefix.data(), 4), 0);
    EXPECT_EQ(std::memcmp(c.nonce.data() + 4, region_a().data(), 28), 0);
    EXPECT_EQ(std::memcmp(c.nonce.data() + 32, region_b().data(), 24), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.nonce[56 + i], i + 1);  // big-endian counter
    EXPECT_TRUE(c.share);
    EXPECT_FALSE(c.block);

    // The hash is the one the vector path filters on: midstate + tail gives the same bytes.
    std::array<std::uint8_t, 96> preimage{};
    std::memcpy(preimage.data(), job->mining_hash.data(), 32);
    std::memcpy(preimage.data() + 32, c.nonce.data(), 64);
    std::array<std::uint8_t, 64> expected{};
    zvv::poseidon2_sponge_hash(expected.data(), preimage.data());
    EXPECT_EQ(c.hash, expected);

    // A hash equal to the target does not meet it; one below does, also for the block target.
    job->share_target = c.hash;
    EXPECT_FALSE(host_recheck(*job, w.nonce_head().data(), w.region_b().data(), counter).share);
    auto above = c.hash;
    // Adds one to the hash read as a 64-byte big-endian number: the last byte is incremented and
    // the carry moves left while a byte wraps to zero, so the hash ends up exactly one below the
    // new target.
    for (int i = 63; i >= 0 && ++above[i] == 0; --i) {
    }
    job->share_target = above;
    job->block_target = above;
    c = host_recheck(*job, w.nonce_head().data(), w.region_b().data(), counter);
    EXPECT_TRUE(c.share);
    EXPECT_TRUE(c.block);
}

TEST_F(HostRecheck, MismatchLineShowsCounterAndHashHead) {
    std::array<std::uint8_t, 64> hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xf0 + i);
    // Counter 0x40001 and bytes f0 to fb appear; the rest of the hash is cut at the ellipsis.
    EXPECT_EQ(mismatch_line(7, 0x40001, hash),
              "[T07] VECTOR/HOST MISMATCH: candidate 0x40001 host hash f0f1f2f3f4f5f6f7f8f9fafb… ≥ target — NOT "
              "submitted\n");
}

TEST(RandomRegion, SplitMix64MatchesTheReferenceSequence) {
    // Reference outputs of SplitMix64 from seed 0: 0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, 0x06c45d188009454f.
    std::array<std::uint8_t, 3> b{};
    // Each filled byte is the low byte of one successive 64-bit output, matching the low bytes of
    // the reference values above.
    splitmix64_fill(0, b.data(), b.size());
    EXPECT_EQ(b[0], 0xaf);
    EXPECT_EQ(b[1], 0xf4);
    EXPECT_EQ(b[2], 0x4f);
    std::array<std::uint8_t, 28> x{}, y{};
    splitmix64_fill(12345, x.data(), x.size());
    splitmix64_fill(12345, y.data(), y.size());
    EXPECT_EQ(x, y);
}

TEST(RandomRegion, FallbackSeedIsWallClockXorPidInTheUpperHalf) {
    const auto ns_now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    const std::uint64_t before = ns_now();
    const std::uint64_t seed = fallback_seed();
    const std::uint64_t after = ns_now();
    const std::uint64_t pid = static_cast<std::uint32_t>(::getpid());
    // Undoing the pid XOR leaves the clock's upper 32 bits, which must lie between those of the
    // readings taken just before and after.
    const std::uint64_t clock_high = (seed >> 32) ^ pid;
    EXPECT_GE(clock_high, before >> 32);
    EXPECT_LE(clock_high, after >> 32);
}

TEST(RandomRegion, DeviceFailuresFallBack) {
    std::array<std::uint8_t, 28> buf{};
    EXPECT_TRUE(fill_random_region_from("/dev/zero", buf.data(), buf.size()));
    EXPECT_EQ(buf, (std::array<std::uint8_t, 28>{}));

    // A missing device reports failure yet still fills the buffer from the fallback, so it is no
    // longer all zero.
    EXPECT_FALSE(fill_random_region_from("/nonexistent/urandom", buf.data(), buf.size()));
    EXPECT_NE(buf, (std::array<std::uint8_t, 28>{}));

    // A source that ends before the buffer is full: the whole buffer comes from the fallback.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vzo-short-" + std::to_string(::getpid())))
                                 .string();
    // The file holds 5 zero bytes, fewer than the 28 requested.
    std::ofstream(path, std::ios::binary) << std::string(5, '\0');
    buf.fill(0);
    EXPECT_FALSE(fill_random_region_from(path.c_str(), buf.data(), buf.size()));
    std::size_t zeros_at_front = 0;
    while (zeros_at_front < 5 && buf[zeros_at_front] == 0) ++zeros_at_front;
    // A partial read would leave the first 5 bytes zero; a nonzero byte among them shows the
    // fallback overwrote them as well.
    EXPECT_LT(zeros_at_front, 5u);
    std::filesystem::remove(path);

    std::array<std::uint8_t, 28> a{}, b{};
    fill_random_region(a.data(), a.size());
    fill_random_region(b.data(), b.size());
    // Two consecutive fills produce different regions.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vzo
