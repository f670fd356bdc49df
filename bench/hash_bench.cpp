// Throughput of the hash engine in CPU cycles. The VM has no usable hardware
// counters, so the clock is measured in the same run, right next to every
// sample, with a chain of dependent register additions (one cycle each).
//
// The machine is shared: a sample that lost the processor to another job, or
// ran while the clock dipped, only ever looks slower. Each benchmark therefore
// takes many short samples (a few milliseconds, shorter than a scheduler time
// slice) and reports the best one; the mean is reported next to it.
//
// Floors (cycles on one core, counted from the vector µops of the algorithm
// on ports 0 and 5 for 512-bit and 0, 1 and 5 for 256-bit): AVX-512 1,400
// per lane-permutation and 2,811 per nonce, AVX2 2,341 and 4,683.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "mine256/mine256.h"
#include "mine512/mine512.h"
#include "zvv/constants.h"
#include "zvv/poseidon2.h"
#include "add_chain_clock.h"
#include "zvv/sponge.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

using MineFn = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint64_t*,
                        std::uint64_t, std::uint64_t, const zvv::BatchHooks&);

struct PathInfo {
    int lanes;
    bool (*supported)();
    void (*permute)(std::uint64_t*);
    MineFn mine;
    double floor_per_lane_perm;
    double floor_per_nonce;
};

const PathInfo AVX2{4, has_avx2, mine256::permute_avx2, mine256::mine_batch_avx2, 2341, 4683};
const PathInfo AVX512{8, has_avx512, mine512::permute_avx512, mine512::mine_batch_avx512, 1400, 2811};

// Best and mean cycles per unit over the samples of one benchmark run. A
// clock reading can only come out low (the add chain lost the processor), so
// the highest one of the run converts every sample: never fewer cycles than
// were spent.
struct Samples {
    double best_ns = std::numeric_limits<double>::infinity();
    double sum_ns = 0;
    double ghz = 0;
    int n = 0;

    template <typename Work>
    void take(double units, Work&& work) {
        ghz = std::max(ghz, add_chain_ghz(3, 1024));
        const auto t0 = Clock::now();
        work();
        const double ns = elapsed_ns(t0, Clock::now()) / units;
        best_ns = std::min(best_ns, ns);
        sum_ns += ns;
        ++n;
    }

    double best() const { return best_ns * ghz; }

    void report(benchmark::State& state, const char* name, double floor) const {
        if (n == 0) return;
        state.counters[name] = best();
        state.counters[std::string(name) + "_mean"] = sum_ns / n * ghz;
        if (floor > 0) state.counters["x_floor"] = best() / floor;
        state.counters["GHz"] = ghz;
    }
};

void BM_PackedPermute(benchmark::State& state, const PathInfo& p) {
    if (!p.supported()) {
        state.SkipWithError("CPU lacks this path");
        return;
    }
    alignas(64) std::uint64_t s[96] = {};
    for (int i = 0; i < 12 * p.lanes; ++i) s[i] = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(i + 1);
    constexpr int PER_SAMPLE = 256;
    Samples samples;
    for (auto _ : state) {
        samples.take(PER_SAMPLE * p.lanes, [&] {
            for (int i = 0; i < PER_SAMPLE; ++i) p.permute(s);
            benchmark::DoNotOptimize(s);
        });
    }
    state.SetItemsProcessed(state.iterations() * PER_SAMPLE * p.lanes);
    samples.report(state, "cyc/lane_perm", p.floor_per_lane_perm);
}

struct Counting {
    std::uint64_t credited = 0;
    std::uint64_t found = 0;
    std::uint64_t stop_after = 0;  // credits; 0 = run the whole batch
};

// A realistic share target: about one candidate per 2^32 nonces.
constexpr std::uint64_t BENCH_TARGET_HI = 0x00000000FFFFFFFFULL;

struct MineJob {
    std::array<std::uint8_t, 32> header{}, head{};
    std::array<std::uint8_t, 24> middle{};
    zvv::Midstate mid{};

    MineJob() {
        for (int i = 0; i < 32; ++i) {
            header[i] = static_cast<std::uint8_t>(i * 7 + 1);
            head[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        for (int i = 0; i < 24; ++i) middle[i] = static_cast<std::uint8_t>(i * 29 + 17);
        mid = zvv::compute_midstate(header.data(), head.data());
    }
};

// One sample is one mining batch stopped after `checkpoints` checkpoints, so
// that it stays shorter than a time slice; the batch runs the same hot loop
// either way. Every thread has its own nonce range, clock and samples.
void BM_MineBatch(benchmark::State& state, const PathInfo& p) {
    if (!p.supported()) {
        state.SkipWithError("CPU lacks this path");
        return;
    }
    const MineJob job;
    Counting c;
    const zvv::BatchHooks hooks{
        &c, [](void* ctx) {
            const auto* k = static_cast<Counting*>(ctx);
            return k->stop_after != 0 && k->credited >= k->stop_after;
        },
        [](void* ctx, std::uint64_t n) { static_cast<Counting*>(ctx)->credited += n; },
        [](void* ctx, std::uint64_t) { ++static_cast<Counting*>(ctx)->found; }};
    const std::uint64_t checkpoints = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t start = static_cast<std::uint64_t>(state.thread_index()) << 40;
    std::uint64_t total = 0;
    Samples samples;
    for (auto _ : state) {
        c.credited = 0;
        c.stop_after = checkpoints * 256 * static_cast<std::uint64_t>(p.lanes);
        const double nonces = static_cast<double>(c.stop_after);
        samples.take(nonces, [&] {
            p.mine(job.header.data(), job.head.data(), job.middle.data(), job.mid.data(), start, BENCH_TARGET_HI,
                   hooks);
        });
        if (c.credited != c.stop_after) state.SkipWithError("the batch credited an unexpected count");
        start += c.credited;
        total += c.credited;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    if (state.threads() == 1) {
        samples.report(state, "cyc/nonce", p.floor_per_nonce);
    } else {
        // Per-thread figures, averaged over the threads.
        const auto avg = benchmark::Counter::kAvgThreads;
        state.counters["cyc/nonce"] = benchmark::Counter(samples.best(), avg);
        state.counters["x_floor"] = benchmark::Counter(samples.best() / p.floor_per_nonce, avg);
        state.counters["GHz"] = benchmark::Counter(samples.ghz, avg);
    }
}

// The scalar reference, per permutation and per nonce (two permutations from
// a cached midstate, as one vector lane does), for comparison.
void BM_ScalarPermute(benchmark::State& state) {
    std::uint64_t s[12];
    for (int i = 0; i < 12; ++i) s[i] = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(i + 1);
    const auto& k = zvv::poseidon2_constants();
    constexpr int PER_SAMPLE = 64;
    Samples samples;
    for (auto _ : state) {
        samples.take(PER_SAMPLE, [&] {
            for (int i = 0; i < PER_SAMPLE; ++i) zvv::poseidon2_permute(k, s);
            benchmark::DoNotOptimize(s);
        });
    }
    state.SetItemsProcessed(state.iterations() * PER_SAMPLE);
    samples.report(state, "cyc/lane_perm", 0);
    state.counters["cyc/nonce"] = samples.best() * 2;
}

void BM_ScalarSponge(benchmark::State& state) {
    std::array<std::uint8_t, 96> pre{};
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 96; ++i) pre[i] = static_cast<std::uint8_t>(i);
    constexpr int PER_SAMPLE = 16;
    Samples samples;
    for (auto _ : state) {
        samples.take(PER_SAMPLE, [&] {
            for (int i = 0; i < PER_SAMPLE; ++i) {
                zvv::poseidon2_sponge_hash(out.data(), pre.data());
                pre[95] ^= out[0];
            }
            benchmark::DoNotOptimize(out);
        });
    }
    state.SetItemsProcessed(state.iterations() * PER_SAMPLE);
    // Five permutations per full hash.
    samples.report(state, "cyc/hash", 0);
}

BENCHMARK(BM_ScalarPermute)->Iterations(400);
BENCHMARK(BM_ScalarSponge)->Iterations(400);
BENCHMARK_CAPTURE(BM_PackedPermute, avx2, AVX2)->Iterations(300);
BENCHMARK_CAPTURE(BM_PackedPermute, avx512, AVX512)->Iterations(300);
// One checkpoint per sample (1024 nonces on AVX2, 2048 on AVX-512); one
// thread, then every processor busy.
BENCHMARK_CAPTURE(BM_MineBatch, avx2, AVX2)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MineBatch, avx512, AVX512)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MineBatch, avx2, AVX2)
    ->Arg(1)
    ->Iterations(300)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MineBatch, avx512, AVX512)
    ->Arg(1)
    ->Iterations(300)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
