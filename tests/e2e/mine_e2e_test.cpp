// The real `ve-zud-odode mine` against the bundled test pool, started in-process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/child.h"
#include "e2e/mine_output.h"
#include "test-pool/test_pool.h"

namespace vzo::e2e {
namespace {

// The user address passed with --address; every submission and getwork request the pool records is
// checked against it.
constexpr const char* ADDRESS = "5UserAddressUserAddressUserAddressUserAddressUs";
// expect_clean_end requires this exact line once, and before the summary line, so a repeated
// signal that printed it again would fail the test.
const std::string SHUTDOWN_LINE = "shutdown requested — finishing current batches…\n";

// Returns whole lines that begin with `prefix`, each keeping its trailing '\n'. A final line with
// no line feed is never returned, so only complete lines are judged; stats_lines relies on the
// kept '\n' when it checks the " s\n" ending.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        // `end` points just past the line feed, or at the end of the text when there is none.
        const std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (out.compare(pos, prefix.size(), prefix) == 0 && nl != std::string::npos)
            lines.push_back(out.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// Well-formed statistics lines of a two-thread run.
std::size_t stats_lines(const std::string& out) {
    std::size_t good = 0;
    for (const auto& line : lines_starting(out, "[stats] ")) {
        unsigned long v[13];
        double rate = 0;
        char path[16] = {};
        int job_at = -1;
        // A full match yields 14 conversions: the rate, the thread count, the path, and eleven
        // unsigned counters from "slowest thread" to "late". %n does not count toward that total
        // and only sets job_at once the literal " | job " has matched. v[12] is never filled. The
        // path is limited to 15 characters from uppercase letters, digits and '-', so "AVX-512"
        // fits the 16-byte buffer.
        const int n = std::sscanf(line.c_str(),
                                  "[stats] %lf MH/s (%lu thr %15[A-Z0-9-], slowest thread %lu kH/s) | accepted %lu "
                                  "rejected %lu stale %lu duplicates %lu (dedup %lu) abandoned %lu (queue full %lu) | "
                                  "queue %lu | blocks %lu (late %lu) | job %n",
                                  &rate, &v[0], path, &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                                  &v[10], &v[11], &job_at);
        // Discards any partial or differently shaped line, and any line whose thread count is not
        // 2.
        if (n != 14 || job_at < 0 || v[0] != 2) continue;
        const std::string p(path);
        if (p != "AVX2" && p != "AVX-512") continue;
        // The job field varies (an id, or NONE while paused), so the rest of the line is found by
        // searching from the job position. The search requires a host≠vec count of 0 and a line
        // ending in " s\n".
        const std::size_t host = line.find(" | host≠vec 0 | net err ", static_cast<std::size_t>(job_at));
        if (host == std::string::npos || !line.ends_with(" s\n")) continue;
        ++good;
    }
    return good;
}

// Each test gets its own test pool, started in SetUp before any miner runs and stopped in
// TearDown.
class MineE2E : public testing::Test {
protected:
    void SetUp() override {
        testpool::Options o;
        // Port 0; the miner learns the real address from url() in mine_args.
        o.port = 0;
        // 65536. The first test reissues the same template at 1 << 15, half this value, to trigger
        // a target change.
        o.share_difficulty = 1 << 16;
        // This 200 appears verbatim in the "retry in 200 ms" pause line expected by the no-job
        // test.
        o.no_job_retry_ms = 200;
        pool_ = std::make_unique<testpool::TestPool>(o);
        pool_->start();
    }
    void TearDown() override { pool_->stop(); }

    // The base flags ask for two threads, so the T00/T01 tags and the "2 ×" thread row hold.
    // `extra` goes after the base flags, so a later "--stats-every" follows the base "1". With
    // fee_off false, --no-dev-fee is left out and the dev-fee path runs.
    std::vector<std::string> mine_args(std::vector<std::string> extra, bool fee_off = true) const {
        std::vector<std::string> a{"mine",      "--pool", pool_->url(),    "--address", ADDRESS,     "--worker", "e2e",
                                   "--threads", "2",      "--stats-every", "1",         "--wait-ms", "1000"};
        if (fee_off) a.push_back("--no-dev-fee");
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // ZAZEDO_VUZUDUZA=1 is the rig setting that lets --no-dev-fee through; the refusal cases show
    // it is required. NO_COLOR=1 keeps the output free of colour codes, so exact-text searches
    // match.
    static ChildOptions rig_env() {
        ChildOptions o;
        o.env["ZAZEDO_VUZUDUZA"] = "1";
        o.env["NO_COLOR"] = "1";
        return o;
    }
    // Fails as soon as the miner has ended, with its output.
    ::testing::AssertionResult wait_submissions(Child& child, std::size_t n, const std::string& job_id = "") {
        // Re-reads the pool's submissions on each poll. An empty job_id counts every submission;
        // otherwise only those for that job id count.
        return child.wait_until([&] {
            std::size_t seen = 0;
            for (const auto& s : pool_->submissions()) {
                if (job_id.empty() || s.job_id == job_id) ++seen;
            }
            return seen >= n;
        });
    }
    // Every submission the pool saw is a valid share of the user; the summary agrees with the pool.
    void expect_summary_matches_pool(const std::string& out, std::uint64_t forced_stale = 0) {
        const auto summary = parse_summary(out);
        ASSERT_TRUE(summary.has_value()) << out;
        std::uint64_t accepted = 0, stale = 0, duplicates = 0, invalid = 0;
        for (const auto& s : pool_->submissions()) {
            EXPECT_EQ(s.address, ADDRESS);
            EXPECT_EQ(s.worker, "e2e");
            // "share" and "block" both count as accepted, and each must have been judged valid by
            // the pool. Any outcome other than stale or duplicate is tallied as invalid, which
            // must stay 0.
            if (s.outcome == "share" || s.outcome == "block") {
                EXPECT_TRUE(s.valid) << s.job_id << " " << s.nonce;
                ++accepted;
            } else if (s.outcome == "stale") {
                ++stale;
            } else if (s.outcome == "duplicate") {
                ++duplicates;
            } else {
                ++invalid;
            }
        }
        EXPECT_EQ(invalid, 0u);
        EXPECT_GT(summary->hashes, 0u);
        EXPECT_EQ(summary->accepted, accepted);
        // forced_stale covers stale answers injected as faults, which the summary counts but the
        // pool's records lack.
        EXPECT_EQ(summary->stale, stale + forced_stale);
        EXPECT_EQ(summary->duplicates, duplicates);
        // With no invalid submissions, the miner must report 0 rejected and 0 host≠vec mismatches.
        EXPECT_EQ(summary->rejected, 0u);
        EXPECT_EQ(summary->mismatches, 0u);
    }
    // Checks exit status 0, an empty standard error, and exactly one shutdown line and one summary
    // line. The counts guarantee both finds below succeed, so the order check compares real
    // positions.
    static void expect_clean_end(Child& child, int status) {
        EXPECT_EQ(status, 0) << child.err();
        const std::string out = child.out();
        EXPECT_EQ(Child::count(out, SHUTDOWN_LINE), 1u);
        EXPECT_EQ(Child::count(out, "summary: "), 1u);
        EXPECT_LT(out.find(SHUTDOWN_LINE), out.find("summary: "));
        EXPECT_EQ(child.err(), "");
    }

    std::unique_ptr<testpool::TestPool> pool_;
};

TEST_F(MineE2E, SharesFlowJobsChangeAndTheSummaryMatchesThePool) {
    Child child(mine_args({}), rig_env());
    // Three submissions and a statistics line guarantee the start-up screen has been fully printed
    // before it is read.
    ASSERT_TRUE(wait_submissions(child, 3));
    ASSERT_TRUE(child.wait_out_contains("[stats] "));

    // Start-up screen, in its order.
    const std::string out = child.out();
    const auto worker_row = out.find("  Worker      e2e\n");
    const auto fee_line = out.find("dev fee: DISABLED (ZAZEDO_VUZUDUZA=1 + --no-dev-fee, internal rig)\n");
    const auto submission =
        out.find("submission: ≤ 4 in flight, queue ≤ 64 candidates (weakest dropped beyond, never a block)\n");
    ASSERT_NE(worker_row, std::string::npos) << out;
    ASSERT_NE(fee_line, std::string::npos);
    ASSERT_NE(submission, std::string::npos);
    // The worker row, the fee line and the submission line must appear in that order.
    EXPECT_LT(worker_row, fee_line);
    EXPECT_LT(fee_line, submission);
    EXPECT_NE(out.find("  Threads     2 × AVX"), std::string::npos);

    // Same template with another difficulty: every worker keeps its nonce counter.
    const std::string reissued = pool_->reissue_job(1 << 15);
    const std::string resume = " job " + reissued + " : same template, target updated — nonce counter kept (0x";
    ASSERT_TRUE(child.wait_out_contains("[T00]" + resume)) << child.out();
    ASSERT_TRUE(child.wait_out_contains("[T01]" + resume));
    ASSERT_TRUE(wait_submissions(child, 1, reissued));

    // A fresh template starts from counter 0: no resume line for it.
    const std::string fresh = pool_->new_job();
    ASSERT_TRUE(wait_submissions(child, 2, fresh));
    EXPECT_EQ(child.out().find(" job " + fresh + " : same template"), std::string::npos);

    // At least two well-formed two-thread statistics lines are required before the run is stopped.
    ASSERT_TRUE(child.wait_out([](const std::string& s) { return stats_lines(s) >= 2; })) << child.out();
    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    expect_summary_matches_pool(child.out());
}

TEST_F(MineE2E, NoJobPausesTheWorkersUntilANewTemplate) {
    Child child(mine_args({}), rig_env());
    ASSERT_TRUE(wait_submissions(child, 1));
    // Waiting lines printed before the clear are counted, so the wait below needs two new ones.
    const std::size_t waiting_before = Child::count(child.out(), " waiting for a job\n");
    // A submission has been made, so a current job exists to dereference; its id is needed for the
    // stale-line alternative.
    const std::string job = *pool_->current_job_id();

    pool_->clear_job();
    ASSERT_TRUE(child.wait_out([&](const std::string& s) {
        return Child::count(s, " waiting for a job\n") >= waiting_before + 2;
    })) << child.out();
    // Whichever thread hears of it first takes the job away: the getwork loop announces the pause,
    // or a share in flight comes back stale and empties the slot, after which the no-job reply finds
    // no job to announce.
    const std::string out = child.out();
    // Either path is accepted, as the comment above explains. The 200 ms comes from
    // no_job_retry_ms in SetUp.
    EXPECT_TRUE(out.find("[pool] no job available (-32011) — workers paused, retry in 200 ms\n") != std::string::npos ||
                out.find(" share STALE job " + job + " : stale job\n") != std::string::npos)
        << out;
    EXPECT_NE(child.out().find("[T00] waiting for a job\n"), std::string::npos);
    EXPECT_NE(child.out().find("[T01] waiting for a job\n"), std::string::npos);
    // While paused, the statistics line reports the job as NONE.
    ASSERT_TRUE(child.wait_out_contains("job NONE | ")) << child.out();

    // A new template must end the pause: a submission on it proves the workers resumed.
    const std::string fresh = pool_->new_job();
    ASSERT_TRUE(wait_submissions(child, 1, fresh));
    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    expect_summary_matches_pool(child.out());
}

TEST_F(MineE2E, StaleAnswerPausesTheWorkersUntilTheJobComesBack) {
    Child child(mine_args({}), rig_env());
    ASSERT_TRUE(wait_submissions(child, 1));
    const std::string job = *pool_->current_job_id();

    // The next zelmora_submitWork call gets an RPC error -32010 with message "stale share", and
    // the miner must print that message in its STALE line.
    testpool::Fault stale;
    stale.method = "zelmora_submitWork";
    stale.kind = testpool::Fault::Kind::RpcError;
    stale.code = -32010;
    stale.message = "stale share";
    pool_->push_fault(stale);

    ASSERT_TRUE(child.wait_out_contains(" share STALE job " + job + " : stale share\n")) << child.out();
    // The slot was cleared and the same template published again: both workers resume where they
    // were (a worker busy with a batch during the gap sees only the new publication, no waiting line).
    for (const char* tag : {"[T00]", "[T01]"}) {
        ASSERT_TRUE(
            child.wait_out_contains(tag + (" job " + job) + " : same template, target updated — nonce counter kept"))
            << child.out();
    }
    // The first and last positions of the publication line differ only if the job was published at
    // least twice.
    EXPECT_NE(child.out().find("[pool] job " + job + " [user] (new)"),
              child.out().rfind("[pool] job " + job + " [user] (new)"))
        << "published a second time after the clear";
    // One submission beyond those already recorded proves mining continued after the stale answer.
    const std::size_t before = pool_->submissions().size();
    ASSERT_TRUE(wait_submissions(child, before + 1));

    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    // The injected answer never reached the pool's own records.
    expect_summary_matches_pool(child.out(), 1);
}

// SIGTERM and SIGINT are sent back to back, then SIGTERM again after the shutdown line.
// expect_clean_end still needs exactly one shutdown line and status 0, so the extra signals must
// change nothing.
TEST_F(MineE2E, SigtermEndsCleanlyAndASecondSignalChangesNothing) {
    Child child(mine_args({}), rig_env());
    ASSERT_TRUE(wait_submissions(child, 1));
    ASSERT_TRUE(child.wait_out_contains("[stats] "));
    child.signal(SIGTERM);
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait_out_contains(SHUTDOWN_LINE));
    child.signal(SIGTERM);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    expect_summary_matches_pool(child.out());
}

TEST_F(MineE2E, SignalBeforeTheFirstStatisticsLine) {
    // "--stats-every 30" follows the base "1". The signal is sent as soon as the start-up
    // "submission: " line appears, and the test then expects no statistics line at all, yet a
    // parsable summary.
    Child child(mine_args({"--stats-every", "30"}), rig_env());
    ASSERT_TRUE(child.wait_out_contains("submission: "));
    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    EXPECT_EQ(child.out().find("[stats]"), std::string::npos);
    const auto summary = parse_summary(child.out());
    ASSERT_TRUE(summary.has_value());
}

TEST_F(MineE2E, StatsEveryZeroBehavesAsOne) {
    Child child(mine_args({"--stats-every", "0"}), rig_env());
    // Three well-formed statistics lines must arrive, so a value of 0 may not disable them.
    ASSERT_TRUE(child.wait_out([](const std::string& s) { return stats_lines(s) >= 3; })) << child.out();
    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
}

TEST_F(MineE2E, DevFeeOnMinesForTheUserFirst) {
    ChildOptions env;
    // The rig variable gets no value here; without --no-dev-fee the 3% fee is active.
    env.env["ZAZEDO_VUZUDUZA"] = std::nullopt;
    env.env["NO_COLOR"] = "1";
    // A 100 s period passes the multiple-of-100 rule from the refusal cases. The dev window is 100
    // × 3/100 = 3 s.
    Child child(
        mine_args({"--dev-address", "5DevDevDevDevDevDevDevDevDevDevDevDevDevDevDevDev", "--dev-fee-period-s", "100"},
                  false),
        env);
    ASSERT_TRUE(child.wait_out_contains("dev fee: 3% (mining time)\n")) << child.out() << child.err();
    ASSERT_TRUE(wait_submissions(child, 2));
    // Every getwork request made by the second submission still names the user's address and
    // worker, so the run starts on the user's side.
    for (const auto& request : pool_->getwork_requests()) {
        EXPECT_EQ(request.at("address"), ADDRESS);
        EXPECT_EQ(request.at("worker"), "e2e");
    }
    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    expect_summary_matches_pool(child.out());
}

// Each case gives the arguments, the rig variable's value, the expected exit status and the exact
// standard error. Status 2 marks option errors; status 1 marks errors found once the run is set
// up.
TEST(MineE2EErrors, RefusalsAndRunErrors) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> rig;
        int status;
        std::string err;
    };
    // Nothing listens on port 9 of the loopback in a test environment; these runs end before any request.
    const std::string pool = "http://127.0.0.1:9";
    // "1 ", with a trailing space, is not taken as the rig value, so --no-dev-fee is refused. 150
    // is not a multiple of 100. 18446744073709551615 is 2^64 − 1, above the 16777216-thread
    // ceiling.
    const Case cases[] = {
        {{"mine", "--bogus"}, "1", 2, "unknown option: --bogus\n"},
        {{"mine", "--threads", "0"}, "1", 2, "--threads must be > 0\n"},
        {{"mine", "--pool", pool}, "1", 1, "error: --address required (Zelmora SS58 address)\n"},
        {{"mine", "--pool", pool, "--address", "a", "--no-dev-fee"},
         "1 ",
         1,
         "error: --no-dev-fee is reserved for internal rigs (ZAZEDO_VUZUDUZA=1): the 3% (mining time) dev fee "
         "cannot be disabled otherwise\n"},
        {{"mine", "--pool", pool, "--address", "a", "--dev-address", "5D", "--dev-fee-period-s", "150"},
         std::nullopt,
         1,
         "error: --dev-fee-period-s 150: the period must be a multiple of 100 s (dev window = period × 3/100 = 3% "
         "exactly)\n"},
        {{"mine", "--pool", pool, "--address", "a", "--no-dev-fee", "--threads", "18446744073709551615"},
         "1",
         1,
         "error: --threads 18446744073709551615: cannot allocate the hash counters of that many threads: at most "
         "16777216 mining threads\n"},
    };
    for (const auto& c : cases) {
        ChildOptions opt;
        opt.env["ZAZEDO_VUZUDUZA"] = c.rig;
        opt.env["NO_COLOR"] = "1";
        Child child(c.args, opt);
        const int status = child.wait_exit();
        EXPECT_EQ(status, c.status) << c.err;
        EXPECT_EQ(child.err(), c.err);
        // Option errors are followed by the usage text on standard output. Run errors must end
        // before any summary is printed.
        if (c.status == 2) {
            // The option list follows on standard output.
            EXPECT_NE(child.out().find("mine : --pool <url>            getwork URL of the pool"), std::string::npos);
            EXPECT_TRUE(child.out().ends_with("(requires ZAZEDO_VUZUDUZA=1)\n"));
        } else {
            EXPECT_EQ(child.out().find("summary:"), std::string::npos);
        }
    }
}

TEST(MineE2EErrors, AThreadThatCannotStartIsAnErrorNotACrash) {
#ifdef VZO_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // Thread stacks alone would need tens of GiB: the system refuses a thread long before.
    ChildOptions opt;
    opt.env["ZAZEDO_VUZUDUZA"] = "1";
    opt.env["NO_COLOR"] = "1";
    // 1 GiB of address space (1 << 30), far below what 5000 thread stacks need.
    opt.address_space_limit = rlim_t(1) << 30;
    Child child({"mine", "--pool", "http://127.0.0.1:9", "--address", "a", "--no-dev-fee", "--threads", "5000"}, opt);
    const int status = child.wait_exit();
    EXPECT_EQ(status, 1) << child.err();
    // "Resource temporarily unavailable" is the system's text for EAGAIN, printed after "error: ".
    EXPECT_EQ(child.err(), "error: Resource temporarily unavailable\n");
    EXPECT_EQ(child.out().find("summary:"), std::string::npos);
#endif
}

}  // namespace
}  // namespace vzo::e2e
