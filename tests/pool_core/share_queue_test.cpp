/*
 * Tests ShareQueue, a priority queue of found candidates that enqueue_candidate fills and that
 * take and prune read against a current job id. An offer is refused when the queue is closed, when
 * the candidate has no job, when a share's job base differs from the slot's, or when its (base,
 * nonce) key is still remembered. Past the capacity, the weakest share goes. Every refusal and
 * eviction is counted in MinerStats as abandoned, dedup or queue_full, which the fixture reads as
 * one Counts value. drain closes the queue and takes what is left in order.
 */
#include "pool/share_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "queue_support.h"

namespace vzo {
namespace {

using namespace std::chrono_literals;
using test::id_of;
using test::make_candidate;
using test::make_job;

// Generous bound: only there to turn a hang into a failure.
constexpr auto HANG_LIMIT = 10s;

// One reading of the three stats counters, comparable with == and printable, so a failure shows
// all three.
struct Counts {
    std::uint64_t abandoned, dedup, queue_full;
    bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{abandoned " << c.abandoned << ", dedup " << c.dedup << ", queue_full " << c.queue_full << "}";
}

class ShareQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<MinerStats> stats = std::make_shared<MinerStats>();
    JobSlot slot;
    JobPtr job_j = make_job("J");

    // submit_queue is the capacity for shares; blocks may go past it.
    std::unique_ptr<ShareQueue> make_queue(std::uint64_t submit_queue) {
        return std::make_unique<ShareQueue>(stats, submit_queue);
    }
    Counts counts() const { return {stats->abandoned.load(), stats->dedup.load(), stats->queue_full.load()}; }

    // Takes everything queued, best first, and returns the nonce ids.
    std::vector<std::uint64_t> drain(ShareQueue& q, const std::optional<std::string>& current) {
        std::vector<std::uint64_t> ids;
        // Closing first makes take on an empty queue return at once instead of waiting, so the
        // loop ends.
        q.close();
        while (auto c = q.take(current)) ids.push_back(id_of(c->nonce));
        return ids;
    }
};

TEST(CandidateOrder, BlocksFirstThenSmallerBigEndianHash) {
    auto job = make_job("J");
    // Every hash byte is zero except one, so each comparison isolates one byte's weight.
    auto with_hash = [&](std::size_t byte, std::uint8_t value, bool block) {
        Candidate c = make_candidate(job, 0, 0, block);
        c.hash[byte] = value;
        return c;
    };
    // The first byte weighs most: 01 00..00 is larger than 00 .. ff.
    EXPECT_TRUE(candidate_before(with_hash(63, 0xff, false), with_hash(0, 0x01, false)));
    EXPECT_FALSE(candidate_before(with_hash(0, 0x01, false), with_hash(63, 0xff, false)));
    // A block beats any share, whatever the hashes.
    EXPECT_TRUE(candidate_before(with_hash(0, 0xff, true), with_hash(63, 0x01, false)));
    EXPECT_FALSE(candidate_before(with_hash(63, 0x01, false), with_hash(0, 0xff, true)));
    // Equal candidates are not ordered.
    EXPECT_FALSE(candidate_before(with_hash(5, 7, true), with_hash(5, 7, true)));
}

TEST_F(ShareQueueTest, CapacityOneKeepsTheBetterShare) {
    struct Case {
        const char* name;
        std::uint64_t submit_queue;
        std::uint64_t new_hash;
        std::uint64_t kept_id;
    };
    // A submit_queue of 0 keeps one share, as 1 does. The second share replaces the first when
    // better (3 against 5) and is dropped when worse (9). Either way, one offer counts as both
    // abandoned and queue_full.
    const Case cases[] = {
        {"better, option 1", 1, 3, 2}, {"worse, option 1", 1, 9, 1},
        {"better, option 0", 0, 3, 2}, {"worse, option 0", 0, 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stats = std::make_shared<MinerStats>();
        slot.publish(job_j);
        auto q = make_queue(c.submit_queue);
        enqueue_candidate(*q, slot, make_candidate(job_j, 1, 5));
        enqueue_candidate(*q, slot, make_candidate(job_j, 2, c.new_hash));
        EXPECT_EQ(q->len(), 1u);
        EXPECT_EQ(counts(), (Counts{1, 0, 1}));
        EXPECT_EQ(drain(*q, "J"), std::vector<std::uint64_t>{c.kept_id});
    }
}

TEST_F(ShareQueueTest, BlocksAreNeverEvicted) {
    slot.publish(job_j);
    auto q = make_queue(2);
    // Capacity 2 is filled by blocks. The share with the best hash cannot evict a block, so it is
    // the one dropped.
    enqueue_candidate(*q, slot, make_candidate(job_j, 1, 50, true));
    enqueue_candidate(*q, slot, make_candidate(job_j, 2, 60, true));
    enqueue_candidate(*q, slot, make_candidate(job_j, 3, 1));  // best hash, but a share
    EXPECT_EQ(q->len(), 2u);
    EXPECT_EQ(counts(), (Counts{1, 0, 1}));
    // A third block goes in above the capacity with no count.
    enqueue_candidate(*q, slot, make_candidate(job_j, 4, 70, true));
    EXPECT_EQ(q->len(), 3u);
    EXPECT_EQ(counts(), (Counts{1, 0, 1}));
    // Above capacity with blocks only, a new share still goes at once.
    enqueue_candidate(*q, slot, make_candidate(job_j, 5, 2));
    EXPECT_EQ(q->len(), 3u);
    EXPECT_EQ(counts(), (Counts{2, 0, 2}));
    // Blocks come out by ascending hash, 50, 60, 70; shares 3 and 5 were both dropped.
    EXPECT_EQ(drain(*q, "J"), (std::vector<std::uint64_t>{1, 2, 4}));
}

// A pool that calls every share a block must not grow the queue without end: past the bound the
// weakest block goes, counted like an evicted share, whichever order the blocks arrive in.
TEST_F(ShareQueueTest, BlocksBeyondTheirBoundDropTheWeakest) {
    slot.publish(job_j);
    auto q = make_queue(2);
    const std::uint64_t extra = 3;
    // PENDING_BLOCKS_MAX bounds blocks separately from the share capacity of 2.
    const std::uint64_t total = PENDING_BLOCKS_MAX + extra;
    // Hashes interleaved so that the weakest are neither the first nor the last offered.
    for (std::uint64_t i = 0; i < total; ++i) {
        const std::uint64_t hash = (i * 7919) % total;
        // The nonce id equals the hash offset, so the ids left after drain show which hashes
        // survived.
        enqueue_candidate(*q, slot, make_candidate(job_j, hash, 1000 + hash, true));
    }
    EXPECT_EQ(q->len(), PENDING_BLOCKS_MAX);
    // Each dropped block counts once as abandoned and once as queue_full.
    EXPECT_EQ(counts(), (Counts{extra, 0, extra}));
    std::vector<std::uint64_t> best(PENDING_BLOCKS_MAX);
    for (std::uint64_t i = 0; i < PENDING_BLOCKS_MAX; ++i) best[i] = i;
    EXPECT_EQ(drain(*q, "J"), best);
}

TEST_F(ShareQueueTest, EvictsTheWeakestShares) {
    slot.publish(job_j);
    auto q = make_queue(3);
    for (std::uint64_t i = 1; i <= 6; ++i) enqueue_candidate(*q, slot, make_candidate(job_j, i, 10 - i));
    // Hashes 9..4 offered in that order: the three smallest remain.
    EXPECT_EQ(counts(), (Counts{3, 0, 3}));
    // Best first: hash 4 (id 6), then 5 and 6.
    EXPECT_EQ(drain(*q, "J"), (std::vector<std::uint64_t>{6, 5, 4}));
}

TEST_F(ShareQueueTest, OrderIsBlocksThenAscendingHash) {
    slot.publish(job_j);
    auto q = make_queue(64);
    enqueue_candidate(*q, slot, make_candidate(job_j, 5, 5, true));
    enqueue_candidate(*q, slot, make_candidate(job_j, 3, 3, true));
    enqueue_candidate(*q, slot, make_candidate(job_j, 1, 1));
    enqueue_candidate(*q, slot, make_candidate(job_j, 9, 9));
    Candidate big_first_byte = make_candidate(job_j, 7, 0);
    big_first_byte.hash[0] = 1;  // larger than every low hash above
    enqueue_candidate(*q, slot, std::move(big_first_byte));
    // Blocks 3 and 5 lead by hash. Then come shares 1 and 9, and last the share whose first byte
    // is set, which outweighs any value in the low 8 bytes.
    EXPECT_EQ(drain(*q, "J"), (std::vector<std::uint64_t>{3, 5, 1, 9, 7}));
}

TEST_F(ShareQueueTest, NewestOfEqualCandidatesGoesFirst) {
    slot.publish(job_j);
    auto q = make_queue(64);
    enqueue_candidate(*q, slot, make_candidate(job_j, 1, 5));
    enqueue_candidate(*q, slot, make_candidate(job_j, 2, 5));
    enqueue_candidate(*q, slot, make_candidate(job_j, 3, 4));
    enqueue_candidate(*q, slot, make_candidate(job_j, 4, 5));
    enqueue_candidate(*q, slot, make_candidate(job_j, 10, 5, true));
    enqueue_candidate(*q, slot, make_candidate(job_j, 11, 5, true));
    // Among equal candidates the later offer comes first: blocks 11 then 10, then share 3 for its
    // better hash 4, then the hash-5 shares as 4, 2, 1.
    EXPECT_EQ(drain(*q, "J"), (std::vector<std::uint64_t>{11, 10, 3, 4, 2, 1}));
}

TEST_F(ShareQueueTest, RepeatIsRefusedWhateverHappenedToTheFirst) {
    enum class Fate { Queued, Taken, Pruned, Evicted };
    // The key stays remembered whether its first candidate is still queued, taken, pruned with no
    // job current, or evicted at capacity 1 by a better share. Each time the repeat with hash 0
    // counts only as dedup and leaves the length unchanged.
    const std::pair<const char*, Fate> cases[] = {
        {"queued", Fate::Queued}, {"taken", Fate::Taken}, {"pruned", Fate::Pruned}, {"evicted", Fate::Evicted}};
    for (const auto& [name, fate] : cases) {
        SCOPED_TRACE(name);
        stats = std::make_shared<MinerStats>();
        slot.publish(job_j);
        auto q = make_queue(1);
        enqueue_candidate(*q, slot, make_candidate(job_j, 42, 50));
        switch (fate) {
            case Fate::Queued: break;
            case Fate::Taken: ASSERT_TRUE(q->take("J").has_value()); break;
            // prune returns how many candidates it removed.
            case Fate::Pruned: EXPECT_EQ(q->prune(std::nullopt), 1u); break;
            case Fate::Evicted: enqueue_candidate(*q, slot, make_candidate(job_j, 43, 1)); break;
        }
        const auto before = counts();
        const auto len_before = q->len();
        enqueue_candidate(*q, slot, make_candidate(job_j, 42, 0));  // would be the best share
        EXPECT_EQ(counts(), (Counts{before.abandoned, 1, before.queue_full}));
        EXPECT_EQ(q->len(), len_before);
    }
}

TEST_F(ShareQueueTest, KeyMemoryForgetsTheOldestBeyond4096) {
    slot.publish(job_j);
    auto q = make_queue(1);
    // With capacity 1 the queue keeps the hash-1 share while the key memory grows. Each later
    // hash-100 share loses and is dropped, yet its key is still remembered.
    enqueue_candidate(*q, slot, make_candidate(job_j, 0, 1));
    // 4095 other keys: 4096 remembered, the first among them.
    for (std::uint64_t i = 1; i < DEDUP_MEMORY_MAX; ++i) enqueue_candidate(*q, slot, make_candidate(job_j, i, 100));
    enqueue_candidate(*q, slot, make_candidate(job_j, 0, 1));
    EXPECT_EQ(stats->dedup.load(), 1u);
    // The 4097th key forgets the first one.
    enqueue_candidate(*q, slot, make_candidate(job_j, DEDUP_MEMORY_MAX, 100));
    // Key 0 is forgotten, so it is accepted again. Its hash 0 evicts the hash-1 share, which is
    // why it alone is left at drain.
    enqueue_candidate(*q, slot, make_candidate(job_j, 0, 0));
    EXPECT_EQ(stats->dedup.load(), 1u);
    // Re-adding it forgot key 1 in turn; key 2 is still remembered.
    enqueue_candidate(*q, slot, make_candidate(job_j, 2, 0));
    EXPECT_EQ(stats->dedup.load(), 2u);
    EXPECT_EQ(drain(*q, "J"), std::vector<std::uint64_t>{0});
}

TEST_F(ShareQueueTest, KeyIsTheTemplateBaseAndTheNonce) {
    auto q = make_queue(64);
    auto j1 = make_job("J#1");
    auto j2 = make_job("J#2");
    slot.publish(j2);
    // j1 is not the slot's job but shares its base J, so it counts as current and is queued.
    enqueue_candidate(*q, slot, make_candidate(j1, 7, 5));
    enqueue_candidate(*q, slot, make_candidate(j2, 7, 5));  // same base J, same nonce
    EXPECT_EQ(stats->dedup.load(), 1u);
    EXPECT_EQ(q->len(), 1u);

    auto k = make_job("K");
    slot.publish(k);
    enqueue_candidate(*q, slot, make_candidate(k, 7, 5));  // other base: a new key
    enqueue_candidate(*q, slot, make_candidate(k, 8, 5));  // other nonce: a new key
    EXPECT_EQ(stats->dedup.load(), 1u);
    EXPECT_EQ(q->len(), 3u);
}

TEST_F(ShareQueueTest, CurrencyOfTheSlotDecidesForShares) {
    struct Case {
        const char* name;
        const char* slot_job;  // nullptr: empty slot
        const char* candidate_job;
        bool is_block;
        bool queued;
    };
    // Currency compares bases: J#1 is current under J#2, but J is not current under JX, K or an
    // empty slot. Blocks skip the check.
    const Case cases[] = {
        {"share of J#1, slot J#2", "J#2", "J#1", false, true},
        {"share of J, slot J", "J", "J", false, true},
        {"share of J, slot K", "K", "J", false, false},
        {"share of J, slot empty", nullptr, "J", false, false},
        {"share of J, slot JX", "JX", "J", false, false},
        {"block of K, slot J", "J", "K", true, true},
        {"block of K, slot empty", nullptr, "K", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stats = std::make_shared<MinerStats>();
        JobSlot s;
        if (c.slot_job) s.publish(make_job(c.slot_job));
        auto q = make_queue(64);
        auto job = make_job(c.candidate_job);
        enqueue_candidate(*q, s, make_candidate(job, 1, 5, c.is_block));
        EXPECT_EQ(q->len(), c.queued ? 1u : 0u);
        // A share refused as not current counts only as abandoned.
        EXPECT_EQ(counts(), (Counts{c.queued ? 0u : 1u, 0, 0}));
        if (!c.queued) {
            // Not remembered: once its template is current the same share is queued.
            s.publish(job);
            enqueue_candidate(*q, s, make_candidate(job, 1, 5, c.is_block));
            EXPECT_EQ(q->len(), 1u);
            EXPECT_EQ(stats->dedup.load(), 0u);
        }
    }
}

TEST_F(ShareQueueTest, ClosedQueueAbandonsWithoutRemembering) {
    slot.publish(job_j);
    auto q = make_queue(64);
    enqueue_candidate(*q, slot, make_candidate(job_j, 1, 5));
    q->close();
    enqueue_candidate(*q, slot, make_candidate(job_j, 2, 5));
    enqueue_candidate(*q, slot, make_candidate(job_j, 2, 5));      // not a repeat: never remembered
    enqueue_candidate(*q, slot, make_candidate(job_j, 3, 5, true));  // blocks too
    // Every offer after the close counts as abandoned.
    EXPECT_EQ(counts(), (Counts{3, 0, 0}));
    EXPECT_EQ(q->len(), 1u);
    // What was queued before the close can still be taken; then none at once.
    auto c = q->take("J");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(id_of(c->nonce), 1u);
    EXPECT_FALSE(q->take("J").has_value());
}

TEST_F(ShareQueueTest, CandidateWithoutJobIsAbandoned) {
    slot.publish(job_j);
    auto q = make_queue(64);
    // Even a block is refused without a job.
    enqueue_candidate(*q, slot, make_candidate(nullptr, 1, 5, true));
    EXPECT_EQ(q->len(), 0u);
    EXPECT_EQ(counts(), (Counts{1, 0, 0}));
}

TEST_F(ShareQueueTest, PruneKeepsBlocksAndSharesOfTheCurrentBase) {
    auto q = make_queue(64);
    auto j1 = make_job("J#1");
    auto k = make_job("K");
    slot.publish(j1);
    enqueue_candidate(*q, slot, make_candidate(j1, 1, 10));
    enqueue_candidate(*q, slot, make_candidate(j1, 2, 20, true));
    slot.publish(k);
    enqueue_candidate(*q, slot, make_candidate(k, 3, 30));
    enqueue_candidate(*q, slot, make_candidate(k, 4, 5));
    enqueue_candidate(*q, slot, make_candidate(k, 5, 40, true));
    ASSERT_EQ(q->len(), 5u);

    EXPECT_EQ(q->prune(std::string("K#9")), 1u);  // the share of J goes
    EXPECT_EQ(stats->abandoned.load(), 1u);
    EXPECT_EQ(q->prune(std::string("K")), 0u);
    EXPECT_EQ(q->prune(std::nullopt), 2u);  // no job: every share goes
    EXPECT_EQ(stats->abandoned.load(), 3u);
    // With no job current, drain keeps only the blocks, 2 and 5 in hash order (20 then 40), and
    // adds nothing to abandoned.
    EXPECT_EQ(drain(*q, std::nullopt), (std::vector<std::uint64_t>{2, 5}));
    EXPECT_EQ(stats->abandoned.load(), 3u);
}

TEST_F(ShareQueueTest, TakePrunesOtherTemplatesButReturnsTheirBlock) {
    slot.publish(job_j);
    auto q = make_queue(64);
    enqueue_candidate(*q, slot, make_candidate(job_j, 1, 1));
    enqueue_candidate(*q, slot, make_candidate(job_j, 2, 2));
    enqueue_candidate(*q, slot, make_candidate(job_j, 3, 900, true));
    // Given id K, take prunes both shares of J as abandoned and still returns the block.
    auto c = q->take(std::string("K"));
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->is_block);
    EXPECT_EQ(id_of(c->nonce), 3u);
    EXPECT_EQ(counts(), (Counts{2, 0, 0}));
    EXPECT_EQ(q->len(), 0u);
}

TEST_F(ShareQueueTest, TakeOnAnEmptyOpenQueueTimesOut) {
    auto q = make_queue(64);
    // On an empty open queue, take waits a bounded time and returns nothing.
    auto result = std::async(std::launch::async, [&] { return q->take(std::string("J")); });
    ASSERT_EQ(result.wait_for(HANG_LIMIT), std::future_status::ready);
    EXPECT_FALSE(result.get().has_value());
}

TEST_F(ShareQueueTest, EnqueueWakesAWaitingTaker) {
    slot.publish(job_j);
    auto q = make_queue(64);
    auto result = std::async(std::launch::async, [&] { return q->take(std::string("J")); });
    // The candidate arrives while the taker waits, not before its turn.
    ASSERT_TRUE(test::takers_wait(*q, 1));
    enqueue_candidate(*q, slot, make_candidate(job_j, 77, 5));
    ASSERT_EQ(result.wait_for(HANG_LIMIT), std::future_status::ready);
    auto c = result.get();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(id_of(c->nonce), 77u);
}

// A taker that began its wait with no job current must not prune the share of a job published
// meanwhile: reading the slot again after the wake-up keeps it.
TEST_F(ShareQueueTest, TakeFromTheSlotKeepsAShareOfAJobPublishedDuringTheWait) {
    auto q = make_queue(64);
    // This take overload reads the slot itself, not a fixed id.
    auto result = std::async(std::launch::async, [&] { return q->take(slot); });
    ASSERT_TRUE(test::takers_wait(*q, 1));
    slot.publish(job_j);
    enqueue_candidate(*q, slot, make_candidate(job_j, 78, 5));
    ASSERT_EQ(result.wait_for(HANG_LIMIT), std::future_status::ready);
    auto c = result.get();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(id_of(c->nonce), 78u);
    // Nothing was abandoned, so the share was not pruned against the empty slot that the wait
    // began with.
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
}

TEST_F(ShareQueueTest, CloseWakesWaitingTakersWithNothing) {
    auto q = make_queue(64);
    std::atomic<bool> closed{false};
    std::vector<std::future<std::optional<Candidate>>> takers;
    for (int i = 0; i < 3; ++i) {
        // Taking again after each empty wait, as a submission thread does, until all three wait at once.
        takers.push_back(std::async(std::launch::async, [&] {
            std::optional<Candidate> got;
            while (!got && !closed) got = q->take(std::nullopt);
            return got;
        }));
    }
    // Closing while all three wait must wake each of them with nothing.
    ASSERT_TRUE(test::takers_wait(*q, 3));
    q->close();
    closed = true;
    for (auto& t : takers) {
        ASSERT_EQ(t.wait_for(HANG_LIMIT), std::future_status::ready);
        EXPECT_FALSE(t.get().has_value());
    }
    // After the close, an empty queue answers at once.
    EXPECT_FALSE(q->take(std::nullopt).has_value());
}

TEST_F(ShareQueueTest, NullStatsHandleDoesNotCrash) {
    // A null stats pointer, while the second offer forces an eviction at capacity 1.
    ShareQueue q(nullptr, 1);
    slot.publish(job_j);
    enqueue_candidate(q, slot, make_candidate(job_j, 1, 5));
    enqueue_candidate(q, slot, make_candidate(job_j, 2, 6));
    EXPECT_EQ(q.len(), 1u);
}

}  // namespace
}  // namespace vzo
