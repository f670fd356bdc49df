// The `mine` command: options, runner, mining worker, statistics and shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pool/job_slot.h"
#include "pool/share_queue.h"
#include "runstate/run_state.h"

namespace vzo {

inline constexpr const char* DEFAULT_POOL_URL = "http://127.0.0.1:9412";

struct MineOptions {
    std::string pool = DEFAULT_POOL_URL;
    std::optional<std::string> address;
    std::optional<std::string> worker;
    std::optional<std::string> dev_address;
    std::uint64_t threads = 1;
    std::uint64_t wait_ms = 20000;
    std::uint64_t stats_every = 10;
    std::uint64_t submit_threads = 4;
    std::uint64_t submit_queue = 64;
    double hashrate_hint = 0.0;
    std::uint64_t dev_fee_period_s = 1000;
    bool no_dev_fee = false;
};

// An error with its chain of causes, shown joined by ": ".
struct RunError {
    std::string message;
    std::vector<std::string> causes;
    std::string display() const;
};

// command_args[0] == "mine". A refusal prints its message and the option list and exits with status 2.
MineOptions parse_mine_options(const std::vector<std::string>& command_args);
void print_mine_options();

// The scan behind parse_mine_options: the refusal comes back as its message instead of ending
// the process. `processors` is the default of `threads`.
tl::expected<MineOptions, std::string> scan_mine_options(const std::vector<std::string>& command_args,
                                                         std::uint64_t processors);
// The twelve lines that print_mine_options writes.
std::string mine_options_text();
// The f64 syntax of --hashrate-hint; none when the text is not a decimal float, inf or nan.
std::optional<double> parse_f64(std::string_view text);

// Processors usable by this process (affinity mask, cgroup quota); 1 when unknown.
std::uint64_t available_processors();
// CPU limit from the cgroup quota files under `cgroup_root` (normally "/sys/fs/cgroup"), given the
// text of /proc/self/cgroup; the smallest quota of the process's cgroup and its ancestors, rounded
// up; none without a quota.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::string& cgroup_root, std::string_view proc_self_cgroup);

tl::expected<void, RunError> run_mine(bool use_avx2, MineOptions options);

struct WorkerContext {
    std::shared_ptr<JobSlot> slot;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<HashCounters> counters;
    std::shared_ptr<ShareQueue> queue;
    std::uint64_t index = 0;
    bool use_avx2 = false;
};

void mining_worker_main(WorkerContext ctx);
void fill_random_region(std::uint8_t* buf, std::size_t n);

}  // namespace vzo
