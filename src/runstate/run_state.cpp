/*
 * Defines the process-wide shutdown flag and the signal handler that sets it.
 */
#include "runstate/run_state.h"

namespace vzo {

std::atomic<bool> SIGNAL_SHUTDOWN{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_shutdown_signal(int) { SIGNAL_SHUTDOWN.exchange(true); }

}  // namespace vzo
