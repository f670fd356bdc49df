// The getwork and submission loops in-process against the real test pool, where the faults take
// minutes of pool time or exceed the time-outs: the getwork loop runs on a fake clock, and the
// HTTP clients get short time-outs.
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "loops/loop_support.h"
#include "pool/getwork_loop.h"
#include "pool/submit_loop.h"

namespace vzo::faults {
namespace {

using vzo::testing::eventually;
using vzo::testing::FakeClock;
using vzo::testing::OutputCapture;

// A share of the job, found on the host: nonce = prefix, zeros, 8-byte big-endian counter.
Candidate mine_share(const JobPtr& job, std::uint64_t& counter) {
    for (;; ++counter) {
        Candidate c;
        c.found_at = std::chrono::steady_clock::now();
        c.job = job;
        std::copy(job->nonce_prefix.begin(), job->nonce_prefix.end(), c.nonce.begin());
        for (int i = 0; i < 8; ++i) c.nonce[56 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
        std::array<std::uint8_t, 96> pre{};
        std::copy(job->mining_hash.begin(), job->mining_hash.end(), pre.begin());
        std::copy(c.nonce.begin(), c.nonce.end(), pre.begin() + 32);
        zvv::poseidon2_sponge_hash(c.hash.data(), pre.data());
        if (zvv::meets_target(c.hash.data(), job->share_target.data())) {
            c.is_block = zvv::meets_target(c.hash.data(), job->block_target.data());
            ++counter;
            return c;
        }
    }
}

// Until every submission thread waits in the queue at once: none is then between reading the
// current job and locking the queue, where the id it read may predate the last publication.
bool settled(const ShareQueue& queue, std::size_t submit_threads) {
    return eventually([&] { return queue.waiting_takers() == submit_threads; });
}

testpool::Options cheap_pool(int port = 0) {
    auto o = easy_pool(port);
    o.share_difficulty = 256;
    return o;
}

// The "retry in {} s" values of the getwork failure lines, in order.
std::vector<int> backoffs(const std::string& out) {
    std::vector<int> v;
    for (const auto& line : lines_with(out, "[pool] getBlockTemplate: ")) {
        const auto at = line.rfind(" — retry in ");
        if (at != std::string::npos) v.push_back(std::atoi(line.c_str() + at + std::strlen(" — retry in ")));
    }
    return v;
}

// Everything a run of the loops shares.
struct Loops {
    std::shared_ptr<JobSlot> slot = std::make_shared<JobSlot>();
    std::shared_ptr<MinerStats> stats = std::make_shared<MinerStats>();
    std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>(false);
    std::shared_ptr<ShareQueue> queue = std::make_shared<ShareQueue>(stats, 64);
    std::shared_ptr<HashCounters> counters = std::make_shared<HashCounters>(1);
    FakeClock getwork_clock;  // back-off and outages pass at once
    FakeClock submit_clock;   // its own, so that retries do not move the getwork timeline
    std::vector<std::thread> threads;
    // While closed, the getwork thread stands still once its clock passes `hold_after`.
    std::atomic<bool> gate{true};
    std::chrono::seconds hold_after{0};

    Loops() {
        getwork_clock.set_observer([this](FakeClock::time_point t) {
            if (hold_after.count() > 0 && t - FakeClock::START > hold_after) {
                while (!gate.load()) std::this_thread::sleep_for(1ms);
            }
        });
    }

    void start_getwork(const std::string& url, std::chrono::milliseconds timeout, std::uint64_t wait_ms) {
        auto clients = std::make_shared<SessionClients>();
        clients->user = std::make_shared<PoolClient>(url, ADDRESS, WORKER, timeout, false);
        auto schedule = std::make_shared<DevFeeSchedule>(std::nullopt, 1s, 0s, getwork_clock.now());
        auto sampler = std::make_shared<HashrateSampler>(0.0, counters, getwork_clock.now());
        threads.emplace_back([=, this] {
            getwork_loop(clients, slot, stats, shutdown, wait_ms, queue, sampler, schedule, getwork_clock);
        });
    }
    void start_submit(const std::string& url, std::chrono::milliseconds timeout, int n, Clock& clock) {
        auto clients = std::make_shared<SessionClients>();
        clients->user = std::make_shared<PoolClient>(url, ADDRESS, WORKER, timeout, false);
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([=, this, &clock] { submit_loop(clients, slot, stats, queue, shutdown, clock); });
        }
    }
    JobPtr job() const { return slot->snapshot().second; }
    bool holds(const std::string& job_id) const {
        const JobPtr j = job();
        return j && j->job_id == job_id;
    }
    void stop() {
        gate = true;
        shutdown->store(true);
        queue->close();
        for (auto& t : threads) t.join();
        threads.clear();
    }
    ~Loops() {
        if (!threads.empty()) stop();
    }
};

// The pool disappears for more than a minute of loop time and comes back as a new pool on the
// same port: back-off 1, 2, 4, 8, 10 s, one drop of the job, recovery and a fresh back-off.
TEST(LoopFaults, UnreachablePoolBacksOffDropsTheJobOnceAndRecovers) {
    OutputCapture capture(false);
    auto first = std::make_unique<testpool::TestPool>(cheap_pool());
    const int port = first->start();
    const std::string url = first->url();
    const std::string first_job = first->current_job_id().value();

    Loops loops;
    loops.hold_after = 30s;
    loops.gate = false;
    loops.start_getwork(url, 2000ms, 200);
    loops.start_submit(url, 2000ms, 2, loops.submit_clock);
    ASSERT_TRUE(eventually([&] { return loops.holds(first_job); }));
    ASSERT_TRUE(settled(*loops.queue, 2));
    std::uint64_t counter = 0;
    enqueue_candidate(*loops.queue, *loops.slot, mine_share(loops.job(), counter));
    ASSERT_TRUE(eventually([&] { return loops.stats->user_counters.accepted.load() == 1; })) << capture.text();

    first->stop();
    // A share found during the outage, while the job is still current (the getwork thread stands
    // still 30 s into the outage): three failed attempts, then lost.
    ASSERT_TRUE(eventually([&] { return backoffs(capture.text()).size() >= 3; }, 30s)) << capture.text();
    ASSERT_TRUE(loops.holds(first_job));
    enqueue_candidate(*loops.queue, *loops.slot, mine_share(loops.job(), counter));
    ASSERT_TRUE(eventually([&] { return loops.stats->user_counters.rejected.load() == 1; }));
    loops.gate = true;
    const std::string dropped = "[pool] unreachable for 60 s: job dropped, workers paused\n";
    ASSERT_TRUE(eventually([&] { return capture.count(dropped) == 1 && backoffs(capture.text()).size() >= 11; }, 30s))
        << capture.text();
    EXPECT_FALSE(loops.job());

    std::unique_ptr<testpool::TestPool> second;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                second = std::make_unique<testpool::TestPool>(cheap_pool(port));
                second->start();
                return true;
            } catch (const std::exception&) {
                second.reset();
                return false;
            }
        },
        30s));
    const std::string second_job = second->current_job_id().value();
    ASSERT_TRUE(eventually([&] { return loops.holds(second_job); }, 30s)) << capture.text();
    ASSERT_TRUE(settled(*loops.queue, 2));
    enqueue_candidate(*loops.queue, *loops.slot, mine_share(loops.job(), counter));
    ASSERT_TRUE(eventually([&] { return loops.stats->user_counters.accepted.load() == 2; }));

    // Down again right after a template: the back-off starts over at one second.
    const std::size_t lines_before = backoffs(capture.text()).size();
    second->stop();
    ASSERT_TRUE(eventually([&] { return backoffs(capture.text()).size() > lines_before; }, 30s));
    loops.stop();

    const std::string out = capture.text();
    const std::vector<int> b = backoffs(out);
    ASSERT_GT(b.size(), std::max<std::size_t>(lines_before, 8)) << out;
    // Printed at most every 5 s of loop time: the failures at 0, 7, 15, 25 ... s of the outage.
    const std::vector<int> outage(b.begin(), b.begin() + 8);
    EXPECT_EQ(outage, (std::vector<int>{1, 8, 10, 10, 10, 10, 10, 10})) << out;
    EXPECT_EQ(b.at(lines_before), 1) << out;
    // One drop for the whole first outage, however many failures followed it.
    const std::size_t recovered_at = out.rfind("[pool] job " + second_job + " [user] (new)");
    ASSERT_NE(recovered_at, std::string::npos);
    EXPECT_EQ(Child::count(out.substr(0, recovered_at), dropped), 1u);
    EXPECT_GE(backoffs(out.substr(0, recovered_at)).size(), 11u);
    // The drop comes with the first failure more than 60 s after the last template.
    const std::size_t drop_at = out.find(dropped);
    EXPECT_EQ(backoffs(out.substr(0, drop_at)).size(), 8u);
    EXPECT_EQ(capture.count(" share LOST (network) job " + first_job + " : "), 1u);
    EXPECT_EQ(loops.stats->user_counters.rejected.load(), 1u);

    std::vector<testpool::SubmitRecord> all = first->submissions();
    const auto later = second->submissions();
    all.insert(all.end(), later.begin(), later.end());
    ASSERT_EQ(all.size(), 2u);
    for (const auto& s : all) EXPECT_EQ(s.outcome, "share") << s.job_id;
}

// A template that arrives after the fetch time-out is a failure like any other, and the next
// turn's template is published.
TEST(LoopFaults, TemplateSlowerThanTheFetchTimeoutIsAFailure) {
    OutputCapture capture(false);
    testpool::TestPool pool(cheap_pool());
    pool.start();
    pool.push_fault(Fault::delayed(GETWORK, 3000ms));

    Loops loops;
    // Long polls of 100 ms stay well inside the 1 s time-out; the delayed reply does not.
    loops.start_getwork(pool.url(), 1000ms, 100);
    const std::string job = pool.current_job_id().value();
    ASSERT_TRUE(eventually([&] { return loops.holds(job); }, 30s)) << capture.text();
    loops.stop();

    EXPECT_EQ(loops.stats->net_errors.load(), 1u);
    EXPECT_EQ(backoffs(capture.text()), (std::vector<int>{1})) << capture.text();
    EXPECT_NE(capture.text().find("[pool] job " + job + " [user] (new)"), std::string::npos);
}

// A submission whose reply comes after the submit time-out is retried; the pool took the first
// attempt, so between the two attempts it accepts the share exactly once and calls the other a
// duplicate. The miner counts one outcome, never two acceptances.
TEST(LoopFaults, SubmissionSlowerThanTheSubmitTimeoutIsRetriedAndCountedOnce) {
    OutputCapture capture(false);
    testpool::TestPool pool(cheap_pool());
    pool.start();

    Loops loops;
    loops.start_getwork(pool.url(), 5000ms, 200);
    const std::string job = pool.current_job_id().value();
    ASSERT_TRUE(eventually([&] { return loops.holds(job); }, 30s));
    pool.push_fault(Fault::delayed(SUBMIT, 2000ms));
    loops.start_submit(pool.url(), 1000ms, 1, steady_clock_instance());
    std::uint64_t counter = 0;
    const Candidate c = mine_share(loops.job(), counter);
    const std::string nonce = hex_encode(c.nonce);
    enqueue_candidate(*loops.queue, *loops.slot, c);

    const auto& u = loops.stats->user_counters;
    ASSERT_TRUE(eventually([&] { return u.accepted.load() + u.duplicates.load() == 1; }, 30s)) << capture.text();
    ASSERT_TRUE(eventually([&] { return pool.submissions().size() == 2; }, 30s));
    loops.stop();

    EXPECT_EQ(loops.stats->net_errors.load(), 1u);
    EXPECT_EQ(u.rejected.load(), 0u);
    EXPECT_EQ(capture.count(" — retry 1/3\n"), 1u) << capture.text();
    std::size_t shares = 0, duplicates = 0;
    for (const auto& s : pool.submissions()) {
        EXPECT_EQ(lower_hex(s.nonce), nonce);
        shares += s.outcome == "share";
        duplicates += s.outcome == "duplicate";
    }
    EXPECT_EQ(shares, 1u);
    EXPECT_EQ(duplicates, 1u);
}

// A submission thread that began waiting before a job was published must not drop that job's
// shares when it is woken for them: they are shares of the current job, and nothing else will
// ever submit them.
TEST(LoopFaults, ShareOfAJobPublishedDuringASubmissionWaitIsSubmitted) {
    OutputCapture capture(false);
    testpool::TestPool pool(cheap_pool());
    pool.start();
    const json tmpl = fetch_template(pool.url());
    auto job = job_from_template(tmpl, false);
    ASSERT_TRUE(job) << job.error();
    const JobPtr current = std::make_shared<const Job>(*job);

    Loops loops;
    loops.start_submit(pool.url(), 5000ms, 1, loops.submit_clock);
    std::uint64_t counter = 0;
    const Candidate c = mine_share(current, counter);
    // The thread is in its wait, with no job current when its turn began.
    ASSERT_TRUE(settled(*loops.queue, 1));
    loops.slot->publish(current);
    enqueue_candidate(*loops.queue, *loops.slot, c);

    EXPECT_TRUE(eventually([&] { return loops.stats->user_counters.accepted.load() == 1; }, 5s)) << capture.text();
    loops.stop();
    EXPECT_EQ(loops.stats->abandoned.load(), 0u);
    EXPECT_EQ(pool.submissions().size(), 1u);
}

}  // namespace
}  // namespace vzo::faults
