// Submission threads: take the best candidate, submit it, count and print the outcome.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pool/clock.h"
#include "pool/job_slot.h"
#include "pool/rpc.h"
#include "pool/share_queue.h"
#include "runstate/run_state.h"

namespace vzo {

inline constexpr int SUBMIT_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds SUBMIT_RETRY_DELAY_MS{300};
inline constexpr std::int64_t RPC_STALE = -32010;
inline constexpr std::int64_t RPC_DUPLICATE = -32012;

// 2^512 / hash in f64, +inf for an all-zero hash.
double share_difficulty_of(const std::array<std::uint8_t, 64>& hash);

void submit_loop(std::shared_ptr<SessionClients> clients, std::shared_ptr<JobSlot> slot,
                 std::shared_ptr<MinerStats> stats, std::shared_ptr<ShareQueue> queue,
                 std::shared_ptr<Shutdown> shutdown, Clock& clock = steady_clock_instance());

}  // namespace vzo
