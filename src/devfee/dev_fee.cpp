#include "devfee/dev_fee.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#ifndef VZO_DEV_ADDRESS
#define VZO_DEV_ADDRESS "REPLACE_WITH_DEV_ADDRESS"
#endif

namespace vzo {

const char* const DEV_ADDRESS = VZO_DEV_ADDRESS;

namespace {

using ns = std::chrono::nanoseconds;
static_assert(std::is_same_v<DevFeeSchedule::time_point::duration, ns>);

constexpr ns NS_MAX = ns::max();

ns saturating_ns(std::uint64_t seconds) {
    constexpr std::uint64_t max_s = static_cast<std::uint64_t>(NS_MAX.count()) / 1'000'000'000;
    return seconds > max_s ? NS_MAX : ns(static_cast<ns::rep>(seconds * 1'000'000'000));
}

ns saturating_add(ns a, ns b) { return a > NS_MAX - b ? NS_MAX : a + b; }

// A caller's clock reading older than the last tick counts as no time at all; the difference of
// two extreme instants is taken in unsigned arithmetic, which cannot overflow.
ns elapsed_since(DevFeeSchedule::time_point from, DevFeeSchedule::time_point to) {
    if (to <= from) return ns{0};
    const std::uint64_t d = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                            static_cast<std::uint64_t>(from.time_since_epoch().count());
    return d > static_cast<std::uint64_t>(NS_MAX.count()) ? NS_MAX : ns(static_cast<ns::rep>(d));
}

// Whole phases an account covers; a phase of zero is covered any number of times.
std::uint64_t whole_phases(ns account, ns phase) {
    if (phase.count() == 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(account / phase);
}

std::uint64_t seconds_of(std::chrono::seconds s) { return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0; }

}  // namespace

DevFeeSchedule::DevFeeSchedule(std::optional<std::string> dev_address, std::uint64_t period_s,
                               std::uint64_t dev_window_s, time_point now)
    : dev_address_(std::move(dev_address)),
      period_s_(period_s),
      dev_window_s_(dev_window_s),
      user_phase_(saturating_ns(period_s > dev_window_s ? period_s - dev_window_s : 0)),
      dev_phase_(saturating_ns(dev_window_s)),
      last_tick_(now) {}

DevFeeSchedule::DevFeeSchedule(std::optional<std::string> dev_address, std::chrono::seconds period,
                               std::chrono::seconds dev_window, time_point now)
    : DevFeeSchedule(std::move(dev_address), seconds_of(period), seconds_of(dev_window), now) {}

bool DevFeeSchedule::is_enabled() const { return dev_address_.has_value() && dev_window_s_ > 0; }

bool DevFeeSchedule::advance(time_point now) {
    std::lock_guard lock(mutex_);
    const auto elapsed = elapsed_since(last_tick_, now);
    last_tick_ = now;
    ns& active = dev_active_ ? dev_accumulated_ : user_accumulated_;
    active = saturating_add(active, elapsed);

    if (!is_enabled()) {
        dev_active_ = false;
        return false;
    }

    // Each switch spends exactly one phase of the account that completed it; the excess is
    // carried, so a long pause may end several sessions at once. The sessions alternate, so the
    // switches are counted rather than made one by one: k whole (active, other) pairs, then one
    // more switch when the active account still covers its phase.
    ns& own = dev_active_ ? dev_accumulated_ : user_accumulated_;
    ns& other = dev_active_ ? user_accumulated_ : dev_accumulated_;
    const ns own_phase = dev_active_ ? dev_phase_ : user_phase_;
    const ns other_phase = dev_active_ ? user_phase_ : dev_phase_;
    const std::uint64_t own_n = whole_phases(own, own_phase);
    const std::uint64_t k = std::min(own_n, whole_phases(other, other_phase));
    // k never exceeds an account's whole phases, so neither product exceeds that account.
    own -= own_phase * static_cast<ns::rep>(own_phase.count() == 0 ? 0 : k);
    other -= other_phase * static_cast<ns::rep>(other_phase.count() == 0 ? 0 : k);
    if (own_n > k) {
        own -= own_phase;
        dev_active_ = !dev_active_;
    }
    return dev_active_;
}

std::optional<std::uint64_t> DevFeeSchedule::ms_until_switch(time_point now) const {
    if (!is_enabled()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto elapsed = elapsed_since(last_tick_, now);
    const ns phase = dev_active_ ? dev_phase_ : user_phase_;
    const ns spent = saturating_add(dev_active_ ? dev_accumulated_ : user_accumulated_, elapsed);
    if (spent >= phase) return std::uint64_t{0};
    return static_cast<std::uint64_t>((phase - spent).count() / 1'000'000);
}

}  // namespace vzo
