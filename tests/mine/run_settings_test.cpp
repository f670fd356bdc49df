/*
 * Tests settle_run_settings, which turns MineOptions into run settings or a RunError. Its inputs
 * (the value of the variable named in the --no-dev-fee message, the built-in dev address and the
 * hostname file path) are passed as arguments, so the tests do not depend on the real environment
 * or host. Checks run in a fixed order and the first failure is returned; with the fee off, the
 * dev address and period are not checked. Also covered are the worker-name fallback from the
 * hostname file, run_mine's first check and the way RunError::display joins its causes.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "main/mine.h"

namespace vzo {
namespace {

// Any dev address equal to this value is refused, whether it is built in or passed explicitly.
constexpr const char* PLACEHOLDER = "REPLACE_WITH_DEV_ADDRESS";
constexpr const char* REAL_DEV = "5DevAddressDevAddressDevAddressDevAddressDevAddr";
// hostname_worker_name gives "cpu" for this missing file, so worker names never depend on the
// machine running the tests.
const std::string NO_HOSTNAME = "/nonexistent/vzo-hostname";

const std::string ADDRESS_ERROR = "--address required (Zelmora SS58 address)";
const std::string NO_FEE_ERROR =
    "--no-dev-fee is reserved for internal rigs (ZAZEDO_VUZUDUZA=1): the 3% (mining time) dev fee cannot be "
    "disabled otherwise";
const std::string DEV_ADDRESS_ERROR =
    "dev address not configured (DEV_ADDRESS = « REPLACE_WITH_DEV_ADDRESS »): rebuild with the final Zelmora "
    "address in src/devfee, or pass it with --dev-address <SS58>";
std::string period_error(std::uint64_t period) {
    return "--dev-fee-period-s " + std::to_string(period) +
           ": the period must be a multiple of 100 s (dev window = period × 3/100 = 3% exactly)";
}

MineOptions with_address() {
    MineOptions o;
    o.address = "addr";
    return o;
}

TEST(RunSettings, ErrorsComeInTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        MineOptions options;
        std::optional<std::string_view> env;
        const char* builtin;
        std::string error;
    };
    // Fails every check at once, so only the first check in the order (the address) can be
    // reported.
    MineOptions none;  // no address, everything else wrong too
    none.no_dev_fee = true;
    none.dev_fee_period_s = 0;

    MineOptions refused = with_address();
    refused.no_dev_fee = true;
    refused.dev_fee_period_s = 50;

    MineOptions placeholder_and_period = with_address();
    placeholder_and_period.dev_fee_period_s = 50;

    MineOptions spaces = with_address();
    spaces.dev_address = "   \t ";

    MineOptions explicit_placeholder = with_address();
    explicit_placeholder.dev_address = PLACEHOLDER;

    MineOptions bad_period = with_address();
    bad_period.dev_address = REAL_DEV;
    bad_period.dev_fee_period_s = 0;
    MineOptions period_50 = bad_period;
    period_50.dev_fee_period_s = 50;
    MineOptions period_1050 = bad_period;
    period_1050.dev_fee_period_s = 1050;

    // Only the exact value "1" unlocks --no-dev-fee; "1 ", "true", an empty string and an unset
    // variable are all refused. A blank dev address trims to empty and falls back to the built-in
    // one, which is refused if it is the placeholder or blank. The period must be a nonzero
    // multiple of 100, and the placeholder error comes before the period error.
    const Case cases[] = {
        {"missing address first", none, std::nullopt, PLACEHOLDER, ADDRESS_ERROR},
        {"no-dev-fee, variable unset", refused, std::nullopt, PLACEHOLDER, NO_FEE_ERROR},
        {"no-dev-fee, '1 '", refused, "1 ", PLACEHOLDER, NO_FEE_ERROR},
        {"no-dev-fee, 'true'", refused, "true", PLACEHOLDER, NO_FEE_ERROR},
        {"no-dev-fee, empty", refused, "", PLACEHOLDER, NO_FEE_ERROR},
        {"placeholder before period", placeholder_and_period, "1", PLACEHOLDER, DEV_ADDRESS_ERROR},
        {"spaces fall back to the placeholder", spaces, std::nullopt, PLACEHOLDER, DEV_ADDRESS_ERROR},
        {"blank built-in address", spaces, std::nullopt, "  ", DEV_ADDRESS_ERROR},
        {"explicit placeholder", explicit_placeholder, std::nullopt, REAL_DEV, DEV_ADDRESS_ERROR},
        {"period 0", bad_period, std::nullopt, PLACEHOLDER, period_error(0)},
        {"period 50", period_50, std::nullopt, PLACEHOLDER, period_error(50)},
        {"period 1050", period_1050, std::nullopt, PLACEHOLDER, period_error(1050)},
    };
    for (const auto& c : cases) {
        const auto s = settle_run_settings(c.options, c.env, c.builtin, NO_HOSTNAME);
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error().display(), c.error) << c.name;
    }
}

TEST(RunSettings, FeeOffSkipsTheAddressAndPeriodChecks) {
    MineOptions o = with_address();
    o.no_dev_fee = true;
    o.dev_fee_period_s = 150;
    // With the fee off, period 150 is accepted without the multiple-of-100 rule, and the result
    // has no dev address, period 1 and window 0.
    const auto s = settle_run_settings(o, "1", PLACEHOLDER, NO_HOSTNAME);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_FALSE(s->fee_on);
    EXPECT_FALSE(s->dev_address.has_value());
    EXPECT_EQ(s->period_s, 1u);
    EXPECT_EQ(s->window_s, 0u);
}

TEST(RunSettings, FeeOnWindowsAndDevAddress) {
    struct Case {
        std::uint64_t period;
        std::uint64_t window;
    };
    // The largest multiple of 100 that a u64 holds: the window is computed without overflow.
    for (const Case c : {Case{100, 3}, Case{1000, 30}, Case{200, 6}, Case{12300, 369},
                         Case{18446744073709551600u, 553402322211286548u}}) {
        MineOptions o = with_address();
        // Surrounding blanks and the newline of --dev-address are trimmed before use.
        o.dev_address = std::string("  ") + REAL_DEV + "\n";
        o.dev_fee_period_s = c.period;
        // The variable does not matter without --no-dev-fee.
        const auto s = settle_run_settings(o, "1", PLACEHOLDER, NO_HOSTNAME);
        ASSERT_TRUE(s.has_value()) << c.period;
        EXPECT_TRUE(s->fee_on);
        EXPECT_EQ(s->dev_address, REAL_DEV);
        EXPECT_EQ(s->period_s, c.period);
        EXPECT_EQ(s->window_s, c.window) << c.period;
    }
    // No --dev-address: the built-in one, trimmed.
    const auto s = settle_run_settings(with_address(), std::nullopt, " 5Builtin ", NO_HOSTNAME);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->dev_address, "5Builtin");
}

// The user address is only required to be present; it is neither trimmed nor checked for
// emptiness.
TEST(RunSettings, AddressIsKeptUnchangedEvenWhenEmpty) {
    MineOptions o;
    o.address = "";
    o.dev_address = REAL_DEV;
    auto s = settle_run_settings(o, std::nullopt, PLACEHOLDER, NO_HOSTNAME);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->address, "");
    o.address = " a ";
    s = settle_run_settings(o, std::nullopt, PLACEHOLDER, NO_HOSTNAME);
    EXPECT_EQ(s->address, " a ");
}

class HostnameFile : public testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("vzo-hostname-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
    }
    void TearDown() override { std::filesystem::remove(path_); }
    // Written in binary mode so that the "\r" and non-ASCII bytes of each case reach the file
    // unchanged.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string path_;
};

TEST_F(HostnameFile, WorkerNameCases) {
    struct Case {
        const char* contents;
        const char* expected;
    };
    // The name is trimmed of white space, including CR and the non-ASCII white space of the third
    // case. An empty, blank or non-UTF-8 result becomes "cpu", while valid non-ASCII letters are
    // kept.
    const Case cases[] = {
        {"rig-07\n", "rig-07"},
        {"  rig 07 \r\n", "rig 07"},
        {"\xC2\xA0rig\xE2\x80\x83\n", "rig"},  // Unicode white space is trimmed too
        {"   \n\t", "cpu"},
        {"", "cpu"},
        {"bad\xFFname\n", "cpu"},  // not UTF-8
        {"h\xC3\xA9te\n", "h\xC3\xA9te"},
    };
    for (const auto& c : cases) {
        write(c.contents);
        EXPECT_EQ(hostname_worker_name(path_), c.expected) << c.contents;
        // Without --worker the runner uses the file; with an empty --worker it stays empty.
        MineOptions o = with_address();
        o.dev_address = REAL_DEV;
        // The result is dereferenced without a check, because REAL_DEV and an address make every
        // check pass.
        EXPECT_EQ(settle_run_settings(o, std::nullopt, PLACEHOLDER, path_)->worker, c.expected);
        o.worker = "";
        EXPECT_EQ(settle_run_settings(o, std::nullopt, PLACEHOLDER, path_)->worker, "");
    }
    EXPECT_EQ(hostname_worker_name(NO_HOSTNAME), "cpu");
    // Reading a directory fails like a missing file, so it also gives "cpu".
    EXPECT_EQ(hostname_worker_name("/"), "cpu");  // a directory cannot be read as a file
}

TEST(RunMine, MissingAddressIsReportedBeforeAnythingElse) {
    MineOptions o;
    o.no_dev_fee = true;
    // The address error is reported even though no_dev_fee is set without its variable, because
    // the address check comes first.
    const auto r = run_mine(true, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), ADDRESS_ERROR);
}

TEST(RunError, DisplayJoinsCauses) {
    EXPECT_EQ((RunError{"top", {}}).display(), "top");
    // display joins the message and each cause, in order, with ": ".
    EXPECT_EQ((RunError{"top", {"middle", "root"}}).display(), "top: middle: root");
}

}  // namespace
}  // namespace vzo
