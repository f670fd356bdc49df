/*
 * Tests the option layer of the mine subcommand. scan_mine_options takes an argv whose element 0
 * is "mine" plus a fallback thread count, and returns MineOptions or an error string. parse_f64 is
 * tested on its own for the float syntax that --hashrate-hint accepts, mine_options_text must
 * equal a fixed twelve-line listing, and parse_mine_options runs in death tests that check exit
 * status 2. The cgroup tests build a fake hierarchy in a temporary directory for each test and
 * pass its root and a membership text to cgroup_cpu_limit, so no live cgroup is read.
 * available_processors is checked only against bounds taken from the live affinity mask.
 */
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/mine.h"

namespace vzo {
namespace {

// Always puts "mine" at index 0, because the scan does not treat that element as an option:
// {"mine"} alone yields the defaults rather than "unknown option: mine".
std::vector<std::string> args(std::initializer_list<const char*> rest) {
    std::vector<std::string> out{"mine"};
    for (const char* a : rest) out.emplace_back(a);
    return out;
}

TEST(MineOptionsScan, DefaultsWithNothingAfterMine) {
    // The second argument is the thread count used when --threads is absent, which is why threads
    // is 6 here while the other tests pass 1.
    const auto o = scan_mine_options({"mine"}, 6);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->pool, "http://127.0.0.1:9412");
    EXPECT_EQ(o->pool.size(), 21u);
    EXPECT_FALSE(o->address.has_value());
    EXPECT_FALSE(o->worker.has_value());
    EXPECT_FALSE(o->dev_address.has_value());
    EXPECT_EQ(o->threads, 6u);
    EXPECT_EQ(o->wait_ms, 20000u);
    EXPECT_EQ(o->stats_every, 10u);
    EXPECT_EQ(o->submit_threads, 4u);
    EXPECT_EQ(o->submit_queue, 64u);
    EXPECT_EQ(o->hashrate_hint, 0.0);
    EXPECT_EQ(o->dev_fee_period_s, 1000u);
    EXPECT_FALSE(o->no_dev_fee);
}

TEST(MineOptionsScan, EveryOptionIsStored) {
    // Zero is accepted here for --stats-every and --submit-threads, because only --threads has a
    // positive rule. A repeated --no-dev-fee takes no value and is not an error, and --threads 3
    // overrides the fallback of 1.
    const auto o = scan_mine_options(
        args({"--pool", "http://p:1", "--address", "A", "--worker", "w", "--dev-address", "D", "--threads", "3",
              "--wait-ms", "7", "--stats-every", "0", "--submit-threads", "0", "--submit-queue", "9",
              "--hashrate-hint", "2.5", "--dev-fee-period-s", "200", "--no-dev-fee", "--no-dev-fee"}),
        1);
    // o.error() is streamed only when the assertion fails, that is, only when the expected object
    // holds an error.
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->pool, "http://p:1");
    EXPECT_EQ(o->address, "A");
    EXPECT_EQ(o->worker, "w");
    EXPECT_EQ(o->dev_address, "D");
    EXPECT_EQ(o->threads, 3u);
    EXPECT_EQ(o->wait_ms, 7u);
    EXPECT_EQ(o->stats_every, 0u);
    EXPECT_EQ(o->submit_threads, 0u);
    EXPECT_EQ(o->submit_queue, 9u);
    EXPECT_EQ(o->hashrate_hint, 2.5);
    EXPECT_EQ(o->dev_fee_period_s, 200u);
    EXPECT_TRUE(o->no_dev_fee);
}

TEST(MineOptionsScan, ValuesAreTakenWhateverTheyLookLike) {
    // The value of --worker is "--pool"; the scan goes on after it and the pool keeps its default.
    auto o = scan_mine_options(args({"--worker", "--pool", "--address", ""}), 1);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->worker, "--pool");
    EXPECT_EQ(o->pool, DEFAULT_POOL_URL);
    // An empty value is stored as given; the RunSettings tests show that settle_run_settings keeps
    // an empty address too.
    EXPECT_EQ(o->address, "");

    // A repeated string option overwrites the earlier one, so " x " is dropped untouched and the
    // final --address "y" is stored.
    o = scan_mine_options(args({"--pool", "", "--address", " x ", "--address", "y"}), 1);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->pool, "");
    EXPECT_EQ(o->address, "y");  // last wins, no trimming of earlier values matters
    // --worker keeps its padding. Trimming applies only to the hostname-file fallback and to the
    // dev address.
    o = scan_mine_options(args({"--worker", " padded "}), 1);
    EXPECT_EQ(o->worker, " padded ");
}

TEST(MineOptionsScan, U64Values) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> expected;
    };
    // Integer syntax is one optional leading '+', then decimal digits only, with leading zeros
    // allowed. The whole token must be consumed and the value must fit in u64, so
    // 18446744073709551616 (UINT64_MAX + 1) is refused rather than wrapped. Every failure reports
    // "invalid --threads: " followed by the raw token, even when it is empty.
    const Case cases[] = {
        {"8", 8},
        {"+8", 8},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
        {"4k", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"1_000", std::nullopt},
        {"+", std::nullopt},
        {"++4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto o = scan_mine_options(args({"--threads", c.value}), 1);
        if (c.expected) {
            ASSERT_TRUE(o.has_value()) << c.value;
            EXPECT_EQ(o->threads, *c.expected) << c.value;
        } else {
            ASSERT_FALSE(o.has_value()) << c.value;
            EXPECT_EQ(o.error(), std::string("invalid --threads: ") + c.value);
        }
    }
}

TEST(MineOptionsScan, RefusalMessages) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // "--threads 0" passes the syntax check. The > 0 rule is applied only to the final value after
    // scanning ends: "0 then 2" succeeds, "4 then 0" fails, and "0 then --bogus" reports the
    // unknown option, because scanning stops at it first. Option names are case-sensitive, the "="
    // form is unknown, and an option in last place with no token after it gives "expects a value".
    const Case cases[] = {
        {args({"--bogus"}), "unknown option: --bogus"},
        {args({"--threads=4"}), "unknown option: --threads=4"},
        {args({"stray"}), "unknown option: stray"},
        {args({"-t", "4"}), "unknown option: -t"},
        {args({"--POOL", "x"}), "unknown option: --POOL"},
        {args({"--threads", "0", "--bogus"}), "unknown option: --bogus"},
        {args({"--threads", "4", "--threads", "0"}), "--threads must be > 0"},
        {args({"--threads", "0"}), "--threads must be > 0"},
        {args({"--threads", "0", "--threads", "2"}), ""},
        {args({"--worker"}), "--worker expects a value"},
        {args({"--pool"}), "--pool expects a value"},
        {args({"--address", "a", "--hashrate-hint"}), "--hashrate-hint expects a value"},
        {args({"--wait-ms", "x"}), "invalid --wait-ms: x"},
        {args({"--stats-every", "-1"}), "invalid --stats-every: -1"},
        {args({"--submit-threads", "1.0"}), "invalid --submit-threads: 1.0"},
        {args({"--submit-queue", "9 9"}), "invalid --submit-queue: 9 9"},
        {args({"--dev-fee-period-s", "1e3"}), "invalid --dev-fee-period-s: 1e3"},
        {args({"--hashrate-hint", "0x10"}), "invalid --hashrate-hint: 0x10"},
        {args({"--hashrate-hint", ""}), "invalid --hashrate-hint: "},
        // The first refusal ends the scan.
        {args({"--wait-ms", "x", "--bogus"}), "invalid --wait-ms: x"},
    };
    for (const auto& c : cases) {
        const auto o = scan_mine_options(c.argv, 1);
        // An empty expected message marks a case that must succeed.
        if (c.message.empty()) {
            EXPECT_TRUE(o.has_value());
        } else {
            ASSERT_FALSE(o.has_value()) << c.message;
            EXPECT_EQ(o.error(), c.message);
        }
    }
}

TEST(MineOptionsScan, FloatSyntax) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // parse_f64 accepts an optional sign, digits on at least one side of an optional point, and an
    // exponent only if it has digits. It also accepts "inf" or "infinity" in any case. Overflow
    // such as 1e999 saturates to ±inf instead of failing, while hex, blanks, suffixes, a doubled
    // sign and "nan(...)" are refused.
    const Case cases[] = {
        {"1e3", true, 1000.0},     {".5", true, 0.5},        {"5.", true, 5.0},      {"-5", true, -5.0},
        {"+2.25", true, 2.25},     {"1E+2", true, 100.0},    {"1e-2", true, 0.01},   {"-inf", true, -inf},
        {"INFinity", true, inf},   {"+Inf", true, inf},      {"1e999", true, inf},   {"-1e999", true, -inf},
        {"0", true, 0.0},          {"", false, 0},           {".", false, 0},        {"e5", false, 0},
        {"1e", false, 0},          {"1e+", false, 0},        {"1..2", false, 0},     {"1.2.3", false, 0},
        {"0x10", false, 0},        {" 1", false, 0},         {"1 ", false, 0},       {"1_0", false, 0},
        {"infx", false, 0},        {"in", false, 0},         {"--1", false, 0},      {"+-1", false, 0},
        {"1f", false, 0},          {"nan(1)", false, 0},
    };
    for (const auto& c : cases) {
        const auto v = parse_f64(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
    // NaN is checked with isnan because NaN never compares equal, so EXPECT_EQ would fail. It is
    // accepted in any case and with either sign.
    for (const char* nan_text : {"NaN", "nan", "-NAN", "+nAn"}) {
        const auto v = parse_f64(nan_text);
        ASSERT_TRUE(v.has_value()) << nan_text;
        EXPECT_TRUE(std::isnan(*v)) << nan_text;
    }
    // The scan stores -inf as the hint unchanged, since no range check is made at this layer.
    const auto o = scan_mine_options(args({"--hashrate-hint", "-inf"}), 1);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->hashrate_hint, -inf);
}

TEST(MineOptionsList, TwelveLinesWithTheirColumns) {
    const std::string text = mine_options_text();
    const std::string expected =
        "mine : --pool <url>            getwork URL of the pool (default http://127.0.0.1:9412)\n"
        "       --address <SS58>       credited Zelmora address (REQUIRED)\n"
        "       --worker <name>        worker name (default: hostname)\n"
        "       --threads <N>          worker threads (default: all available cores)\n"
        "       --wait-ms <ms>         getBlockTemplate long-poll (default 20000)\n"
        "       --stats-every <s>      stats period (default 10)\n"
        "       --submit-threads <N>   max concurrent HTTP submissions (default 4)\n"
        "       --submit-queue <N>     max pending candidates, weakest dropped beyond (default 64)\n"
        "       --hashrate-hint <H/s>  hashrate announced until measured (default 0)\n"
        "       --dev-address <SS58>   override the dev fee address (testing)\n"
        "       --dev-fee-period-s <s> dev fee period, multiple of 100 (default 1000 = 970 s + 30 s)\n"
        "       --no-dev-fee           internal rigs only (requires ZAZEDO_VUZUDUZA=1)\n";
    // The whole listing is compared, so any change of wording, default or order must be made here
    // too.
    EXPECT_EQ(text, expected);
    // Description columns: 31 on the first line, 30 on the others.
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // The first line carries the "mine : " prefix and the others a seven-space indent, so the
        // description starts one column later on the first line. For example, "--dev-fee-period-s
        // <s>" is 22 characters; after the indent it ends at index 28, leaving index 29 as the
        // only separating space and the text at 30.
        const std::size_t column = n == 0 ? 31 : 30;
        ASSERT_GT(line.size(), column);
        EXPECT_EQ(line[column - 1], ' ') << n;
        EXPECT_NE(line[column], ' ') << n;
        ++n;
    }
    EXPECT_EQ(n, 12);
}

TEST(MineOptionsDeath, RefusalPrintsMessageAndListThenStatus2) {
    // The threadsafe style re-runs the test binary for the child process instead of forking the
    // current process. The regex only has to match somewhere in stderr, so these cases pin the
    // message line, not the option list printed with it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parse_mine_options(args({"--threads", "4", "--threads", "0"})), testing::ExitedWithCode(2),
                "--threads must be > 0\n");
    EXPECT_EXIT(parse_mine_options(args({"--pool"})), testing::ExitedWithCode(2), "--pool expects a value\n");
}

class CgroupFiles : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name make the directory unique across parallel runs and tests.
        // remove_all first clears anything left by an earlier run that crashed.
        root_ = std::filesystem::temp_directory_path() /
                ("vzo-cgroup-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& rel, const std::string& text) {
        const auto path = root_ / rel;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before cgroup_cpu_limit reads it.
        std::ofstream(path) << text;
    }
    std::filesystem::path root_;
};

TEST_F(CgroupFiles, V2QuotaIsRoundedUpAndTheSmallestAncestorWins) {
    write("cpu.max", "max 100000\n");
    // Version 2 files hold "quota period", and "max" means no quota at that level. The root alone
    // with "max" gives no limit.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "0::/\n"), std::nullopt);
    write("a/cpu.max", "250000 100000\n");
    // The quota is rounded up to whole CPUs: 250000 / 100000 = 2.5, which becomes 3.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "0::/a\n"), 3u);
    write("a/b/cpu.max", "max 100000\n");
    // The levels from the group up to the root are all read and the smallest limit wins, so the
    // unlimited child still gets its parent's 3. A child quota of 50000 / 100000 = 0.5 rounds up
    // to 1.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "0::/a/b\n"), 3u);  // the parent's quota still binds
    write("a/b/cpu.max", "50000 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "0::/a/b\n"), 1u);
}

TEST_F(CgroupFiles, V1QuotaAndBadFiles) {
    write("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "400000\n");
    write("cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n");
    // In version 1, the line whose controller list holds "cpu" picks a directory named after that
    // field. Here 400000 / 100000 = 4, and the memory line is ignored.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "4:cpu,cpuacct:/docker/x\n3:memory:/docker/x\n"), 4u);
    write("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n");
    // A quota of -1 means unlimited, so no limit is reported.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "4:cpu,cpuacct:/docker/x\n"), std::nullopt);
    write("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "100000\n");
    write("cpu,cpuacct/docker/x/cpu.cfs_period_us", "0\n");
    // A period of 0 yields no limit instead of a division.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "4:cpu,cpuacct:/docker/x\n"), std::nullopt);
    // A line for another controller, garbage, or nothing at all: no limit.
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "3:memory:/docker/x\n"), std::nullopt);
    EXPECT_EQ(cgroup_cpu_limit(root_.string(), "garbage\n::\n"), std::nullopt);
    // A missing root directory is not an error; it also means no limit.
    EXPECT_EQ(cgroup_cpu_limit((root_ / "missing").string(), "0::/a\n"), std::nullopt);
}

TEST(AvailableProcessors, AtLeastOneAndNotMoreThanTheAffinityMask) {
    const std::uint64_t n = available_processors();
    EXPECT_GE(n, 1u);
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity call fails, only the lower bound of 1 is checked.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        EXPECT_LE(n, static_cast<std::uint64_t>(CPU_COUNT(&set)));
    }
}

}  // namespace
}  // namespace vzo
