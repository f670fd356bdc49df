// Ordered, bounded, de-duplicated queue of found shares between workers and submitters.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pool/job.h"
#include "pool/job_slot.h"
#include "pool/sha256.h"
#include "runstate/run_state.h"

namespace vzo {

inline constexpr std::size_t DEDUP_MEMORY_MAX = 4096;
inline constexpr std::chrono::milliseconds TAKE_WAIT_MS{200};
// Blocks are kept beyond the capacity, but not without end: a pool that calls every share a block
// and stalls its replies would otherwise grow the queue until memory runs out. A real block is rare
// enough that this many waiting at once only comes from a broken or hostile pool.
inline constexpr std::size_t PENDING_BLOCKS_MAX = 1024;

struct Candidate {
    std::chrono::steady_clock::time_point found_at;
    JobPtr job;
    std::array<std::uint8_t, 64> nonce{};
    std::array<std::uint8_t, 64> hash{};
    std::uint64_t worker = 0;
    bool is_block = false;
};

// Best first: blocks before shares, then the smaller hash (512-bit big-endian).
bool candidate_before(const Candidate& a, const Candidate& b);

// The base is remembered by its SHA-256, not its text: a pool chooses how long a job id is, and
// 4096 remembered keys must cost the same whatever it chooses.
struct DedupKey {
    Sha256Digest base_id{};
    std::array<std::uint8_t, 64> nonce{};
    bool operator==(const DedupKey&) const = default;
};

DedupKey dedup_key(std::string_view base, const std::array<std::uint8_t, 64>& nonce);

class ShareQueue {
public:
    ShareQueue(std::shared_ptr<MinerStats> stats, std::uint64_t submit_queue);

    // Removes non-blocks of other templates (all non-blocks when current is none).
    std::uint64_t prune(const std::optional<std::string>& current_job_id);
    // Best candidate, or none after TAKE_WAIT_MS on an empty queue (at once when closed).
    std::optional<Candidate> take(const std::optional<std::string>& current_job_id);
    // The same, reading the current job id from the slot at the start and after every wake-up.
    std::optional<Candidate> take(const JobSlot& slot);
    void close();
    std::uint64_t len() const;
    // Takers blocked in their wait at this moment: the sign tests wait for before they act on one.
    std::size_t waiting_takers() const;

private:
    friend void enqueue_candidate(ShareQueue& queue, const JobSlot& slot, Candidate candidate);
    struct KeyHash {
        std::size_t operator()(const DedupKey& k) const;
    };
    // The key of a candidate; the digest of the last job's base is kept, since every worker
    // offers shares of the same job in turn. Called with the mutex held.
    DedupKey key_locked(const Candidate& c);
    std::optional<Candidate> take_impl(std::optional<std::string> current_job_id, const JobSlot* slot);
    std::uint64_t prune_locked(const std::optional<std::string>& current_job_id);

    std::shared_ptr<MinerStats> stats_;
    mutable std::mutex mutex_;
    std::vector<Candidate> pending_;
    std::deque<DedupKey> seen_order_;
    std::unordered_set<DedupKey, KeyHash> seen_;
    bool closed_ = false;
    std::size_t waiting_ = 0;
    std::uint64_t capacity_;
    std::size_t seen_capacity_ = DEDUP_MEMORY_MAX;
    JobPtr digest_job_;  // held, so the pointer cannot be reused by another job
    Sha256Digest digest_{};
    std::condition_variable wakeup_;
};

// Counts every outcome itself; a candidate without a job is abandoned.
void enqueue_candidate(ShareQueue& queue, const JobSlot& slot, Candidate candidate);

}  // namespace vzo
