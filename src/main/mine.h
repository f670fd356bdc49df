// The `mine` command: options, runner, mining worker, statistics and shutdown.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "main/splitmix64.h"
#include "pool/job.h"
#include "pool/job_slot.h"
#include "pool/share_queue.h"
#include "runstate/run_state.h"
#include "zvv/sponge.h"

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

inline constexpr const char* INTERNAL_RIG_ENV = "ZAZEDO_VUZUDUZA";
inline constexpr std::uint64_t DEV_FEE_WINDOW_PER_STEP_S = 3;  // seconds of developer time per 100 s
// Beyond this many mining threads the per-thread counters alone would take more than a GiB.
inline constexpr std::uint64_t MAX_MINING_THREADS = 1ull << 24;

// What run_mine settles from the options and the environment before it builds anything.
struct RunSettings {
    std::string address;
    std::string worker;
    bool fee_on = true;
    std::optional<std::string> dev_address;  // fee on only
    std::uint64_t period_s = 1;
    std::uint64_t window_s = 0;
};

// The checks of run_mine in their order. `rig_env` is the value of ZAZEDO_VUZUDUZA (none when
// unset or not UTF-8); `builtin_dev_address` is DEV_ADDRESS; `hostname_path` is "/etc/hostname".
tl::expected<RunSettings, RunError> settle_run_settings(const MineOptions& options, std::optional<std::string_view> rig_env,
                                                        std::string_view builtin_dev_address,
                                                        const std::string& hostname_path);
// Trimmed contents of the file when it is readable UTF-8 and not blank, else "cpu".
std::string hostname_worker_name(const std::string& hostname_path = "/etc/hostname");
bool internal_rig_enabled(std::optional<std::string_view> rig_env);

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

inline constexpr std::size_t RANDOM_REGION_A_BYTES = 28;
inline constexpr std::size_t RANDOM_REGION_B_BYTES = 24;
inline constexpr std::size_t RECENT_JOBS_MAX = 4;
inline constexpr std::chrono::milliseconds NO_JOB_SLEEP_MS{50};
inline constexpr std::size_t MISMATCH_HASH_HEX_CHARS = 24;
inline constexpr std::uint64_t FALLBACK_SEED_NO_CLOCK = 0x9e3779b97f4a7c15ull;
inline constexpr std::uint64_t MINE_BATCH_COUNTERS = 1ull << 18;

// fill_random_region with another device (tests): false when the fallback had to fill the buffer.
bool fill_random_region_from(const char* path, std::uint8_t* buf, std::size_t n);
// The fallback generator: byte i is the low byte of SplitMix64 output i + 1 from `seed`.
void splitmix64_fill(std::uint64_t seed, std::uint8_t* buf, std::size_t n);
// Wall-clock ns (FALLBACK_SEED_NO_CLOCK before the epoch) XOR (pid << 32).
std::uint64_t fallback_seed();

// A template the worker mined recently: (header, nonce prefix) is the key.
struct RecentJob {
    std::array<std::uint8_t, 32> header{};
    std::uint32_t nonce_prefix = 0;
    std::uint64_t counter = 0;
};

// One found counter hashed again on the host.
struct HostCheck {
    std::array<std::uint8_t, 64> nonce{};
    std::array<std::uint8_t, 64> hash{};
    bool share = false;  // hash below the share target
    bool block = false;  // hash below the block target as well
};
HostCheck host_recheck(const Job& job, const std::uint8_t* nonce_head32, const std::uint8_t* region_b24,
                       std::uint64_t counter);

std::string worker_tag(std::uint64_t index);  // "[T03]"
std::string waiting_line(std::uint64_t index);
std::string resume_line(std::uint64_t index, std::string_view job_id, std::uint64_t counter);
std::string mismatch_line(std::uint64_t index, std::uint64_t counter, const std::array<std::uint8_t, 64>& hash);

// Everything a mining thread keeps between turns, without the thread: job adoption, the recent
// templates and the nonce counter.
class WorkerState {
public:
    WorkerState(std::uint64_t index, const std::array<std::uint8_t, RANDOM_REGION_A_BYTES>& region_a,
                const std::array<std::uint8_t, RANDOM_REGION_B_BYTES>& region_b);

    // One look at the slot. Returns the line to print (painted, with its line feed), if any;
    // afterwards job() is the job to mine, or null when the worker has to wait.
    std::optional<std::string> observe(std::uint64_t generation, JobPtr slot_job);
    // Moves the counter on by the counters a batch hashed (wrapping).
    void advance(std::uint64_t hashed) { counter_ += hashed; }

    const JobPtr& job() const { return job_; }
    std::uint64_t counter() const { return counter_; }
    const std::vector<RecentJob>& recent() const { return recent_; }
    const std::array<std::uint8_t, 32>& nonce_head() const { return nonce_head_; }
    const std::array<std::uint8_t, RANDOM_REGION_B_BYTES>& region_b() const { return region_b_; }
    const zvv::Midstate& midstate() const { return midstate_; }
    std::uint64_t target_hi() const { return target_hi_; }
    std::uint64_t index() const { return index_; }
    void release() {
        job_.reset();
        recent_.clear();
    }

private:
    std::optional<std::string> adopt(std::uint64_t generation, JobPtr job);

    std::uint64_t index_;
    std::array<std::uint8_t, RANDOM_REGION_A_BYTES> region_a_;
    std::array<std::uint8_t, RANDOM_REGION_B_BYTES> region_b_;
    std::uint64_t counter_ = 0;
    JobPtr job_;
    std::uint64_t last_generation_ = 0;
    bool waiting_announced_ = false;
    std::array<std::uint8_t, 32> nonce_head_{};
    zvv::Midstate midstate_{};
    std::uint64_t target_hi_ = 0;
    std::vector<RecentJob> recent_;
};

}  // namespace vzo
