#include "devfee/dev_fee.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vzo {
namespace {

using namespace std::chrono_literals;
using tp = DevFeeSchedule::time_point;

const tp T0 = tp{} + 1000h;  // far from the clock's epoch, so earlier instants stay representable

DevFeeSchedule enabled(std::uint64_t period_s, tp start = T0) {
    return DevFeeSchedule(std::string("dev-addr"), std::chrono::seconds(period_s),
                          std::chrono::seconds(period_s / 100 * 3), start);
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
    EXPECT_EQ(s.dev_window(), 3s);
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

}  // namespace
}  // namespace vzo
