/*
 * Reports an exception that escaped to a catch block: rethrowing it picks a message, then one line
 * is built in a fixed stack buffer and written straight to standard error with write(2), so no
 * step needs the heap.
 */
#include "main/last_resort.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace vzo {

void report_escaped_exception(const char* where) noexcept {
    const char* what = "unknown exception";
    try {
        // A bare rethrow needs an exception in flight, so this function may only be called from
        // inside a catch block.
        throw;
    } catch (const std::bad_alloc&) {
        what = "out of memory";
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    char line[512];
    std::size_t n = 0;
    const auto add = [&](const char* text) {
        // Each piece is clipped so that n never passes 511; later pieces that do not fit are
        // dropped, and the line needs no terminating NUL because write takes the length n.
        const std::size_t len = std::min(std::strlen(text), sizeof line - 1 - n);
        std::memcpy(line + n, text, len);
        n += len;
    };
    add("error: ");
    if (where != nullptr) {
        add(where);
        add(": ");
    }
    add(what);
    add("\n");
    // Partial writes are resumed from where they stopped; an error or a zero-byte write ends the
    // loop and the rest of the line is lost.
    for (std::size_t sent = 0; sent < n;) {
        const ssize_t w = ::write(STDERR_FILENO, line + sent, n - sent);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
    }
}

}  // namespace vzo
