// Developer-fee session schedule by elapsed monotonic time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vzo {

inline constexpr double DEV_FEE_PERCENT = 3.0;
inline constexpr std::uint64_t DEV_FEE_PERIOD_STEP_S = 100;
inline constexpr std::uint64_t DEV_FEE_PERIOD_DEFAULT_S = 1000;
inline constexpr const char* DEV_ADDRESS_PLACEHOLDER = "REPLACE_WITH_DEV_ADDRESS";

// Compiled-in developer address (set at configure time with -DVZO_DEV_ADDRESS=...).
extern const char* const DEV_ADDRESS;

class DevFeeSchedule {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // Any u64 of seconds is accepted: phases too long for the clock's nanoseconds last for ever.
    DevFeeSchedule(std::optional<std::string> dev_address, std::uint64_t period_s, std::uint64_t dev_window_s,
                   time_point now);
    DevFeeSchedule(std::optional<std::string> dev_address, std::chrono::seconds period, std::chrono::seconds dev_window,
                   time_point now);

    bool is_enabled() const;
    // True when the developer session is active after the call.
    bool advance(time_point now);
    // Whole milliseconds left in the active session; none when disabled.
    std::optional<std::uint64_t> ms_until_switch(time_point now) const;

    const std::optional<std::string>& dev_address() const { return dev_address_; }
    std::uint64_t period_s() const { return period_s_; }
    std::uint64_t dev_window_s() const { return dev_window_s_; }

private:
    std::optional<std::string> dev_address_;
    std::uint64_t period_s_;
    std::uint64_t dev_window_s_;
    std::chrono::nanoseconds user_phase_;
    std::chrono::nanoseconds dev_phase_;
    mutable std::mutex mutex_;
    time_point last_tick_;
    std::chrono::nanoseconds user_accumulated_{0};
    std::chrono::nanoseconds dev_accumulated_{0};
    bool dev_active_ = false;
};

}  // namespace vzo
