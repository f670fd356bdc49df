#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Times a thread gave up the processor of its own accord: an idle worker's only blocking call is
// its sleep between two looks at the slot, so this counts its idle turns.
std::uint64_t voluntary_switches(pid_t tid) {
    std::ifstream status(fmt::format("/proc/self/task/{}/status", tid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

TEST_F(WorkerThread, NoJobPrintsOneWaitingLineAndDoesNotHash) {
    std::atomic<pid_t> tid{0};
    std::thread t([&, ctx = ctx_] {
        tid.store(gettid());
        mining_worker_main(ctx);
    });
    ASSERT_TRUE(wait_until([&] { return !output().empty(); }));
    const std::uint64_t announced = voluntary_switches(tid.load());
    ASSERT_TRUE(wait_until([&] { return voluntary_switches(tid.load()) >= announced + 4; }))
        << "the worker stopped looking at the slot";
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

// The vector filter keeps a counter when its first 8 hash bytes are not above target_hi; the host
// wants the whole hash strictly below the share target. A target made of one hash's first 8 bytes
// followed by zeros puts that hash through the filter and fails it on the host.
class HostRecheck : public WorkerThread, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        WorkerThread::SetUp();
        if (IsSkipped()) return;
        const CpuFeatures& f = cpu_features();
        if (GetParam() && !f.avx2) GTEST_SKIP() << "no AVX2 on this machine";
        if (!GetParam() && !f.avx512_usable()) GTEST_SKIP() << "no AVX-512 on this machine";
        ctx_.use_avx2 = GetParam();
    }

    struct Hashed {
        std::uint64_t counter;
        std::array<std::uint8_t, 64> hash;
    };
    // Hashes of the worker's own nonces for counters [from, to), on the path under test (the scalar
    // sponge is too slow for a whole batch); the counter it settles on is hashed on the host again.
    std::vector<Hashed> hash_counters(const Job& job, const std::array<std::uint8_t, 64>& worker_nonce,
                                      std::uint64_t from, std::uint64_t to) const {
        std::array<std::uint8_t, 32> head{};
        std::memcpy(head.data(), job.nonce_prefix.data(), 4);
        std::memcpy(head.data() + 4, worker_nonce.data() + 4, 28);
        std::array<std::uint8_t, 32> tail{};
        std::memcpy(tail.data(), worker_nonce.data() + 32, 24);
        const std::vector<zvv::Midstate> midstates(to - from,
                                                   zvv::compute_midstate(job.mining_hash.data(), head.data()));
        std::vector<zvv::TailBlock> tails;
        for (std::uint64_t c = from; c < to; ++c) {
            for (int i = 0; i < 8; ++i) tail[24 + i] = static_cast<std::uint8_t>(c >> (56 - 8 * i));
            tails.push_back(zvv::tail_block(tail.data()));
        }
        std::vector<std::array<std::uint8_t, 64>> out(to - from);
        hash_batch(GetParam() ? VectorPath::Avx2 : VectorPath::Avx512, midstates, tails, out);
        std::vector<Hashed> hashed;
        for (std::uint64_t c = from; c < to; ++c) hashed.push_back({c, out[c - from]});
        return hashed;
    }
    static std::array<std::uint8_t, 64> host_hash(const Job& job, const std::array<std::uint8_t, 64>& worker_nonce,
                                                  std::uint64_t c) {
        std::array<std::uint8_t, 96> preimage{};
        std::memcpy(preimage.data(), job.mining_hash.data(), 32);
        std::memcpy(preimage.data() + 32, job.nonce_prefix.data(), 4);
        std::memcpy(preimage.data() + 36, worker_nonce.data() + 4, 52);
        for (int i = 0; i < 8; ++i) preimage[88 + i] = static_cast<std::uint8_t>(c >> (56 - 8 * i));
        std::array<std::uint8_t, 64> hash{};
        zvv::poseidon2_sponge_hash(hash.data(), preimage.data());
        return hash;
    }
    static std::uint64_t first8(const std::array<std::uint8_t, 64>& hash) { return zvv::target_hi(hash.data()); }
};

TEST_P(HostRecheck, CounterKeptByTheFilterAndRejectedByTheHostIsReportedAndNeverQueued) {
    force_colors_for_tests(true);
    // One share of an easy job gives away the worker's random regions (nonce bytes 4-55).
    ctx_.slot->publish(easy_job("X#1", 7));
    std::thread t(mining_worker_main, ctx_);
    ASSERT_TRUE(wait_until([&] { return ctx_.queue->len() > 0; }));
    ctx_.slot->clear();
    // The waiting line comes after the last batch's hand-over: the worker is idle from here on.
    ASSERT_TRUE(wait_until([&] { return output().find("[T03] waiting for a job") != std::string::npos; }));
    const auto share = ctx_.queue->take(std::string("X#1"));
    ASSERT_TRUE(share.has_value());
    ctx_.queue->prune(std::nullopt);
    ASSERT_EQ(ctx_.queue->len(), 0u);
    ASSERT_EQ(ctx_.stats->host_vec_mismatch.load(), 0u);
    const std::uint64_t idle_hashes = (*ctx_.counters)[3].load();

    // A fresh template starts at counter 0: its first batch covers counters [0, 2^18).
    auto trap = std::make_shared<Job>(*easy_job("Y#1", 0x5a));
    trap->nonce_prefix = {0x0b, 0xad, 0xf0, 0x0d};
    Hashed lowest{0, {}};
    lowest.hash.fill(0xff);
    for (const Hashed& h : hash_counters(*trap, share->nonce, 0, MINE_BATCH_COUNTERS)) {
        if (first8(h.hash) < first8(lowest.hash)) lowest = h;
    }
    ASSERT_EQ(host_hash(*trap, share->nonce, lowest.counter), lowest.hash);
    const std::uint64_t trap_hi = first8(lowest.hash);
    trap->share_target.fill(0);
    for (int i = 0; i < 8; ++i) trap->share_target[i] = lowest.hash[i];
    ctx_.slot->publish(trap);

    // Once the worker hashes the trap, the same template follows with a target nothing reaches; the
    // resume line tells how far the worker went on the trap.
    ASSERT_TRUE(wait_until([&] { return (*ctx_.counters)[3].load() > idle_hashes; }));
    auto closed = std::make_shared<Job>(*trap);
    closed->job_id = "Y#2";
    closed->share_target.fill(0);
    ctx_.slot->publish(closed);
    const std::string resume = "[T03] job Y#2 : same template, target updated — nonce counter kept (0x";
    ASSERT_TRUE(wait_until([&] { return output().find(resume) != std::string::npos; })) << output();
    ctx_.shutdown->store(true);
    t.join();
    const std::string out = output();
    const std::uint64_t trap_hashed = std::stoull(out.substr(out.find(resume) + resume.size()), nullptr, 16);
    ASSERT_GE(trap_hashed, MINE_BATCH_COUNTERS);

    // What the worker must have made of every trap counter it hashed; a late look at the slot can
    // add whole batches beyond the first.
    std::vector<Hashed> rejected{lowest};
    std::size_t shares = 0;
    for (const Hashed& h : hash_counters(*trap, share->nonce, MINE_BATCH_COUNTERS, trap_hashed)) {
        if (first8(h.hash) == trap_hi) rejected.push_back(h);
        if (first8(h.hash) < trap_hi) ++shares;
    }

    EXPECT_EQ(ctx_.stats->host_vec_mismatch.load(), rejected.size());
    std::size_t lines = 0;
    for (std::size_t pos = out.find("MISMATCH"); pos != std::string::npos; pos = out.find("MISMATCH", pos + 1)) ++lines;
    EXPECT_EQ(lines, rejected.size()) << out;
    for (const Hashed& r : rejected) {
        std::string hex;
        for (int i = 0; i < 12; ++i) hex += fmt::format("{:02x}", r.hash[i]);
        const std::string line = fmt::format(
            "\x1b[1m\x1b[38;2;214;62;0m[T03] VECTOR/HOST MISMATCH: candidate {:#x} host hash {}… ≥ target — NOT "
            "submitted\x1b[0m\n",
            r.counter, hex);
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(ctx_.queue->len(), shares);
}

INSTANTIATE_TEST_SUITE_P(Paths, HostRecheck, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Avx2" : "Avx512"; });

}  // namespace
}  // namespace vzo
