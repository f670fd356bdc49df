/*
 * Hands out one function-local static SteadyClock that forwards to std::chrono::steady_clock and
 * std::this_thread::sleep_for.
 */
#include "pool/clock.h"

#include <thread>

namespace vzo {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock_instance() {
    static SteadyClock clock;
    return clock;
}

}  // namespace vzo
