#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pool/share_queue.h"
#include "queue_support.h"

namespace vzo {
namespace {

using namespace std::chrono_literals;
using test::id_of;
using test::make_candidate;
using test::make_job;

std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Producers, takers and a publisher hammer one queue; afterwards every offered candidate must be
// accounted for exactly once and none may have been handed out twice.
TEST(ShareQueueStress, EveryCandidateAccountedOnce) {
    constexpr int PRODUCERS = 4;
    constexpr int TAKERS = 3;
    // The queue remembers only the last DEDUP_MEMORY_MAX keys it accepted: with more offers in all, a
    // producer held off long enough could repeat a key already forgotten, and the repeat would then be
    // a new candidate by right. Within the memory every repeat must be caught.
    constexpr std::uint64_t OFFERS_PER_PRODUCER = DEDUP_MEMORY_MAX / PRODUCERS;
    static_assert(PRODUCERS * OFFERS_PER_PRODUCER <= DEDUP_MEMORY_MAX);
    constexpr std::uint64_t CAPACITY = 8;
    constexpr int PUBLICATIONS = 300;

    auto stats = std::make_shared<MinerStats>();
    JobSlot slot;
    ShareQueue queue(stats, CAPACITY);
    const std::vector<JobPtr> jobs = {make_job("A#1"), make_job("A#2"), make_job("B#1"),
                                      make_job("B#7"), make_job("C"),   make_job("D#1")};
    slot.publish(jobs[0]);

    std::atomic<std::uint64_t> offered{0};
    std::atomic<std::uint64_t> blocks_offered{0};
    std::atomic<bool> producing_done{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> bound_broken{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            std::uint64_t rng = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(p + 1);
            struct Offer {
                JobPtr job;
                std::uint64_t id;
            };
            std::vector<Offer> recent;
            for (std::uint64_t i = 0; i < OFFERS_PER_PRODUCER; ++i) {
                const std::uint64_t r = next_random(rng);
                JobPtr job;
                std::uint64_t id;
                if (r % 10 == 0 && !recent.empty()) {
                    // A repeat of a recent offer: same template, same nonce.
                    const Offer& again = recent[r / 10 % recent.size()];
                    job = again.job;
                    id = again.id;
                } else {
                    job = slot.snapshot().second;
                    if (!job || r % 7 == 0) job = jobs[r / 7 % jobs.size()];  // sometimes a superseded one
                    id = static_cast<std::uint64_t>(p) << 32 | i;
                    recent.push_back({job, id});
                    if (recent.size() > 4) recent.erase(recent.begin());
                }
                const bool block = r % 53 == 0;
                if (block) blocks_offered.fetch_add(1);
                offered.fetch_add(1);
                enqueue_candidate(queue, slot, make_candidate(job, id, next_random(rng), block, p));
            }
        });
    }

    std::thread publisher([&] {
        for (int i = 0; i < PUBLICATIONS && !producing_done.load(); ++i) {
            if (i % 25 == 24) {
                slot.clear();
                queue.prune(std::nullopt);
            } else {
                const JobPtr& job = jobs[static_cast<std::size_t>(i) % jobs.size()];
                slot.publish(job);
                queue.prune(job->job_id);
            }
            std::this_thread::sleep_for(100us);
        }
    });

    std::thread monitor([&] {
        while (!producing_done.load()) {
            const std::uint64_t len = queue.len();
            if (len > CAPACITY + blocks_offered.load()) bound_broken = true;
            std::this_thread::yield();
        }
    });

    std::mutex taken_mutex;
    std::vector<std::uint64_t> taken;
    std::vector<std::thread> takers;
    for (int t = 0; t < TAKERS; ++t) {
        takers.emplace_back([&] {
            std::vector<std::uint64_t> mine;
            for (;;) {
                const bool was_closed = closed.load();
                auto c = queue.take(slot.current_job_id());
                if (c) {
                    mine.push_back(id_of(c->nonce));
                } else if (was_closed) {
                    break;
                }
            }
            std::lock_guard lock(taken_mutex);
            taken.insert(taken.end(), mine.begin(), mine.end());
        });
    }

    for (auto& p : producers) p.join();
    producing_done = true;
    publisher.join();
    monitor.join();
    queue.close();
    closed = true;
    for (auto& t : takers) t.join();

    EXPECT_FALSE(bound_broken.load());
    EXPECT_EQ(queue.len(), 0u);
    EXPECT_EQ(offered.load(), PRODUCERS * OFFERS_PER_PRODUCER);

    const std::set<std::uint64_t> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size()) << "a candidate was handed out twice";

    const std::uint64_t abandoned = stats->abandoned.load();
    const std::uint64_t dedup = stats->dedup.load();
    EXPECT_EQ(taken.size() + abandoned + dedup, offered.load());
    EXPECT_LE(stats->queue_full.load(), abandoned);
    // The run must have exercised every path, or the sums above prove little.
    EXPECT_GT(taken.size(), 0u);
    EXPECT_GT(dedup, 0u);
    EXPECT_GT(stats->queue_full.load(), 0u);
    EXPECT_GT(abandoned, stats->queue_full.load());
}

}  // namespace
}  // namespace vzo
