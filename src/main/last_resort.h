// What is left when an exception escapes a command or a thread: a message and status 1.
#pragma once

namespace vzo {

// Writes "error: " and the exception in flight (called from a catch block) to standard error,
// without allocating: the usual cause is that memory ran out.
void report_escaped_exception(const char* where) noexcept;

}  // namespace vzo
