// The real `ve-zud-odode mine` against a pool that misbehaves: whatever the pool does, the miner
// never crashes, never submits a non-share or the same share twice, counts exactly what the pool
// answered, and stops cleanly on SIGINT.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"
#include "rpc/raw_server.h"

namespace vzo::faults {
namespace {

// The miner's default number of submission threads.
constexpr std::size_t SUBMIT_THREADS = 4;

class PoolFaults : public ::testing::Test {
protected:
    void SetUp() override {
        VZO_SKIP_UNLESS_CPU_CAN_MINE();
        pool = std::make_unique<testpool::TestPool>(easy_pool());
        pool->start();
    }
    void TearDown() override {
        if (pool) pool->stop();
    }

    std::size_t getworks() const { return pool->getwork_requests().size(); }
    std::size_t submissions() const { return pool->submissions().size(); }
    // Every fault queued so far for `method` has been used once a request that began after the
    // faults were queued is served normally. Each client thread may have one request in flight
    // that looked for a fault before they were queued: those are counted past first.
    ::testing::AssertionResult wait_consumed(Child& child, const std::string& method) {
        if (method == GETWORK) {
            const std::size_t n = getworks();
            return wait_for(child, [&] { return getworks() > n + 1; }) << "\ngetwork faults not consumed";
        }
        const std::size_t n = submissions();
        return wait_for(child, [&] { return submissions() > n + SUBMIT_THREADS; }) << "\nsubmit faults not consumed";
    }
    ::testing::AssertionResult wait_running(Child& child) {
        return wait_for(child, [&] { return submissions() >= 2; });
    }
    std::string stop(Child& child) {
        child.signal(SIGINT);
        const int status = child.wait_exit();
        expect_clean_end(child, status);
        return child.out();
    }

    std::unique_ptr<testpool::TestPool> pool;
};

TEST_F(PoolFaults, HttpErrorsWithLargeBodiesAreRetriedAndShownCut) {
    Child child(mine_args(pool->url(), {}), rig_env());
    ASSERT_TRUE(wait_running(child));

    // Beyond the 10 MiB error-body bound the text is empty; below it only 200 characters show.
    pool->push_fault(Fault::http(GETWORK, 500, std::string(11 << 20, 'e')));
    pool->push_fault(Fault::http(GETWORK, 503, std::string(1 << 20, 'f')));
    pool->push_fault(Fault::http(SUBMIT, 503, std::string(1 << 20, 's')));
    pool->push_fault(Fault::http(SUBMIT, 500, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"status\":\"share\"}}"));
    ASSERT_TRUE(wait_consumed(child, GETWORK));
    ASSERT_TRUE(wait_consumed(child, SUBMIT));

    const std::string out = stop(child);
    EXPECT_NE(out.find("[pool] getBlockTemplate: réseau: HTTP 500:  — retry in 1 s\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" soumission: HTTP 503: " + std::string(200, 's') + " — retry 1/3\n"), std::string::npos);
    // A JSON-RPC success behind an error status is still a failure, never an accepted share.
    EXPECT_NE(out.find(" soumission: HTTP 500: {\"jsonrpc\""), std::string::npos);
    const auto summary = parse_summary(out);
    ASSERT_TRUE(summary);
    check_accounting(out, pool->submissions(), {});
    EXPECT_GT(summary->accepted, 0u);
}

// One hostile getBlockTemplate reply at a time: each is a failure with a one-second back-off,
// and a normal template in between resets it.
TEST_F(PoolFaults, HostileTemplateRepliesAreFailuresNotCrashes) {
    // Short long polls, so that each reply is asked for soon.
    Child child(mine_args(pool->url(), {"--wait-ms", "100"}), rig_env());
    ASSERT_TRUE(wait_running(child));

    json odd = fetch_template(pool->url());
    ASSERT_TRUE(odd.is_object());
    // The current template with huge numbers and deep values in members the miner only shows or
    // ignores: identical as far as mining goes, so nothing is published.
    odd["height"] = json::parse("123456789012345678901234567890");
    odd["net_difficulty"] = json::parse("1e308");
    json deep = json::array();
    for (int i = 0; i < 100; ++i) deep = json::array({deep});
    odd["extra"] = deep;
    const std::vector<std::string> bodies = {
        "garbage \x01\x02\xff",
        R"({"jsonrpc":"2.0","id":1,"result":{"job_id":"x","mining_hash":)",
        std::string(100000, '[') + std::string(100000, ']'),
        R"({"jsonrpc":"2.0","id":1,"error":{"code":1e400,"message":"huge"}})",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"job_id\":\"\xff\xfe\xc0\xaf\"}}",
        R"({"jsonrpc":"2.0","id":1,"result":)" + odd.dump() + "}",
    };
    for (const std::string& body : bodies) {
        pool->push_fault(Fault::raw_body(GETWORK, body));
        ASSERT_TRUE(wait_consumed(child, GETWORK));
    }
    const std::string before = pool->current_job_id().value_or("");

    const std::string out = stop(child);
    // The odd-but-valid template changed nothing: the job was announced once.
    EXPECT_EQ(lines_with(out, "[pool] job " + before + " ").size(), 1u) << out;
    EXPECT_NE(out.find("[pool] getBlockTemplate: réseau: JSON illisible: "), std::string::npos) << out;
    check_accounting(out, pool->submissions(), {});
}

TEST_F(PoolFaults, HostileSubmitRepliesAreRetriedOrCountedAsAnswered) {
    Child child(mine_args(pool->url(), {}), rig_env());
    ASSERT_TRUE(wait_running(child));

    const std::string envelope = R"({"jsonrpc":"2.0","id":1,)";
    // Replies that are not one JSON value: network failures, retried.
    for (const std::string& body :
         {std::string("<html>bad gateway</html>"), envelope + R"("result":{"status":"sh)", std::string(200000, '{'),
          envelope + R"("result":{"status":"share","share_difficulty":1e400}})",
          envelope + "\"result\":{\"status\":\"\xc3\x28\"}}", std::string()}) {
        pool->push_fault(Fault::raw_body(SUBMIT, body));
    }
    // Answers the miner must take at their word.
    pool->push_fault(Fault::raw_body(
        SUBMIT, envelope + R"("result":{"status":"share","share_difficulty":123456789012345678901234567890}})"));
    pool->push_fault(Fault::raw_body(SUBMIT, envelope + R"("result":{"status":"été"}})"));
    pool->push_fault(Fault::raw_body(SUBMIT, envelope + R"("result":null})"));
    pool->push_fault(Fault::raw_body(SUBMIT, envelope + R"("error":{"code":-32012.0,"message":"float code"}})"));
    pool->push_fault(
        Fault::raw_body(SUBMIT, envelope + R"("error":{"code":99999999999999999999,"message":"big code"}})"));
    ASSERT_TRUE(wait_consumed(child, SUBMIT));

    const std::string out = stop(child);
    EXPECT_NE(out.find(" soumission: JSON illisible: "), std::string::npos) << out;
    EXPECT_NE(out.find(" → next diff 1.2345678901234568e+29\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" share accepted, status « été » job "), std::string::npos);
    EXPECT_NE(out.find(" share accepted, status « ? » job "), std::string::npos);
    // Codes that are not i64 integers become 0: a refusal, not a duplicate.
    EXPECT_EQ(lines_with(out, "(0: float code null)").size(), 1u);
    EXPECT_EQ(lines_with(out, "(0: big code null)").size(), 1u);
    check_accounting(out, pool->submissions(), Forced{.accepted = 3, .rejected = 2});
}

TEST_F(PoolFaults, StaleAndDuplicateStormsAreCountedOneForOne) {
    Child child(mine_args(pool->url(), {}), rig_env());
    ASSERT_TRUE(wait_running(child));

    constexpr int STORM = 25;
    for (int i = 0; i < STORM; ++i) {
        pool->push_fault(Fault::rpc_error(SUBMIT, -32010, "forced stale"));
        pool->push_fault(Fault::rpc_error(SUBMIT, -32012, "forced duplicate"));
    }
    ASSERT_TRUE(wait_consumed(child, SUBMIT));
    // Real stale shares: templates replaced faster than shares are submitted.
    for (int i = 0; i < 10; ++i) {
        pool->new_job();
        std::this_thread::sleep_for(60ms);
    }
    const std::string last = pool->new_job();
    ASSERT_TRUE(wait_for(child, [&] {
        for (const auto& s : pool->submissions()) {
            if (s.job_id == last) return true;
        }
        return false;
    }));

    const std::string out = stop(child);
    EXPECT_EQ(lines_with(out, " : forced stale").size(), std::size_t(STORM));
    const Tally t = check_accounting(out, pool->submissions(), Forced{.stale = STORM, .duplicates = STORM});
    EXPECT_GT(t.accepted, 0u);
}

TEST_F(PoolFaults, NoJobStormPausesAndResumes) {
    Child child(mine_args(pool->url(), {}), rig_env());
    ASSERT_TRUE(wait_running(child));

    std::string last;
    for (int i = 0; i < 8; ++i) {
        pool->clear_job();
        std::this_thread::sleep_for(120ms);
        last = pool->new_job();
        std::this_thread::sleep_for(120ms);
    }
    ASSERT_TRUE(wait_for(child, [&] {
        for (const auto& s : pool->submissions()) {
            if (s.job_id == last) return true;
        }
        return false;
    }));

    const std::string out = stop(child);
    EXPECT_FALSE(lines_with(out, "[pool] no job available (-32011) — workers paused, retry in 100 ms").empty()) << out;
    check_accounting(out, pool->submissions(), {});
}

TEST(PoolFaultsRedirect, ARedirectLoopIsANetworkFailure) {
    VZO_SKIP_UNLESS_CPU_CAN_MINE();
    std::atomic<int> port{0};
    rpctest::RawServer loop([&](const std::string&, std::size_t) -> std::optional<std::string> {
        return rpctest::canned(302, "", "Location: http://127.0.0.1:" + std::to_string(port.load()) + "/again\r\n");
    });
    port = loop.port();
    Child child(mine_args(loop.url(), {}), rig_env());
    ASSERT_TRUE(child.wait_out_contains("[pool] getBlockTemplate: réseau: "));
    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    const auto summary = parse_summary(child.out());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->accepted + summary->rejected + summary->stale + summary->duplicates, 0u);
}

// The pool goes away while shares are in flight and comes back, on the same port, as a new
// pool: nothing crashes, shares of the old templates are still real shares, and mining resumes
// on the new pool's work.
TEST(PoolFaultsRestart, PoolDownAndBackOnTheSamePort) {
    VZO_SKIP_UNLESS_CPU_CAN_MINE();
    auto first = std::make_unique<testpool::TestPool>(easy_pool());
    const int port = first->start();
    Child child(mine_args(first->url(), {}), rig_env());
    ASSERT_TRUE(wait_for(child, [&] { return first->submissions().size() >= 3; }));
    const json old_template = fetch_template(first->url());
    first->stop();
    std::vector<testpool::SubmitRecord> all = first->submissions();

    ASSERT_TRUE(child.wait_out_contains("[pool] getBlockTemplate: réseau: "));
    std::this_thread::sleep_for(1500ms);
    std::unique_ptr<testpool::TestPool> second;
    ASSERT_TRUE(wait_for(child,
                         [&] {
                             try {
                                 second = std::make_unique<testpool::TestPool>(easy_pool(port));
                                 second->start();
                                 return true;
                             } catch (const std::exception&) {
                                 second.reset();
                                 return false;
                             }
                         }))
        << "port " << port << " not free again";
    const std::string fresh = second->current_job_id().value_or("");
    ASSERT_TRUE(wait_for(child, [&] {
        for (const auto& s : second->submissions()) {
            if (s.job_id == fresh && s.outcome == "share") return true;
        }
        return false;
    }));
    EXPECT_TRUE(child.wait_out_contains("[pool] job " + fresh + " [user] (new)"));

    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    second->stop();
    const auto later = second->submissions();
    all.insert(all.end(), later.begin(), later.end());
    check_accounting(child.out(), all, {}, {old_template});
}

}  // namespace
}  // namespace vzo::faults
