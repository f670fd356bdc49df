// The vector paths hash two steps (two packed states) per loop turn. A turn
// whose counters wrap past 2^64 - 1 in its second step, or in the middle of
// a step, must give the counters, the filter results and the order of one
// step at a time.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "paths.h"
#include "zvv/sponge.h"

namespace {

using hashtest::Path;

struct Found {
    std::uint64_t credited = 0;
    std::vector<std::uint64_t> counters;

    zvv::BatchHooks hooks() {
        return {this, [](void* c) { return static_cast<Found*>(c)->credited > 0; },
                [](void* c, std::uint64_t n) { static_cast<Found*>(c)->credited += n; },
                [](void* c, std::uint64_t counter) { static_cast<Found*>(c)->counters.push_back(counter); }};
    }
};

struct Work {
    std::array<std::uint8_t, 32> header{}, head{};
    std::array<std::uint8_t, 24> middle{};
    zvv::Midstate mid{};

    Work() {
        for (int i = 0; i < 32; ++i) {
            header[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 11));
            head[i] = static_cast<std::uint8_t>(i * 3 + 7);
        }
        for (int i = 0; i < 24; ++i) middle[i] = static_cast<std::uint8_t>(0xF0 - i * 5);
        mid = zvv::compute_midstate(header.data(), head.data());
    }

    std::uint64_t hi_of(std::uint64_t counter) const {
        std::array<std::uint8_t, 96> pre{};
        std::copy(header.begin(), header.end(), pre.begin());
        std::copy(head.begin(), head.end(), pre.begin() + 32);
        std::copy(middle.begin(), middle.end(), pre.begin() + 64);
        for (int i = 0; i < 8; ++i) pre[88 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
        std::array<std::uint8_t, 64> hash{};
        zvv::poseidon2_sponge_hash(hash.data(), pre.data());
        return zvv::target_hi(hash.data());
    }

    // One checkpoint's worth (256 steps) from start.
    Found mine_one_checkpoint(const Path& path, std::uint64_t start, std::uint64_t target_hi) const {
        Found f;
        const auto hooks = f.hooks();
        path.mine_batch(header.data(), head.data(), middle.data(), mid.data(), start, target_hi, hooks);
        return f;
    }
};

class TwoSteps : public ::testing::TestWithParam<Path> {};

// Start points relative to 2^64 in units of lanes L: the wrap falls inside the
// second step of the first turn, at its last lane, at the first lane of a
// later turn, and on the very first counter.
struct WrapCase {
    const char* name;
    std::uint64_t lanes_before;  // counters before the wrap, as a multiple of L ...
    std::uint64_t extra;         // ... plus this many
};
constexpr WrapCase WRAPS[] = {
    {"inside second step", 1, 3},
    {"last lane of second step", 1, 7},
    {"first lane of a later turn", 6, 0},
    {"right after the first counter", 0, 1},
};

TEST_P(TwoSteps, EveryCounterInOrderAcrossTheWrap) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    const Work work;
    const auto lanes = static_cast<std::uint64_t>(path.lanes);
    for (const WrapCase& w : WRAPS) {
        const std::uint64_t start = 0 - (w.lanes_before * lanes + (w.extra % lanes));
        const Found f = work.mine_one_checkpoint(path, start, ~std::uint64_t{0});
        EXPECT_EQ(f.credited, 256 * lanes) << w.name;
        ASSERT_EQ(f.counters.size(), 256 * lanes) << w.name;
        for (std::size_t i = 0; i < f.counters.size(); ++i) ASSERT_EQ(f.counters[i], start + i) << w.name << " " << i;
    }
}

// With a filter that about one lane in 32 passes, the found list across the
// wrap equals a scalar scan of the same counters.
TEST_P(TwoSteps, FilterAcrossTheWrapMatchesScalarScan) {
    const Path& path = GetParam();
    SKIP_IF_UNSUPPORTED(path);
    const Work work;
    const auto lanes = static_cast<std::uint64_t>(path.lanes);
    const std::uint64_t target_hi = 0x07FFFFFFFFFFFFFFULL;
    const std::uint64_t start = 0 - (lanes + 3);
    const Found f = work.mine_one_checkpoint(path, start, target_hi);
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < 256 * lanes; ++i)
        if (work.hi_of(start + i) <= target_hi) want.push_back(start + i);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(f.counters, want);
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoSteps, ::testing::Values(hashtest::AVX2_PATH, hashtest::AVX512_PATH),
                         [](const auto& info) { return info.param.name; });

}  // namespace
