// The main thread's part of a `mine` run: the statistics line, the shutdown and the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/mine.h"
#include "pool/job.h"
#include "pool/job_slot.h"
#include "pool/share_queue.h"
#include "runstate/run_state.h"

namespace vzo {

inline constexpr std::chrono::milliseconds STATS_POLL_MS{100};

// The records and threads of one run, as the main thread holds them.
struct MineRun {
    std::shared_ptr<JobSlot> slot;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<HashCounters> counters;
    std::shared_ptr<ShareQueue> queue;
    std::uint64_t threads = 0;
    bool use_avx2 = false;
    std::uint64_t stats_every = 10;

    std::thread getwork;
    std::vector<std::thread> submitters;  // start order
    std::vector<std::thread> miners;      // start order
    std::chrono::steady_clock::time_point run_start{};
};

struct StatsLineValues {
    double total_rate = 0;    // H/s
    std::uint64_t threads = 0;
    std::string_view path;    // "AVX2" / "AVX-512"
    double slowest_rate = 0;  // H/s
    std::uint64_t accepted = 0, rejected = 0, stale = 0, duplicates = 0;
    std::uint64_t dedup = 0, abandoned = 0, queue_full = 0, queue_len = 0;
    std::uint64_t blocks = 0, late = 0;
    std::string job;  // job_field()
    std::uint64_t host_vec_mismatch = 0, net_errors = 0;
    std::uint64_t elapsed_s = 0;
};

struct SummaryValues {
    std::uint64_t total_hashes = 0;
    double elapsed = 0;  // seconds since the run started
    std::uint64_t accepted = 0, rejected = 0, stale = 0, duplicates = 0;
    std::uint64_t dedup = 0, abandoned = 0, queue_full = 0, blocks = 0, host_vec_mismatch = 0;
};

struct WindowRates {
    double total = 0;
    double slowest = 0;
};

// Per-thread rates over dt seconds; `last` holds each thread's count at the previous window
// and is brought up to date.
WindowRates window_rates(const HashCounters& counters, std::vector<std::uint64_t>& last, double dt);
// "{id} [user|dev] diff {share difficulty}", or "NONE".
std::string job_field(const Job* job);
std::string stats_line(const StatsLineValues& v);  // with its line feed
std::string summary_line(const SummaryValues& v);  // with its line feed
inline constexpr std::string_view SHUTDOWN_LINE = "shutdown requested — finishing current batches…\n";

// Prints a line per window until SIGNAL_SHUTDOWN or SHUTDOWN is seen; sets run.run_start.
void stats_loop(MineRun& run);
// Stops the threads in order and prints the summary.
void shutdown_and_summary(MineRun& run);

}  // namespace vzo
