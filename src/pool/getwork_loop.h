// The getwork thread: long-polls templates, publishes jobs, backs off on failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "devfee/dev_fee.h"
#include "pool/clock.h"
#include "pool/job_slot.h"
#include "pool/rpc.h"
#include "pool/share_queue.h"
#include "runstate/run_state.h"

namespace vzo {

inline constexpr std::uint64_t MIN_WAIT_MS = 50;
inline constexpr std::uint64_t SLEEP_SLICE_MS = 50;
inline constexpr std::int64_t RPC_NO_JOB = -32011;
inline constexpr std::uint64_t NO_JOB_RETRY_DEFAULT_MS = 500;
inline constexpr std::uint64_t GETWORK_BACKOFF_MAX_S = 10;
inline constexpr std::uint64_t GETWORK_ERROR_PRINT_INTERVAL_S = 5;
inline constexpr std::uint64_t UNREACHABLE_DROP_S = 60;
inline constexpr double HASHRATE_SAMPLE_S = 30.0;
inline constexpr double HASHRATE_MIN_ELAPSED_S = 0.5;

class HashrateSampler {
public:
    using time_point = std::chrono::steady_clock::time_point;
    // hint is kept only when at least 1.0 (so never for NaN).
    HashrateSampler(double hint, std::shared_ptr<HashCounters> counters, time_point now);
    std::optional<double> current_rate(time_point now);

private:
    std::optional<double> hint_;
    std::shared_ptr<HashCounters> counters_;
    std::mutex mutex_;
    time_point sample_at_;
    std::uint64_t sample_total_ = 0;
};

// The "[pool] job ..." line; the pool's texts in it are shown with control characters escaped.
std::string job_line(const Job& job, std::string_view kind);

// Kinds of a new template against the current job ("new", "dev fee session", ...); none = identical.
std::optional<std::string_view> classify_job_change(const Job* current, const Job& next);

void getwork_loop(std::shared_ptr<SessionClients> clients, std::shared_ptr<JobSlot> slot,
                  std::shared_ptr<MinerStats> stats, std::shared_ptr<Shutdown> shutdown, std::uint64_t wait_ms,
                  std::shared_ptr<ShareQueue> queue, std::shared_ptr<HashrateSampler> sampler,
                  std::shared_ptr<DevFeeSchedule> schedule, Clock& clock = steady_clock_instance());

}  // namespace vzo
