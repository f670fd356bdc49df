// Run counters and stop flags shared by every thread of a `mine` run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vzo {

// Outcomes of submitted candidates of one session.
struct SessionCounters {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> stale{0};
    std::atomic<std::uint64_t> duplicates{0};
};

// Counters only grow; readers load them one by one, so a printed line is not a snapshot.
struct MinerStats {
    SessionCounters user_counters;
    std::atomic<std::uint64_t> dedup{0};
    std::atomic<std::uint64_t> net_errors{0};
    std::atomic<std::uint64_t> abandoned{0};
    std::atomic<std::uint64_t> queue_full{0};
    std::atomic<std::uint64_t> host_vec_mismatch{0};
};

// One hash counter per mining thread. Each slot sits on its own cache line: the
// owning thread adds to it at every checkpoint while others read it.
class HashCounters {
public:
    explicit HashCounters(std::size_t threads) : slots_(new Slot[threads]), size_(threads) {}

    std::size_t size() const { return size_; }
    std::atomic<std::uint64_t>& operator[](std::size_t i) { return slots_[i].value; }
    const std::atomic<std::uint64_t>& operator[](std::size_t i) const { return slots_[i].value; }

    // Wrapping sum of every slot.
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < size_; ++i) sum += slots_[i].value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> value{0};
    };
    std::unique_ptr<Slot[]> slots_;
    std::size_t size_;
};

// The stop flag of one run, shared by handle.
using Shutdown = std::atomic<bool>;

// Set only by the signal handler; never cleared.
extern std::atomic<bool> SIGNAL_SHUTDOWN;

// SIGINT / SIGTERM handler: one atomic store, nothing else (async-signal-safe).
extern "C" void on_shutdown_signal(int signo);

}  // namespace vzo
