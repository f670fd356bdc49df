#include "devfee/dev_fee.h"

#include <utility>

#ifndef VZO_DEV_ADDRESS
#define VZO_DEV_ADDRESS "REPLACE_WITH_DEV_ADDRESS"
#endif

namespace vzo {

const char* const DEV_ADDRESS = VZO_DEV_ADDRESS;

namespace {

std::chrono::nanoseconds elapsed_since(DevFeeSchedule::time_point from, DevFeeSchedule::time_point to) {
    // A caller's clock reading older than the last tick counts as no time at all.
    if (to <= from) return std::chrono::nanoseconds{0};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

}  // namespace

DevFeeSchedule::DevFeeSchedule(std::optional<std::string> dev_address, std::chrono::seconds period,
                               std::chrono::seconds dev_window, time_point now)
    : dev_address_(std::move(dev_address)), period_(period), dev_window_(dev_window), last_tick_(now) {}

bool DevFeeSchedule::is_enabled() const {
    return dev_address_.has_value() && dev_window_.count() > 0;
}

std::chrono::nanoseconds DevFeeSchedule::user_phase() const {
    if (dev_window_ >= period_) return std::chrono::nanoseconds{0};
    return period_ - dev_window_;
}

bool DevFeeSchedule::advance(time_point now) {
    std::lock_guard lock(mutex_);
    const auto elapsed = elapsed_since(last_tick_, now);
    last_tick_ = now;
    (dev_active_ ? dev_accumulated_ : user_accumulated_) += elapsed;

    if (!is_enabled()) {
        dev_active_ = false;
        return false;
    }

    // Each switch spends exactly one phase of the account that completed it; the excess is
    // carried, so a long pause may end several sessions at once. Terminates because the
    // developer window is non-zero and every full cycle spends one window.
    const auto user = user_phase();
    const std::chrono::nanoseconds dev = dev_window_;
    for (;;) {
        if (!dev_active_) {
            if (user_accumulated_ < user) break;
            user_accumulated_ -= user;
            dev_active_ = true;
        } else {
            if (dev_accumulated_ < dev) break;
            dev_accumulated_ -= dev;
            dev_active_ = false;
        }
    }
    return dev_active_;
}

std::optional<std::uint64_t> DevFeeSchedule::ms_until_switch(time_point now) const {
    if (!is_enabled()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto elapsed = elapsed_since(last_tick_, now);
    const std::chrono::nanoseconds phase = dev_active_ ? std::chrono::nanoseconds(dev_window_) : user_phase();
    const auto spent = (dev_active_ ? dev_accumulated_ : user_accumulated_) + elapsed;
    if (spent >= phase) return std::uint64_t{0};
    return static_cast<std::uint64_t>((phase - spent).count() / 1'000'000);
}

}  // namespace vzo
