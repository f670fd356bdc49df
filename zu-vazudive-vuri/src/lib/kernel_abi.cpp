/*
 * Writes a failed equality check to stderr as a single formatted block, flushes it, then aborts.
 */
#include "zvv/kernel_abi.h"

#include <cstdio>
#include <cstdlib>

namespace zvv {

void assert_eq_failed(const char* unit, const char* what, std::uint64_t left, std::uint64_t right) {
    // One write so that concurrent threads cannot interleave the lines.
    char msg[512];
    const int n = std::snprintf(msg, sizeof msg,
                                "assertion `left == right` failed in %s: %s\n  left: %llu\n right: %llu\n",
                                unit, what, static_cast<unsigned long long>(left),
                                static_cast<unsigned long long>(right));
    if (n > 0) {
        // snprintf returns the untruncated length, so an overlong message is written as its first
        // 511 bytes, without the terminator.
        std::fwrite(msg, 1, static_cast<std::size_t>(n) < sizeof msg ? static_cast<std::size_t>(n) : sizeof msg - 1,
                    stderr);
        std::fflush(stderr);
    }
    std::abort();
}

}  // namespace zvv
