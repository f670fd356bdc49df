#include "devfee/dev_fee.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace vzo {
namespace {

using namespace std::chrono_literals;
using tp = DevFeeSchedule::time_point;

const tp T0 = tp{} + 1000h;  // far from the clock's epoch, so earlier instants stay representable

DevFeeSchedule enabled(std::uint64_t period_s, tp start = T0) {
    return DevFeeSchedule(std::string("dev-addr"), period_s, period_s / 100 * 3, start);
}

TEST(DevAddress, IsTheConfiguredOne) {
    ASSERT_NE(DEV_ADDRESS, nullptr);
    const std::string configured = CONFIGURED_DEV_ADDRESS;
    EXPECT_EQ(std::string(DEV_ADDRESS), configured.empty() ? DEV_ADDRESS_PLACEHOLDER : configured);
}

TEST(DevFeeSchedule, EnabledOnlyWithAddressAndNonZeroWindow) {
    EXPECT_TRUE(enabled(1000).is_enabled());
    EXPECT_FALSE(DevFeeSchedule(std::nullopt, 1s, 0s, T0).is_enabled());
    EXPECT_FALSE(DevFeeSchedule(std::string("a"), 1000s, 0s, T0).is_enabled());
    EXPECT_FALSE(DevFeeSchedule(std::nullopt, 1000s, 30s, T0).is_enabled());
}

TEST(DevFeeSchedule, TurnsEveryTwentySecondsWithDefaultPeriod) {
    auto s = enabled(1000);
    for (int t = 0; t <= 960; t += 20) {
        EXPECT_FALSE(s.advance(T0 + std::chrono::seconds(t))) << "at " << t << " s";
    }
    EXPECT_TRUE(s.advance(T0 + 980s));
    // The 10 s overrun stays in the user account; the developer window starts whole.
    EXPECT_EQ(s.ms_until_switch(T0 + 980s), 30000u);
    EXPECT_TRUE(s.advance(T0 + 1000s));
    EXPECT_EQ(s.ms_until_switch(T0 + 1000s), 10000u);
    EXPECT_FALSE(s.advance(T0 + 1020s));
    // 10 s carried over in each account: 970 - 10 s left.
    EXPECT_EQ(s.ms_until_switch(T0 + 1020s), 960000u);
}

TEST(DevFeeSchedule, ShortestPeriodGivesThreeSecondWindow) {
    auto s = enabled(100);
    EXPECT_EQ(s.dev_window_s(), 3u);
    EXPECT_EQ(s.ms_until_switch(T0), 97000u);
    EXPECT_FALSE(s.advance(T0 + 96999ms));
    EXPECT_TRUE(s.advance(T0 + 97s));
    EXPECT_EQ(s.ms_until_switch(T0 + 97s), 3000u);
    EXPECT_TRUE(s.advance(T0 + 99999ms));
    EXPECT_FALSE(s.advance(T0 + 100s));
    EXPECT_EQ(s.ms_until_switch(T0 + 100s), 97000u);
}

TEST(DevFeeSchedule, DisabledStaysUserAndHasNoSwitch) {
    DevFeeSchedule s(std::nullopt, 1s, 0s, T0);
    for (auto t : {0s, 1s, 100s, 5000s, 100000s}) {
        EXPECT_FALSE(s.advance(T0 + t));
        EXPECT_EQ(s.ms_until_switch(T0 + t), std::nullopt);
    }
    DevFeeSchedule no_address(std::nullopt, 1000s, 30s, T0);
    EXPECT_FALSE(no_address.advance(T0 + 2000s));
    EXPECT_EQ(no_address.ms_until_switch(T0 + 2000s), std::nullopt);
}

TEST(DevFeeSchedule, MsUntilSwitchIsTruncatedAndNeverNegative) {
    struct Case {
        std::chrono::nanoseconds accumulated;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {900s, 70000},
        {969999500us, 0},  // 0.5 ms left truncates to 0
        {969998999999ns, 1},
        {0s, 970000},
    };
    for (const auto& c : cases) {
        auto s = enabled(1000);
        s.advance(T0 + c.accumulated);
        EXPECT_EQ(s.ms_until_switch(T0 + c.accumulated), c.expected) << c.accumulated.count();
    }
    // Time since the last advance counts too, and a past instant counts as none.
    auto s = enabled(1000);
    s.advance(T0 + 900s);
    EXPECT_EQ(s.ms_until_switch(T0 + 950s), 20000u);
    EXPECT_EQ(s.ms_until_switch(T0 + 2000s), 0u);
    EXPECT_EQ(s.ms_until_switch(T0 + 100s), 70000u);
}

TEST(DevFeeSchedule, LongGapCarriesOverIntoFollowingWindows) {
    auto s = enabled(1000);
    EXPECT_TRUE(s.advance(T0 + 2000s));  // 2000 - 970 = 1030 s left in the user account
    EXPECT_EQ(s.ms_until_switch(T0 + 2000s), 30000u);
    // Window complete: 1030 s covers another user phase, so the next window starts at once.
    EXPECT_TRUE(s.advance(T0 + 2030s));
    EXPECT_EQ(s.ms_until_switch(T0 + 2030s), 30000u);
    // Second window complete: 60 s left, below a user phase.
    EXPECT_FALSE(s.advance(T0 + 2060s));
    EXPECT_EQ(s.ms_until_switch(T0 + 2060s), 910000u);
}

TEST(DevFeeSchedule, ClockGoingBackwardsAddsNothing) {
    auto s = enabled(1000);
    EXPECT_FALSE(s.advance(T0 + 500s));
    EXPECT_FALSE(s.advance(T0 + 100s));  // earlier: nothing added, last tick moves back
    EXPECT_FALSE(s.advance(T0 + 569s));  // 500 + 469 = 969
    EXPECT_TRUE(s.advance(T0 + 570s));
}

TEST(DevFeeSchedule, WindowAsLongAsThePeriodStillTerminates) {
    // The runner refuses such periods; the schedule must not spin if one slips through.
    for (auto window : {100s, 150s}) {
        DevFeeSchedule s(std::string("a"), 100s, window, T0);
        EXPECT_TRUE(s.advance(T0 + 100000s));
        EXPECT_TRUE(s.advance(T0 + 100000s + window));
        EXPECT_EQ(s.ms_until_switch(T0 + 100000s + window), static_cast<std::uint64_t>(window / 1ms));
    }
}

TEST(DevFeeSchedule, OverDeveloperSessionsHonourThreePercentOverManyPeriods) {
    auto s = enabled(1000);
    std::chrono::seconds dev_time{0};
    tp t = T0;
    bool dev = s.advance(t);
    for (int i = 0; i < 100 * 1000 / 7; ++i) {  // 7 s turns over 100 periods
        const tp next = t + 7s;
        if (dev) dev_time += 7s;
        t = next;
        dev = s.advance(t);
    }
    const double share = static_cast<double>(dev_time.count()) / static_cast<double>((t - T0) / 1s);
    EXPECT_NEAR(share, 0.03, 0.001);
}

// Every period the option scan and the runner accept, up to the largest multiple of 100 that a
// u64 holds: the user session comes first, lasts its whole phase (or longer than the clock can
// count), and advance returns even at the clock's last instant.
TEST(DevFeeSchedule, ExtremePeriodsStartWithTheUserSession) {
    constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t NS_MAX_MS = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
    struct Case {
        std::uint64_t period_s;
        std::uint64_t first_ms;  // ms_until_switch at the start
        bool dev_at_clock_end;
    };
    const std::vector<Case> cases = {
        {100, 97'000, true},
        {9'223'372'000, 8'946'670'840'000, true},   // the user phase still fits the clock
        {9'508'630'900, 9'223'371'973'000, false},  // the longest that fits outlasts the clock
        {9'508'631'000, NS_MAX_MS, false},          // its nanoseconds no longer fit
        {9'223'372'036'854'775'800, NS_MAX_MS, false},
        {U64_MAX / 100 * 100, NS_MAX_MS, false},  // 18446744073709551600
    };
    const tp end = tp::max();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period_s);
        auto s = enabled(c.period_s);
        ASSERT_TRUE(s.is_enabled());
        EXPECT_EQ(s.dev_window_s(), c.period_s / 100 * 3);
        EXPECT_EQ(s.ms_until_switch(T0), c.first_ms);
        EXPECT_FALSE(s.advance(T0));
        EXPECT_FALSE(s.advance(T0 + 1s));
        EXPECT_EQ(s.advance(end), c.dev_at_clock_end);
        EXPECT_EQ(s.advance(end), c.dev_at_clock_end);
    }
}

// Switches are counted by division: a gap of a million periods in each account ends in the
// state the one-by-one rule gives, with what is left over.
TEST(DevFeeSchedule, GapsOfManyPeriodsAreSettledAtOnce) {
    auto s = enabled(100);  // 97 s user, 3 s developer
    // One user phase is spent on the first switch; 999999 whole phases stay in the account.
    EXPECT_TRUE(s.advance(T0 + 97'000'000s));
    // 1000000 windows at once: 999999 of them each pair with a user phase (the account is
    // then empty), the last ends the developer session with 0 s left.
    EXPECT_FALSE(s.advance(T0 + 97'000'000s + 3'000'000s));
    EXPECT_EQ(s.ms_until_switch(T0 + 100'000'000s), 97'000u);
    // And from the user side: 50 windows' worth carried in the developer account are spent one
    // per user phase until the user account runs short.
    auto t = enabled(100);
    EXPECT_TRUE(t.advance(T0 + 97s));
    EXPECT_FALSE(t.advance(T0 + 97s + 150s + 1s));  // 50 windows and 1 s: one is spent, 148 s carried
    EXPECT_EQ(t.ms_until_switch(T0 + 248s), 97'000u);
    // 148 s stayed in the developer account: ten user phases each meet a carried window at once.
    EXPECT_FALSE(t.advance(T0 + 248s + 970s));
    EXPECT_EQ(t.ms_until_switch(T0 + 1218s), 97'000u);
    EXPECT_FALSE(t.advance(T0 + 1218s + 97s));  // the next window, too, was already paid
}

}  // namespace
}  // namespace vzo
