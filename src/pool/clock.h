// Monotonic time and sleeping, replaceable in tests so minutes of back-off run in milliseconds.
#pragma once

#include <chrono>

namespace vzo {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
Clock& steady_clock_instance();

}  // namespace vzo
