#include "pool/share_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <random>

namespace vzo {

namespace {

std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Job ids come from the pool, so the key set gets a per-process random seed: a pool cannot
// choose ids that all land in one bucket.
std::uint64_t process_hash_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        try {
            std::random_device rd;
            s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        } catch (const std::exception&) {
            // No entropy source: the address of a local and the clock still differ per run.
        }
        int local = 0;
        s ^= reinterpret_cast<std::uintptr_t>(&local);
        s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return mix64(s);
    }();
    return seed;
}

std::uint64_t hash_bytes(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix64(h ^ w);
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return mix64(h ^ w ^ (static_cast<std::uint64_t>(n) << 56));
}

// Candidates without a job cannot be attributed to a template.
std::string_view base_of(const Candidate& c) { return job_id_base(c.job->job_id); }

}  // namespace

bool candidate_before(const Candidate& a, const Candidate& b) {
    if (a.is_block != b.is_block) return a.is_block;
    return a.hash < b.hash;
}

DedupKey dedup_key(std::string_view base, const std::array<std::uint8_t, 64>& nonce) {
    return DedupKey{sha256(base), nonce};
}

// Still seeded: a pool can grind job ids until their digests share a bucket.
std::size_t ShareQueue::KeyHash::operator()(const DedupKey& k) const {
    std::uint64_t h = process_hash_seed();
    h = hash_bytes(h, k.base_id.data(), k.base_id.size());
    h = hash_bytes(h, k.nonce.data(), k.nonce.size());
    return static_cast<std::size_t>(h);
}

ShareQueue::ShareQueue(std::shared_ptr<MinerStats> stats, std::uint64_t submit_queue)
    : stats_(stats ? std::move(stats) : std::make_shared<MinerStats>()),
      capacity_(std::max<std::uint64_t>(submit_queue, 1)) {}

std::uint64_t ShareQueue::prune_locked(const std::optional<std::string>& current_job_id) {
    std::optional<std::string_view> current_base;
    if (current_job_id) current_base = job_id_base(*current_job_id);
    const auto kept_end = std::stable_partition(pending_.begin(), pending_.end(), [&](const Candidate& c) {
        return c.is_block || (current_base && base_of(c) == *current_base);
    });
    const auto removed = static_cast<std::uint64_t>(pending_.end() - kept_end);
    pending_.erase(kept_end, pending_.end());
    if (removed > 0) stats_->abandoned.fetch_add(removed);
    return removed;
}

std::uint64_t ShareQueue::prune(const std::optional<std::string>& current_job_id) {
    std::lock_guard lock(mutex_);
    return prune_locked(current_job_id);
}

std::optional<Candidate> ShareQueue::take(const std::optional<std::string>& current_job_id) {
    return take_impl(current_job_id, nullptr);
}

std::optional<Candidate> ShareQueue::take(const JobSlot& slot) { return take_impl(slot.current_job_id(), &slot); }

std::optional<Candidate> ShareQueue::take_impl(std::optional<std::string> current_job_id, const JobSlot* slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
        prune_locked(current_job_id);
        if (!pending_.empty()) {
            Candidate best = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return best;
        }
        if (closed_) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + TAKE_WAIT_MS;
        ++waiting_;
        const auto woken = wakeup_.wait_until(lock, deadline);
        --waiting_;
        if (woken == std::cv_status::timeout) return std::nullopt;
        if (slot != nullptr) {
            // The wake-up is usually a share of a job published during the wait: pruning against
            // the id this turn began with would drop it. The slot is read without the queue lock.
            lock.unlock();
            current_job_id = slot->current_job_id();
            lock.lock();
        }
    }
}

DedupKey ShareQueue::key_locked(const Candidate& c) {
    if (c.job != digest_job_) {
        digest_ = sha256(base_of(c));
        digest_job_ = c.job;
    }
    return DedupKey{digest_, c.nonce};
}

void ShareQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wakeup_.notify_all();
}

std::uint64_t ShareQueue::len() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::size_t ShareQueue::waiting_takers() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void enqueue_candidate(ShareQueue& queue, const JobSlot& slot, Candidate candidate) {
    MinerStats& stats = *queue.stats_;
    if (!candidate.job) {
        stats.abandoned.fetch_add(1);
        return;
    }
    if (!candidate.is_block) {
        // The current job is compared in place rather than copied: its id may be long, and this
        // runs for every share. The reference is released before the queue is locked.
        JobPtr current = slot.snapshot().second;
        if (!current || (current != candidate.job && job_id_base(current->job_id) != base_of(candidate))) {
            stats.abandoned.fetch_add(1);
            return;
        }
    }

    std::vector<Candidate> evicted;  // released after the unlock
    {
        std::unique_lock lock(queue.mutex_);
        if (queue.closed_) {
            stats.abandoned.fetch_add(1);
            return;
        }
        DedupKey key = queue.key_locked(candidate);
        if (queue.seen_.contains(key)) {
            lock.unlock();
            stats.dedup.fetch_add(1);
            return;
        }

        queue.seen_order_.push_back(key);
        queue.seen_.insert(std::move(key));
        while (queue.seen_order_.size() > queue.seen_capacity_) {
            queue.seen_.erase(queue.seen_order_.front());
            queue.seen_order_.pop_front();
        }

        // lower_bound: every equal candidate stays behind the new one.
        auto& pending = queue.pending_;
        const auto pos = std::lower_bound(pending.begin(), pending.end(), candidate, candidate_before);
        pending.insert(pos, std::move(candidate));

        while (pending.size() > queue.capacity_) {
            const auto last_share =
                std::find_if(pending.rbegin(), pending.rend(), [](const Candidate& c) { return !c.is_block; });
            if (last_share == pending.rend()) break;  // blocks are dropped only below
            evicted.push_back(std::move(*last_share));
            pending.erase(std::next(last_share).base());
        }
        const auto blocks_end =
            std::partition_point(pending.begin(), pending.end(), [](const Candidate& c) { return c.is_block; });
        if (static_cast<std::size_t>(blocks_end - pending.begin()) > PENDING_BLOCKS_MAX) {
            // The weakest block: the last one, since blocks sort first.
            evicted.push_back(std::move(*std::prev(blocks_end)));
            pending.erase(std::prev(blocks_end));
        }
    }
    if (!evicted.empty()) {
        stats.abandoned.fetch_add(evicted.size());
        stats.queue_full.fetch_add(evicted.size());
    }
    queue.wakeup_.notify_one();
}

}  // namespace vzo
