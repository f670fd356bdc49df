// The duplicate memory recognises (base, nonce) exactly and costs the same whatever the length
// of the job ids a pool sends.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pool/sha256.h"
#include "pool/share_queue.h"
#include "text/text.h"
#include "queue_support.h"
#include "support/peak_memory.h"

namespace vzo {
namespace {

using test::make_candidate;
using test::make_job;

constexpr std::size_t LONG_ID = 100 * 1024;

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // Lengths around the one- and two-block padding boundaries (55, 56, 64) and many blocks.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_encode(sha256(c.input)), c.digest) << "length " << c.input.size();
}

TEST(DedupKey, RecognisesBaseAndNonceExactly) {
    const std::string long_base(LONG_ID, 'j');
    std::string last_differs = long_base;
    last_differs.back() = 'k';
    const auto n1 = test::nonce_of(1);
    auto n1_last_bit = n1;
    n1_last_bit[0] ^= 0x80;
    struct Case {
        const char* name;
        std::string base_a, base_b;
        std::array<std::uint8_t, 64> nonce_b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same short base and nonce", "J", "J", n1, true},
        {"same long base and nonce", long_base, long_base, n1, true},
        {"long bases differing in the last byte", long_base, last_differs, n1, false},
        {"long base and its prefix", long_base, long_base.substr(0, LONG_ID - 1), n1, false},
        {"same base, other nonce", long_base, long_base, n1_last_bit, false},
        {"short bases J and K", "J", "K", n1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dedup_key(c.base_a, n1) == dedup_key(c.base_b, c.nonce_b), c.equal) << c.name;
    }
}

// Through the queue: blocks skip the currency test, so shares of any job can be offered.
TEST(DedupKey, QueueTellsLongIdsApartByTheirBaseOnly) {
    auto stats = std::make_shared<MinerStats>();
    ShareQueue q(stats, 64);
    JobSlot slot;
    const std::string stem(LONG_ID, 'j');
    struct Offer {
        std::string job_id;
        bool repeat;
    };
    const std::vector<Offer> offers = {
        {stem + "a", false},  {stem + "b", false},  // differs only in the last byte of a 100 KB base
        {stem + "a#2", true},                       // same base as the first
        {stem + "b#7", true},                       // same base as the second
        {stem + "#a", false},                       // the base is the stem alone
        {stem + "#b", true},
    };
    std::uint64_t dedup = 0;
    for (const auto& o : offers) {
        enqueue_candidate(q, slot, make_candidate(make_job(o.job_id), 42, 1, true));
        if (o.repeat) ++dedup;
        EXPECT_EQ(stats->dedup.load(), dedup) << o.job_id.substr(LONG_ID - 2);
    }
    EXPECT_EQ(q.len(), 3u);
}

// A pool that changes templates on every request, each with a 100 KB job id, while every nonce
// is a share: twice the key memory's worth of shares, each of its own job, as the getwork loop
// (publish, prune) and a worker (enqueue) would handle them.
TEST(DedupKey, LongJobIdsKeepTheQueueWithinABudget) {
#ifdef VZO_RSS_MEANINGLESS
    GTEST_SKIP() << "resident memory means nothing under a sanitizer";
#else
    constexpr long BUDGET_KIB = 32 * 1024;
    const auto measured = test::measure_in_child([] {
        auto stats = std::make_shared<MinerStats>();
        ShareQueue q(stats, 64);
        JobSlot slot;
        const std::string stem(LONG_ID, 'j');
        for (std::uint64_t i = 0; i < 2 * DEDUP_MEMORY_MAX; ++i) {
            auto job = make_job(stem + std::to_string(i) + "#1");
            slot.publish(job);
            q.prune(job->job_id);
            enqueue_candidate(q, slot, make_candidate(job, i, i % 97));
        }
        return std::to_string(stats->dedup.load());
    });
    ASSERT_GE(measured.growth_kib, 0) << "the child reported nothing";
    EXPECT_EQ(measured.output, "0") << "a share of a new job was taken for a repeat";
    EXPECT_LT(measured.growth_kib, BUDGET_KIB) << "peak growth in KiB";
#endif
}

}  // namespace
}  // namespace vzo
