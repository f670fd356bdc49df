// The getwork and submission loops against a pool that sends hostile texts: what reaches the
// screen holds no raw control character, and what goes back to the pool is unchanged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hostile.h"
#include "loops/loop_support.h"
#include "loops/submit_harness.h"
#include "pool/getwork_loop.h"
#include "pool/submit_loop.h"
#include "test-pool/test_pool.h"

namespace vzo {
namespace {

using namespace vzo::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testpool::Fault;

// Each fault names the call it answers: GET faults reach the getwork loop and SUBMIT faults reach
// the submission loop.
const std::string GET = "zelmora_getBlockTemplate";
const std::string SUBMIT = "zelmora_submitWork";

// Builds a template with a test-chosen job id and share difficulty. The difficulty is json so that
// a string of control bytes can stand where a number would. The mining hash of 64 '1' digits is
// why the job line ends in sixteen 1s and an ellipsis.
json template_with(const std::string& id, const json& difficulty) {
    return {{"job_id", id},
            {"mining_hash", std::string(64, '1')},
            {"nonce_prefix", "0a0b0c0d"},
            {"share_target", std::string(128, 'f')},
            {"block_target", "00" + std::string(126, 'f')},
            {"height", 42},
            {"share_difficulty", difficulty},
            {"net_difficulty", 7}};
}

// Each test gets a fresh pool; port 0 lets the system pick a free port, which is read back through
// pool->url().
class HostilePool : public ::testing::Test {
protected:
    void SetUp() override {
        testpool::Options o;
        o.port = 0;
        pool = std::make_unique<testpool::TestPool>(o);
        pool->start();
    }
    // Returns the params of the i-th request body the pool recorded; at() throws when fewer
    // requests arrived, which fails the test instead of reading garbage.
    json params_of(std::size_t i) { return json::parse(pool->raw_request_bodies().at(i)).at("params"); }

    // One getwork thread until `stop_when` holds at one of its clock readings.
    void run_getwork(const std::function<bool()>& stop_when, std::shared_ptr<JobSlot> slot) {
        FakeClock clock;
        auto clients = std::make_shared<SessionClients>();
        clients->user = std::make_shared<PoolClient>(pool->url(), "addr", "rig", 5000ms, false);
        auto stats = std::make_shared<MinerStats>();
        auto shutdown = std::make_shared<Shutdown>(false);
        // The observer runs at each fake clock reading; it sets shutdown once, the first time
        // stop_when holds, and the loop then returns.
        clock.set_observer([&](FakeClock::time_point) {
            if (!shutdown->load() && stop_when()) shutdown->store(true);
        });
        // The thread is joined at once, so the references captured by both lambdas stay valid for
        // its whole life.
        std::thread t([&] {
            getwork_loop(clients, slot, stats, shutdown, 200, std::make_shared<ShareQueue>(stats, 8), nullptr, nullptr,
                         clock);
        });
        t.join();
    }

    // One submission thread for one candidate of `job`, with the pool answering `faults` in turn.
    void run_submit(const JobPtr& job, const std::vector<Fault>& faults, const OutputCapture& out, std::size_t lines) {
        SubmitHarness h(pool->url(), false);
        h.offer(job);
        // Faults are queued before run starts, so the first submission meets the first fault and
        // each retry meets the next.
        for (const auto& f : faults) pool->push_fault(f);
        // Stops once the captured output holds `lines` newlines, that is once that many lines are
        // printed.
        h.run([&] { return out.count("\n") >= lines; });
    }

    std::unique_ptr<testpool::TestPool> pool;
};

TEST_F(HostilePool, GetworkLoopShowsJobIdsAndErrorsEscaped) {
    for (const auto& c : hostile_texts()) {
        SCOPED_TRACE(c.what);
        OutputCapture out(false);
        const std::string id = "J" + c.raw;
        // Queue order sets the script: request 0 gets HTTP 500, request 1 an RPC error, and
        // request 2 and later the template, so request 3 is the first one made while holding the
        // new job.
        pool->push_fault(Fault::http(GET, 500, c.raw));
        pool->push_fault(Fault::rpc_error(GET, -32603, c.raw));
        pool->set_template(template_with(id, "\x7f\u009b"));
        auto slot = std::make_shared<JobSlot>();
        const std::size_t before = pool->raw_request_bodies().size();
        run_getwork([&] { return pool->raw_request_bodies().size() >= before + 4; }, slot);

        // The failure lines are rate-limited: the first is printed, the second falls within 5 s.
        EXPECT_EQ(out.text(), fmt::format("[pool] getBlockTemplate: réseau: HTTP 500: {} — retry in 1 s\n"
                                          "[pool] job J{} [user] (new) height 42 share diff \\u{{7f}}\\u{{9b}} / net 7 "
                                          "prefix 0a0b0c0d hash 1111111111111111…\n",
                                          c.shown, c.shown));
        EXPECT_TRUE(terminal_safe(out.text()));
        // ASSERT stops here before the next line dereferences a null job.
        ASSERT_TRUE(slot->snapshot().second);
        EXPECT_EQ(slot->snapshot().second->job_id, id);
        // The fourth request reports the job id back byte for byte, control bytes included.
        EXPECT_EQ(params_of(before + 3).value("current_job_id", ""), id);
    }
}

TEST_F(HostilePool, SubmissionLoopShowsEveryPoolTextEscaped) {
    // Expected hash prefix in the REJECTED line.
    const std::string hash24 = "800000000000000000000000";
    for (const auto& c : hostile_texts()) {
        const std::string id = "J" + c.raw;
        const std::string shown_id = "J" + c.shown;
        struct Case {
            const char* what;
            std::vector<Fault> faults;
            std::string expected;
        };
        // Seven pool answers per hostile text, each printing pool text in a different line; the
        // DUPLICATE and late lines show only the job id.
        const std::vector<Case> cases = {
            {"stale message",
             {Fault::rpc_error(SUBMIT, RPC_STALE, c.raw)},
             fmt::format("[T3] share STALE job {} : {}\n", shown_id, c.shown)},
            {"rejection message and data",
             {Fault::rpc_error(SUBMIT, -32000, c.raw, {{"m", "\x7f"}})},
             fmt::format("[T3] share REJECTED job {} (-32000: {} {{\"m\":\"\\u{{7f}}\"}}) hash {}… diff≈2.000\n",
                         shown_id, c.shown, hash24)},
            {"duplicate",
             {Fault::rpc_error(SUBMIT, RPC_DUPLICATE, c.raw)},
             fmt::format("[T3] share DUPLICATE job {} (nonce 0000000000000000…)\n", shown_id)},
            {"status",
             {Fault::submit_status(c.raw)},
             fmt::format("[T3] share accepted, status « {} » job {} (local block=false)\n", c.shown, shown_id)},
            {"next difficulty",
             {Fault::raw_result(SUBMIT, {{"status", "share"}, {"share_difficulty", "\u009b"}})},
             fmt::format("[T3] share ACCEPTED job {} diff≈2.000 (0 ms) → next diff \\u{{9b}}\n", shown_id)},
            {"late",
             {Fault::submit_status("late")},
             fmt::format("[T3] share accepted but LATE (job superseded) job {} diff≈2.000\n", shown_id)},
            {"error body, three attempts",
             {Fault::http(SUBMIT, 500, c.raw), Fault::http(SUBMIT, 500, c.raw), Fault::http(SUBMIT, 500, c.raw)},
             fmt::format("[T3] soumission: HTTP 500: {0} — retry 1/3\n"
                         "[T3] soumission: HTTP 500: {0} — retry 2/3\n"
                         "[T3] share LOST (network) job {1} : HTTP 500: {0}\n",
                         c.shown, shown_id)},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + k.what);
            OutputCapture out(false);
            const std::size_t before = pool->raw_request_bodies().size();
            // The line count comes from the expected text: three for the three-attempt case, one
            // for the others.
            run_submit(share(make_job(id)), k.faults, out,
                       static_cast<std::size_t>(std::count(k.expected.begin(), k.expected.end(), '\n')));
            EXPECT_EQ(out.text(), k.expected);
            EXPECT_TRUE(terminal_safe(out.text()));
            ASSERT_GT(pool->raw_request_bodies().size(), before);
            // The first request after `before` is the first submission; it must carry the raw id,
            // not the escaped one.
            EXPECT_EQ(params_of(before).value("job_id", ""), id);
        }
    }
}

TEST_F(HostilePool, BlockBannerShowsTheJobIdEscaped) {
    OutputCapture out(false);
    Job j = make_job("B\x1b[2J");
    // Without a height, the banner prints "hauteur ?".
    j.height.reset();
    run_submit(share(std::move(j)), {Fault::submit_status("block")}, out, 3);
    // Only the start of the banner is matched; what follows the nonce is not fixed here.
    EXPECT_NE(out.text().find("  ★  BLOCK FOUND  ★  job B\\u{1b}[2J hauteur ? diff≈2.000 nonce "), std::string::npos)
        << out.text();
    EXPECT_TRUE(terminal_safe(out.text()));
}

}  // namespace
}  // namespace vzo
