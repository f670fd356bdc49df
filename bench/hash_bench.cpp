// Throughput of the hash engine, also expressed in CPU cycles. The VM has no
// usable hardware counters, so the clock is measured in the same run with a
// long chain of dependent register additions (one cycle each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mine256/mine256.h"
#include "mine512/mine512.h"
#include "zvv/constants.h"
#include "zvv/sponge.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cycles per nanosecond, best of several runs of 2^26 dependent adds.
double measure_ghz() {
    double best = 0;
    for (int rep = 0; rep < 7; ++rep) {
        std::uint64_t x = 1;
        const auto t0 = Clock::now();
        for (int outer = 0; outer < (1 << 16); ++outer) {
            asm volatile(
                ".rept 1024\n\t"
                "add %0, %0\n\t"
                ".endr"
                : "+r"(x));
        }
        const auto t1 = Clock::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        best = std::max(best, (1024.0 * (1 << 16)) / ns);
    }
    return best;
}

double ghz() {
    static const double v = measure_ghz();
    return v;
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

struct PathInfo {
    const char* name;
    int lanes;
    bool (*supported)();
    void (*permute)(std::uint64_t*);
    void (*mine)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint64_t*,
                 std::uint64_t, std::uint64_t, const zvv::BatchHooks&);
    double floor_per_lane_perm;
    double floor_per_nonce;
};

const PathInfo AVX2{"avx2", 4, has_avx2, mine256::permute_avx2, mine256::mine_batch_avx2, 2341, 4683};
const PathInfo AVX512{"avx512", 8, has_avx512, mine512::permute_avx512, mine512::mine_batch_avx512, 1400, 2811};

void report_cycles(benchmark::State& state, double ns_total, double units, const char* name, double floor) {
    const double cycles = ns_total * ghz() / units;
    state.counters[name] = cycles;
    if (floor > 0) state.counters["x_floor"] = cycles / floor;
    state.counters["GHz"] = ghz();
}

void BM_PackedPermute(benchmark::State& state, const PathInfo& p) {
    if (!p.supported()) {
        state.SkipWithError("CPU lacks this path");
        return;
    }
    alignas(64) std::uint64_t s[96] = {};
    for (int i = 0; i < 12 * p.lanes; ++i) s[i] = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(i + 1);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        p.permute(s);
        benchmark::DoNotOptimize(s);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    const double lane_perms = static_cast<double>(state.iterations()) * p.lanes;
    state.SetItemsProcessed(static_cast<std::int64_t>(lane_perms));
    report_cycles(state, ns, lane_perms, "cyc/lane_perm", p.floor_per_lane_perm);
}

struct Counting {
    std::uint64_t credited = 0;
    std::uint64_t found = 0;
};

void BM_MineBatch(benchmark::State& state, const PathInfo& p) {
    if (!p.supported()) {
        state.SkipWithError("CPU lacks this path");
        return;
    }
    std::array<std::uint8_t, 32> header{}, head{};
    std::array<std::uint8_t, 24> middle{};
    for (int i = 0; i < 32; ++i) {
        header[i] = static_cast<std::uint8_t>(i * 7 + 1);
        head[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    const auto mid = zvv::compute_midstate(header.data(), head.data());
    Counting c;
    const zvv::BatchHooks hooks{
        &c, [](void*) { return false; },
        [](void* ctx, std::uint64_t n) { static_cast<Counting*>(ctx)->credited += n; },
        [](void* ctx, std::uint64_t) { ++static_cast<Counting*>(ctx)->found; }};
    // A realistic share target: about one candidate per 2^32 nonces.
    const std::uint64_t target_hi = 0x00000000FFFFFFFFULL;
    std::uint64_t start = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        p.mine(header.data(), head.data(), middle.data(), mid.data(), start, target_hi, hooks);
        start += 1u << 18;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    const double nonces = static_cast<double>(c.credited);
    state.SetItemsProcessed(static_cast<std::int64_t>(nonces));
    state.counters["MH/s"] = nonces / ns * 1e3;
    report_cycles(state, ns, nonces, "cyc/nonce", p.floor_per_nonce);
}

void BM_ScalarSponge(benchmark::State& state) {
    std::array<std::uint8_t, 96> pre{};
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 96; ++i) pre[i] = static_cast<std::uint8_t>(i);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        zvv::poseidon2_sponge_hash(out.data(), pre.data());
        pre[95] ^= out[0];
        benchmark::DoNotOptimize(out);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    state.SetItemsProcessed(state.iterations());
    report_cycles(state, ns, static_cast<double>(state.iterations()), "cyc/hash", 0);
    // Five permutations per hash.
    state.counters["cyc/perm"] = state.counters["cyc/hash"] / 5;
}

BENCHMARK_CAPTURE(BM_PackedPermute, avx512, AVX512);
BENCHMARK_CAPTURE(BM_PackedPermute, avx2, AVX2);
BENCHMARK_CAPTURE(BM_MineBatch, avx512, AVX512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MineBatch, avx2, AVX2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarSponge);

}  // namespace

BENCHMARK_MAIN();
