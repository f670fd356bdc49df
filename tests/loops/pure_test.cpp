// Pure parts of the loops: job classification, hash-rate sampling, share difficulty.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_support.h"
#include "pool/getwork_loop.h"
#include "pool/submit_loop.h"

namespace vzo {
namespace {

using namespace vzo::testing;
using namespace std::chrono_literals;

// The id's base is the part before '#'. "J#1" to "J#2", and even to a bare "J", keeps the base and
// so gets this kind.
constexpr std::string_view KEPT = "same template, share difficulty updated — counter kept";

// The rows establish precedence. A change of session beats a new mining hash. A new hash or a
// different base gives "new". With the same id, a changed share target or prefix gives
// "target/prefix updated". With the same base but a new suffix, KEPT wins even if the target
// changed. Block target, height and the difficulty strings never produce a kind.
TEST(ClassifyJobChange, FirstMatchingRowDecides) {
    const Job base = make_job("J#1");
    struct Case {
        const char* what;
        std::function<void(Job&)> change;
        std::optional<std::string_view> kind;
    };
    const std::vector<Case> cases = {
        {"identical", [](Job&) {}, std::nullopt},
        {"only block target, height and difficulties",
         [](Job& j) {
             j.block_target[5] = 0x42;
             j.height = 8;
             j.share_difficulty = std::string("x");
             j.net_difficulty = std::string("y");
         },
         std::nullopt},
        {"other session", [](Job& j) { j.is_dev = true; }, "dev fee session"},
        {"other session wins over a new hash",
         [](Job& j) {
             j.is_dev = true;
             j.mining_hash[0] ^= 1;
         },
         "dev fee session"},
        {"new mining hash, same id", [](Job& j) { j.mining_hash[31] ^= 1; }, "new"},
        {"new mining hash, same base", [](Job& j) {
             j.mining_hash[0] ^= 1;
             j.job_id = std::string("J#2");
         },
         "new"},
        {"other base, same mining hash", [](Job& j) { j.job_id = std::string("K#1"); }, "new"},
        {"same id, new share target", [](Job& j) { j.share_target[63] = 0xfe; }, "target/prefix updated"},
        {"same id, new prefix", [](Job& j) { j.nonce_prefix[3] = 0; }, "target/prefix updated"},
        {"same base, new suffix", [](Job& j) { j.job_id = std::string("J#2"); }, KEPT},
        {"same base, new suffix and target",
         [](Job& j) {
             j.job_id = std::string("J#2");
             j.share_target[0] = 0x0f;
         },
         KEPT},
        {"suffixed id to bare base", [](Job& j) { j.job_id = std::string("J"); }, KEPT},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of `base`, so the changes never accumulate.
        Job next = base;
        c.change(next);
        EXPECT_EQ(classify_job_change(&base, next), c.kind) << c.what;
    }
    // With no previous job, any job counts as new.
    EXPECT_EQ(classify_job_change(nullptr, base), std::optional<std::string_view>("new"));
}

// The sampler sums the two per-worker counters. `t0` lies far from the epoch so that `t0 - 1s` is
// a valid instant.
struct SamplerFixture : ::testing::Test {
    using tp = HashrateSampler::time_point;
    const tp t0 = tp{} + 1000h;
    std::shared_ptr<HashCounters> counters = std::make_shared<HashCounters>(2);
    void set_total(std::uint64_t a, std::uint64_t b = 0) {
        (*counters)[0].store(a);
        (*counters)[1].store(b);
    }
};

// The hint is dropped when it is below 1, negative or NaN, and kept when infinite. At `t0` no time
// has passed, so only the hint can be reported.
TEST_F(SamplerFixture, HintIsKeptOnlyFromOneUpwards) {
    struct Case {
        double hint;
        std::optional<double> kept;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {0.0, std::nullopt}, {0.5, std::nullopt},       {0.999, std::nullopt},
        {1.0, 1.0},          {1234.5, 1234.5},          {inf, inf},
        {-3.0, std::nullopt}, {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        HashrateSampler s(c.hint, counters, t0);
        EXPECT_EQ(s.current_rate(t0), c.kept) << c.hint;
    }
}

// The window opens at `t0` with a total of 0. At 499 ms the window is under the half-second
// minimum, so the hint is returned. At 500 ms the rate is (100+100)/0.5 = 400.
TEST_F(SamplerFixture, MeasuredRateReplacesHintAfterHalfASecond) {
    HashrateSampler s(5000.0, counters, t0);
    set_total(100, 100);
    EXPECT_EQ(s.current_rate(t0 + 499ms), 5000.0);  // too young a window
    EXPECT_EQ(s.current_rate(t0 + 500ms), 400.0);   // (200 - 0) / 0.5
    EXPECT_EQ(s.current_rate(t0 - 1s), 5000.0);     // an earlier instant counts as no time
}

// 2 hashes over 5 s give 0.4. This is reported even though it is below 1 and below the hint,
// because the lower limit of 1 applies only to the hint.
TEST_F(SamplerFixture, SlowMachineRateIsReportedAsMeasuredNotHinted) {
    HashrateSampler s(1000.0, counters, t0);
    set_total(2);
    EXPECT_EQ(s.current_rate(t0 + 5s), 0.4);
}

// Counters that have not moved measure zero, so the sampler falls back to the hint, or to nothing
// when no hint was kept.
TEST_F(SamplerFixture, StandingCountersFallBackToHint) {
    HashrateSampler with_hint(250.0, counters, t0);
    HashrateSampler without_hint(0.0, counters, t0);
    EXPECT_EQ(with_hint.current_rate(t0 + 10s), 250.0);
    EXPECT_EQ(without_hint.current_rate(t0 + 10s), std::nullopt);
}

// 1000 hashes over 10 s gives 100, and over 20 s gives 50. At 30 s the rate is 3000/30 = 100 and a
// new window opens with 3000 as its base. At 31 s the rate is (3100-3000)/1 = 100. At 30.2 s the
// new window is only 200 ms old and there is no hint, so nothing is reported.
TEST_F(SamplerFixture, WindowRestartsAfterThirtySeconds) {
    HashrateSampler s(0.0, counters, t0);
    set_total(1000);
    EXPECT_EQ(s.current_rate(t0 + 10s), 100.0);
    EXPECT_EQ(s.current_rate(t0 + 20s), 50.0);  // window still open: 1000 over 20 s
    set_total(3000);
    EXPECT_EQ(s.current_rate(t0 + 30s), 100.0);  // window closes here
    set_total(3100);
    EXPECT_EQ(s.current_rate(t0 + 31s), 100.0);  // 100 over the 1 s since
    EXPECT_EQ(s.current_rate(t0 + 30200ms), std::nullopt);
}

// max + 1 wraps to 0 under unsigned 64-bit addition, so the measured total is 0 and, with no hint,
// no rate is reported.
TEST_F(SamplerFixture, TotalWrapsLikeTheCounters) {
    HashrateSampler s(0.0, counters, t0);
    set_total(std::numeric_limits<std::uint64_t>::max(), 1);  // wraps to 0: nothing measured
    EXPECT_EQ(s.current_rate(t0 + 5s), std::nullopt);
}

// The expected values fit this pattern: read the eight bytes from the first non-zero byte, divide
// 2^64 by them, then multiply by 256 for each leading zero byte. For example, 0x40 at index 1
// reads as 2^62, which gives 4 × 256 = 1024, and the 0xff at index 9 falls outside the eight
// bytes. 0x01 at index 63 gives 256 × 2^(8×63) = 2^512.
TEST(ShareDifficulty, MatchesTheFloatAlgorithm) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
        double expected;
    };
    const std::vector<Case> cases = {
        {"00 00 01 then zeros", {{2, 0x01}}, 16777216.0},
        {"80 then zeros", {{0, 0x80}}, 2.0},
        {"01 then zeros", {{0, 0x01}}, 256.0},
        {"all ff rounds to exactly one", {}, 1.0},
        {"last byte only: bytes past the end count as zero", {{63, 0x01}}, std::ldexp(1.0, 512)},
        {"only the eight bytes from the first non-zero count", {{1, 0x40}, {9, 0xff}}, 1024.0},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 64> h{};
        // The all-ff case is picked by its description because its byte list is empty.
        if (std::string_view(c.what).starts_with("all ff")) h.fill(0xff);
        for (auto [i, b] : c.bytes) h[i] = b;
        EXPECT_EQ(share_difficulty_of(h), c.expected) << c.what;
    }
    // A hash with no non-zero byte has infinite difficulty.
    EXPECT_EQ(share_difficulty_of(std::array<std::uint8_t, 64>{}), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace vzo
