#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main/mine.h"
#include "main/vector_path.h"
#include "ui/term.h"
#include "zvv/sponge.h"

namespace vzo {
namespace {

using namespace std::chrono_literals;

// Generous bound: only there to turn a hang into a failure.
constexpr auto HANG_LIMIT = 30s;

class WorkerThread : public testing::Test {
protected:
    void SetUp() override {
        const CpuFeatures& f = cpu_features();
        if (!f.avx2 && !f.avx512_usable()) GTEST_SKIP() << "no vector path on this machine";
        use_avx2_ = !f.avx512_usable();
        force_colors_for_tests(false);
        set_output_capture([this](std::string_view text) {
            std::lock_guard lock(out_mutex_);
            out_ += text;
        });
        ctx_.slot = std::make_shared<JobSlot>();
        ctx_.stats = std::make_shared<MinerStats>();
        ctx_.shutdown = std::make_shared<Shutdown>(false);
        ctx_.counters = std::make_shared<HashCounters>(4);
        ctx_.queue = std::make_shared<ShareQueue>(ctx_.stats, 64);
        ctx_.index = 3;
        ctx_.use_avx2 = use_avx2_;
    }
    void TearDown() override {
        set_output_capture(nullptr);
        force_colors_for_tests(std::nullopt);
    }
    std::string output() {
        std::lock_guard lock(out_mutex_);
        return out_;
    }
    template <class Pred>
    bool wait_until(Pred pred) {
        const auto end = std::chrono::steady_clock::now() + HANG_LIMIT;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Roughly one counter in 1024 passes: a few hundred shares per full batch.
    static JobPtr easy_job(std::string id, std::uint8_t hash_byte) {
        auto job = std::make_shared<Job>();
        job->job_id = std::move(id);
        job->mining_hash.fill(hash_byte);
        job->nonce_prefix = {0xca, 0xfe, 0xba, 0xbe};
        job->share_target.fill(0);
        job->share_target[1] = 0x40;
        job->block_target.fill(0);
        job->share_difficulty = "1024";
        return job;
    }

    WorkerContext ctx_;
    bool use_avx2_ = false;
    std::mutex out_mutex_;
    std::string out_;
};

TEST_F(WorkerThread, ShutdownAlreadySetLeavesAtOnceWithoutOutput) {
    ctx_.slot->publish(easy_job("J", 1));
    ctx_.shutdown->store(true);
    std::thread t(mining_worker_main, ctx_);
    t.join();
    EXPECT_EQ(output(), "");
    EXPECT_EQ((*ctx_.counters)[3].load(), 0u);
}

TEST_F(WorkerThread, NoJobPrintsOneWaitingLineAndDoesNotHash) {
    std::thread t(mining_worker_main, ctx_);
    ASSERT_TRUE(wait_until([&] { return !output().empty(); }));
    std::this_thread::sleep_for(200ms);  // several idle looks
    ctx_.shutdown->store(true);
    t.join();
    EXPECT_EQ(output(), "[T03] waiting for a job\n");
    EXPECT_EQ((*ctx_.counters)[3].load(), 0u);
}

TEST_F(WorkerThread, MinesConfirmedSharesAndResumesOnTheSameTemplate) {
    const JobPtr job = easy_job("J#1", 7);
    ctx_.slot->publish(job);
    std::thread t(mining_worker_main, ctx_);
    ASSERT_TRUE(wait_until([&] { return ctx_.queue->len() > 0 && (*ctx_.counters)[3].load() >= MINE_BATCH_COUNTERS; }));

    // Same template under another suffix: the worker keeps its counter.
    ctx_.slot->publish(easy_job("J#2", 7));
    ASSERT_TRUE(wait_until([&] { return output().find("job J#2 : same template") != std::string::npos; }));
    ctx_.shutdown->store(true);
    t.join();

    EXPECT_EQ(output().find("waiting"), std::string::npos);
    EXPECT_NE(output().find("[T03] job J#2 : same template, target updated — nonce counter kept (0x"),
              std::string::npos);
    EXPECT_EQ(ctx_.stats->host_vec_mismatch.load(), 0u);

    int checked = 0;
    while (auto c = ctx_.queue->take(std::string("J#2"))) {
        EXPECT_EQ(c->worker, 3u);
        EXPECT_FALSE(c->is_block);
        EXPECT_EQ(std::memcmp(c->nonce.data(), job->nonce_prefix.data(), 4), 0);
        std::array<std::uint8_t, 96> preimage{};
        std::memcpy(preimage.data(), c->job->mining_hash.data(), 32);
        std::memcpy(preimage.data() + 32, c->nonce.data(), 64);
        std::array<std::uint8_t, 64> hash{};
        zvv::poseidon2_sponge_hash(hash.data(), preimage.data());
        EXPECT_EQ(hash, c->hash);
        EXPECT_TRUE(zvv::meets_target(hash.data(), c->job->share_target.data()));
        ++checked;
        if (checked >= 64) break;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(WorkerThread, SignalFlagEndsTheWorkerAndSetsShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SIGNAL_SHUTDOWN is process-wide and never cleared, so this runs in a child process.
    EXPECT_EXIT(
        {
            set_output_capture([](std::string_view) {});
            ctx_.slot->publish(easy_job("J", 9));
            std::thread t(mining_worker_main, ctx_);
            wait_until([&] { return (*ctx_.counters)[3].load() > 0; });
            SIGNAL_SHUTDOWN.store(true);
            t.join();
            std::exit(ctx_.shutdown->load() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vzo
