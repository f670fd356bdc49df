// The records a submission loop works with, and running loops over them until a sign shows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loop_support.h"
#include "pool/rpc.h"
#include "pool/share_queue.h"
#include "pool/submit_loop.h"

namespace vzo::testing {

struct SubmitHarness {
    explicit SubmitHarness(const std::string& url, bool with_dev = true) {
        clients->user = std::make_shared<PoolClient>(url, "user-addr", "rig1", 5000ms, false);
        if (with_dev) clients->dev = std::make_shared<PoolClient>(url, "dev-addr", "dev", 5000ms, true);
    }

    FakeClock clock;
    std::shared_ptr<SessionClients> clients = std::make_shared<SessionClients>();
    std::shared_ptr<JobSlot> slot = std::make_shared<JobSlot>();
    std::shared_ptr<MinerStats> stats = std::make_shared<MinerStats>();
    std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>(false);
    std::shared_ptr<ShareQueue> queue = std::make_shared<ShareQueue>(stats, 64);

    // Publishes `job` and queues one share of it, found now by worker 3 (difficulty 2).
    void offer(const JobPtr& job) {
        slot->publish(job);
        Candidate c;
        c.found_at = clock.at();
        c.job = job;
        c.hash[0] = 0x80;
        c.worker = 3;
        enqueue_candidate(*queue, *slot, c);
    }

    // Runs `threads` submission loops until `done` holds, then stops them.
    void run(const std::function<bool()>& done, int threads = 1) {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([this] { submit_loop(clients, slot, stats, queue, shutdown, clock); });
        }
        EXPECT_TRUE(eventually(done)) << "submission never finished";
        // As the runner does: stop first, then close so that idle takes return at once.
        shutdown->store(true);
        queue->close();
        for (auto& t : pool) t.join();
    }
};

}  // namespace vzo::testing
