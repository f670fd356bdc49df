/*
 * Checks the text of the periodic stats line, the end-of-run summary line and the job label they
 * embed, plus the per-thread rate computation behind the stats line. Fixture tests start with
 * colour forced off and restore automatic detection afterwards, so expected strings are plain
 * unless a test turns colour on itself.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/stats.h"
#include "ui/term.h"

namespace vzo {
namespace {

class StatsLines : public testing::Test {
protected:
    void SetUp() override { force_colors_for_tests(false); }
    void TearDown() override { force_colors_for_tests(std::nullopt); }
};

StatsLineValues sample_values() {
    StatsLineValues v;
    // Printed as MH/s with two decimals: 12345678.9 / 1e6 = 12.3457, shown as 12.35.
    v.total_rate = 12'345'678.9;
    v.threads = 8;
    v.path = "AVX-512";
    // Printed in kH/s without decimals: 1499.6 rounds up to 1500 rather than truncating to 1499.
    v.slowest_rate = 1'499'600.0;
    v.accepted = 10;
    v.rejected = 1;
    v.stale = 2;
    v.duplicates = 3;
    v.dedup = 4;
    v.abandoned = 5;
    v.queue_full = 6;
    v.queue_len = 7;
    v.blocks = 8;
    v.late = 9;
    v.job = "J#2 [user] diff 65536";
    v.host_vec_mismatch = 11;
    v.net_errors = 12;
    v.elapsed_s = 130;
    return v;
}

TEST_F(StatsLines, StatsLinePlain) {
    EXPECT_EQ(stats_line(sample_values()),
              "[stats] 12.35 MH/s (8 thr AVX-512, slowest thread 1500 kH/s) | accepted 10 rejected 1 stale 2 "
              "duplicates 3 (dedup 4) abandoned 5 (queue full 6) | queue 7 | blocks 8 (late 9) | job J#2 [user] "
              "diff 65536 | host≠vec 11 | net err 12 | 130 s\n");
    // Only the text fields and thread count are set, so every count and rate is zero, giving 0.00
    // MH/s and 0 kH/s.
    StatsLineValues idle;
    idle.path = "AVX2";
    idle.threads = 2;
    idle.job = "NONE";
    EXPECT_EQ(stats_line(idle),
              "[stats] 0.00 MH/s (2 thr AVX2, slowest thread 0 kH/s) | accepted 0 rejected 0 stale 0 duplicates 0 "
              "(dedup 0) abandoned 0 (queue full 0) | queue 0 | blocks 0 (late 0) | job NONE | host≠vec 0 | net "
              "err 0 | 0 s\n");
}

TEST_F(StatsLines, StatsLineColours) {
    force_colors_for_tests(true);
    const std::string muted = "\x1b[38;2;163;157;144m";
    const std::string reset = "\x1b[0m";
    StatsLineValues zero;
    zero.path = "AVX2";
    zero.threads = 1;
    zero.job = "NONE";
    // With all counts zero, accepted still gets its own code while rejected, stale, duplicates and
    // blocks get the muted one; bracketed sub-counts, queue and job stay unpainted.
    EXPECT_EQ(stats_line(zero),
              "[stats] \x1b[1m\x1b[38;2;237;232;219m0.00 MH/s" + reset +
                  " (1 thr AVX2, slowest thread 0 kH/s) | accepted \x1b[38;2;95;208;126m0" + reset + " rejected " +
                  muted + "0" + reset + " stale " + muted + "0" + reset + " duplicates " + muted + "0" + reset +
                  " (dedup 0) abandoned 0 (queue full 0) | queue 0 | blocks " + muted + "0" + reset +
                  " (late 0) | job NONE | host≠vec 0 | net err 0 | 0 s\n");
    const std::string line = stats_line(sample_values());
    // Nonzero rejected, stale, duplicates and blocks leave the muted code for codes of their own,
    // each closed by a reset.
    EXPECT_NE(line.find("rejected \x1b[38;2;214;62;0m1" + reset), std::string::npos);
    EXPECT_NE(line.find("stale \x1b[38;2;214;62;0m2" + reset), std::string::npos);
    EXPECT_NE(line.find("duplicates \x1b[38;2;255;122;56m3" + reset), std::string::npos);
    EXPECT_NE(line.find("blocks \x1b[38;2;255;77;0m8" + reset), std::string::npos);
}

TEST_F(StatsLines, SummaryLine) {
    SummaryValues v;
    v.total_hashes = 25'000'000;
    // The seconds are truncated (10.9 shows as 10) while the rate uses the exact time: 25000000 /
    // 10.9 / 1e6 = 2.2936, shown as 2.29.
    v.elapsed = 10.9;
    v.accepted = 1;
    v.rejected = 2;
    v.stale = 3;
    v.duplicates = 4;
    v.dedup = 5;
    v.abandoned = 6;
    v.queue_full = 7;
    v.blocks = 8;
    v.host_vec_mismatch = 9;
    EXPECT_EQ(summary_line(v),
              "summary: 25000000 hashes in 10 s (2.29 MH/s avg) | accepted 1 rejected 2 stale 3 duplicates 4 "
              "(dedup 5) abandoned 6 (queue full 7) | blocks 8 | host≠vec 9\n");
    // A run stopped before it began: no division by zero, 0 s and 0.00 MH/s.
    EXPECT_EQ(summary_line(SummaryValues{}),
              "summary: 0 hashes in 0 s (0.00 MH/s avg) | accepted 0 rejected 0 stale 0 duplicates 0 (dedup 0) "
              "abandoned 0 (queue full 0) | blocks 0 | host≠vec 0\n");
    force_colors_for_tests(true);
    EXPECT_NE(summary_line(v).find("(\x1b[1m\x1b[38;2;237;232;219m2.29 MH/s\x1b[0m avg)"), std::string::npos);
}

TEST_F(StatsLines, JobField) {
    // No job shows as NONE; otherwise the id, [user] or [dev] from is_dev, and the difficulty text
    // as given, so an empty one leaves the label ending in "diff ".
    EXPECT_EQ(job_field(nullptr), "NONE");
    Job job;
    job.job_id = "abc#3";
    job.share_difficulty = "4096";
    EXPECT_EQ(job_field(&job), "abc#3 [user] diff 4096");
    job.is_dev = true;
    job.share_difficulty = "";
    EXPECT_EQ(job_field(&job), "abc#3 [dev] diff ");
}

TEST(WindowRates, PerThreadDeltasOverTheWindow) {
    HashCounters counters(3);
    counters[0] = 2000;
    counters[1] = 500;
    counters[2] = 0;
    std::vector<std::uint64_t> last(3, 0);
    // Each thread's rate is (counter - last) / seconds: (2000 + 500 + 0) / 2.0 = 1250 in total,
    // and last is overwritten with the current counters for the next window.
    WindowRates r = window_rates(counters, last, 2.0);
    EXPECT_DOUBLE_EQ(r.total, 1250.0);
    EXPECT_DOUBLE_EQ(r.slowest, 0.0);  // an idle thread shows as the slowest
    EXPECT_EQ(last, (std::vector<std::uint64_t>{2000, 500, 0}));

    counters[0] = 3000;
    counters[1] = 1500;
    counters[2] = 4000;
    // Deltas from the stored counters are 1000, 1000 and 4000 over 1.0 s, so the total is 6000 and
    // the slowest is 1000.
    r = window_rates(counters, last, 1.0);
    EXPECT_DOUBLE_EQ(r.total, 6000.0);
    EXPECT_DOUBLE_EQ(r.slowest, 1000.0);

    // A rate that is not a number is skipped; with no other rate the largest finite value remains.
    HashCounters one(1);
    std::vector<std::uint64_t> last1(1, 0);
    // Zero hashes over 0.0 s gives 0/0, the not-a-number case.
    r = window_rates(one, last1, 0.0);
    EXPECT_EQ(r.slowest, std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace vzo
