// Every value the option scan accepts, taken to its extreme, still mines for the user: shares
// reach the pool, nothing is sent that the pool could not read, and Ctrl-C ends the run cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/child.h"
#include "e2e/mine_output.h"
#include "test-pool/test_pool.h"

namespace vzo::e2e {
namespace {

constexpr const char* ADDRESS = "5UserAddressUserAddressUserAddressUserAddressUs";
constexpr const char* DEV = "5DevDevDevDevDevDevDevDevDevDevDevDevDevDevDevDev";
const std::string U64_MAX = "18446744073709551615";

struct Case {
    const char* name;
    std::vector<std::string> args;
    bool fee_on = false;
    bool stats_lines = true;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExtremeOptions : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        testpool::Options o;
        o.port = 0;
        o.share_difficulty = 1 << 16;
        pool_ = std::make_unique<testpool::TestPool>(o);
        pool_->start();
    }
    void TearDown() override { pool_->stop(); }

    // Fails as soon as the miner has ended, with its output.
    ::testing::AssertionResult wait_submissions(Child& child, std::size_t n) {
        return child.wait_until([&] { return pool_->submissions().size() >= n; });
    }

    std::unique_ptr<testpool::TestPool> pool_;
};

TEST_P(ExtremeOptions, MinesForTheUserAndStopsCleanly) {
    const Case& c = GetParam();
    std::vector<std::string> args{"mine", "--pool",    pool_->url(), "--address",     ADDRESS, "--worker",
                                  "e2e",  "--threads", "1",          "--stats-every", "1"};
    ChildOptions opt;
    opt.env["NO_COLOR"] = "1";
    if (c.fee_on) {
        args.insert(args.end(), {"--dev-address", DEV});
        opt.env["ZAZEDO_VUZUDUZA"] = std::nullopt;
    } else {
        args.push_back("--no-dev-fee");
        opt.env["ZAZEDO_VUZUDUZA"] = "1";
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, opt);

    ASSERT_TRUE(wait_submissions(child, 2));
    if (c.stats_lines) {
        ASSERT_TRUE(child.wait_out_contains("[stats] ")) << child.out();
    }
    child.signal(SIGINT);
    const int status = child.wait_exit();
    const std::string out = child.out();
    EXPECT_EQ(status, 0) << child.err();
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(Child::count(out, "summary: "), 1u) << out;
    EXPECT_EQ(out.find("[dev]"), std::string::npos) << out;
    if (!c.stats_lines) {
        EXPECT_EQ(out.find("[stats] "), std::string::npos) << out;
    }

    const auto summary = parse_summary(out);
    ASSERT_TRUE(summary.has_value()) << out;
    EXPECT_GE(summary->accepted, 1u);
    for (const auto& s : pool_->submissions()) {
        EXPECT_EQ(s.address, ADDRESS);
        EXPECT_TRUE(s.valid) << s.job_id;
    }
    const auto requests = pool_->getwork_requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        EXPECT_EQ(r.at("address"), ADDRESS);
        EXPECT_TRUE(r.at("wait_ms").is_number_unsigned()) << r.dump();
        EXPECT_GE(r.at("wait_ms").get<std::uint64_t>(), 50u) << r.dump();
        if (r.contains("hashrate")) {
            EXPECT_TRUE(r.at("hashrate").is_number() && std::isfinite(r.at("hashrate").get<double>())) << r.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ExtremeOptions,
    testing::Values(
        // now() + time-out must not overflow in the client, nor wait_ms + 15 s in the runner.
        Case{"WaitMsMax", {"--wait-ms", U64_MAX}}, Case{"WaitMsPastTheNanosecondClock", {"--wait-ms", "9223372036854"}},
        Case{"WaitMsWithin15sOfMax", {"--wait-ms", "18446744073709541615"}},
        // Periods whose nanoseconds overflow: the user session still comes first, and lasts.
        Case{"LargestPeriod", {"--dev-fee-period-s", "18446744073709551600"}, true},
        Case{"PeriodPastTheClock", {"--dev-fee-period-s", "9508631000"}, true},
        Case{"LargestPeriodAndWait", {"--dev-fee-period-s", "18446744073709551600", "--wait-ms", U64_MAX}, true},
        // No statistics line ever, and Ctrl-C is still seen within a poll.
        Case{"StatsEveryMax", {"--stats-every", U64_MAX}, false, false},
        // The bound is only a bound: nothing is reserved for it.
        Case{"SubmitQueueMax", {"--submit-queue", U64_MAX}},
        // Hints that are not finite, or enormous: never sent as anything but a finite number.
        Case{"HintInf", {"--hashrate-hint", "inf"}}, Case{"HintNan", {"--hashrate-hint", "nan"}},
        Case{"HintMinusInf", {"--hashrate-hint", "-inf"}}, Case{"HintTooLargeForF64", {"--hashrate-hint", "1e400"}},
        Case{"HintHuge", {"--hashrate-hint", "1e308"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A thread count the system cannot give ends the run with the system's refusal, not a crash; the
// submission threads are started before the mining threads, so they meet the limit first.
TEST(ExtremeThreadCounts, AreARunErrorNotACrash) {
#ifdef VZO_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    for (const char* option : {"--submit-threads", "--threads"}) {
        SCOPED_TRACE(option);
        ChildOptions opt;
        opt.env["ZAZEDO_VUZUDUZA"] = "1";
        opt.env["NO_COLOR"] = "1";
        opt.address_space_limit = rlim_t(1) << 30;
        Child child({"mine", "--pool", "http://127.0.0.1:9", "--address", "a", "--no-dev-fee", "--threads", "1", option,
                     U64_MAX},
                    opt);
        const int status = child.wait_exit();
        EXPECT_EQ(status, 1) << child.err();
        EXPECT_TRUE(child.err().starts_with("error: ")) << child.err();
        EXPECT_EQ(child.out().find("summary:"), std::string::npos);
    }
#endif
}

}  // namespace
}  // namespace vzo::e2e
