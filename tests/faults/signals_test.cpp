// SIGINT and SIGTERM at every phase of a `mine` run: each ends with the shutdown line, the
// summary and status 0, and a second signal changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"

namespace vzo::faults {
namespace {

enum class Second { None, AfterShutdownLine, BackToBack };

struct SignalCase {
    const char* name;
    int signo;
    Second second;
    std::function<testpool::Options()> pool_options;
    std::vector<std::string> extra_args;
    // Brings the run to its phase; fails, with the miner's output, when it was never reached.
    std::function<::testing::AssertionResult(testpool::TestPool&, Child&)> reach;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

std::size_t queue_full_seen(const std::string& out) {
    std::size_t most = 0;
    for (const auto& line : lines_with(out, "(queue full ")) {
        const auto at = line.find("(queue full ");
        most = std::max<std::size_t>(most, std::strtoull(line.c_str() + at + 12, nullptr, 10));
    }
    return most;
}

// The handler is installed before the start-up screen, which follows the self-check line; a
// signal sent earlier would still have its default effect.
::testing::AssertionResult start_up_screen_begun(testpool::TestPool&, Child& c) {
    return c.wait_out([](const std::string& s) {
        const auto p3 = s.find("P3_ZERO");
        return p3 != std::string::npos && s.find('\n', p3) + 1 < s.size();
    });
}

const SignalCase CASES[] = {
    {"StartUp", SIGINT, Second::None, [] { return easy_pool(); }, {"--stats-every", "5"}, start_up_screen_begun},
    {"StartUpTerm",
     SIGTERM,
     Second::BackToBack,
     [] { return easy_pool(); },
     {"--stats-every", "5"},
     start_up_screen_begun},
    {"LongPoll",
     SIGTERM,
     Second::AfterShutdownLine,
     [] { return easy_pool(); },
     {"--wait-ms", "60000"},
     [](testpool::TestPool& p, Child& c) {
         // The second request names the current job: the pool holds it until the job changes.
         return wait_for(c, [&] {
             const auto r = p.getwork_requests();
             return r.size() >= 2 && r.back().contains("current_job_id");
         });
     }},
    {"NoJobWait",
     SIGINT,
     Second::AfterShutdownLine,
     [] {
         auto o = easy_pool();
         o.start_with_job = false;
         o.no_job_retry_ms = 30000;
         return o;
     },
     {},
     [](testpool::TestPool& p, Child& c) {
         if (auto asked = wait_for(c, [&] { return !p.getwork_requests().empty(); }); !asked) return asked;
         return c.wait_out_contains("[T01] waiting for a job");
     }},
    {"HugeRetryWait",
     SIGTERM,
     Second::None,
     [] { return easy_pool(); },
     {},
     [](testpool::TestPool& p, Child& c) {
         // The pool asks for a wait of 2^64 - 1 ms: the miner waits, but still hears a signal.
         if (auto job = c.wait_out_contains("[pool] job "); !job) return job;
         p.push_fault(Fault::rpc_error(GETWORK, -32011, "no job", json{{"retry_in_ms", UINT64_MAX}}));
         if (auto paused = c.wait_out_contains(
                 "[pool] no job available (-32011) — workers paused, retry in 18446744073709551615 ms\n");
             !paused)
             return paused;
         return c.wait_out_contains("[T00] waiting for a job");
     }},
    {"SubmitRetries",
     SIGINT,
     Second::AfterShutdownLine,
     [] { return easy_pool(); },
     {},
     [](testpool::TestPool& p, Child& c) {
         for (int i = 0; i < 60; ++i) p.push_fault(Fault::http(SUBMIT, 500, "down for maintenance"));
         return c.wait_out_contains(" soumission: HTTP 500: down for maintenance — retry 1/3");
     }},
    {"FullQueue",
     SIGTERM,
     Second::AfterShutdownLine,
     [] { return easy_pool(); },
     {"--submit-queue", "1", "--submit-threads", "1"},
     [](testpool::TestPool& p, Child& c) {
         for (int i = 0; i < 20; ++i) p.push_fault(Fault::delayed(SUBMIT, 400ms));
         return c.wait_out([](const std::string& s) { return queue_full_seen(s) > 0; });
     }},
};

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndsWithShutdownLineSummaryAndStatusZero) {
    VZO_SKIP_UNLESS_CPU_CAN_MINE();
    const SignalCase& sc = GetParam();
    testpool::TestPool pool(sc.pool_options());
    pool.start();
    Child child(mine_args(pool.url(), sc.extra_args), rig_env());
    ASSERT_TRUE(sc.reach(pool, child));

    // Far below the 60 s that a long poll may be held: a runner that waited for the getwork
    // thread would miss it. Only a bound against hangs, not a measure of speed.
    const auto signalled = std::chrono::steady_clock::now();
    child.signal(sc.signo);
    if (sc.second == Second::BackToBack) child.signal(sc.signo == SIGINT ? SIGTERM : SIGINT);
    if (sc.second == Second::AfterShutdownLine) {
        ASSERT_TRUE(child.wait_out_contains(SHUTDOWN_LINE));
        child.signal(sc.signo == SIGINT ? SIGTERM : SIGINT);
    }
    const int status = child.wait_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
    expect_clean_end(child, status);
    const std::string out = child.out();
    const std::string name = sc.name;
    if (name.starts_with("StartUp")) {
        // Stopped before the first window: the statistics loop never printed.
        EXPECT_EQ(lines_with(out, "[stats] ").size(), 0u) << out;
    }
    if (name == "FullQueue") {
        const auto summary = parse_summary(out);
        ASSERT_TRUE(summary);
        EXPECT_GT(summary->queue_full, 0u);
        EXPECT_GE(summary->abandoned, summary->queue_full);
    }
    pool.stop();
    check_accounting(out, pool.submissions(), {});
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, Signals, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vzo::faults
