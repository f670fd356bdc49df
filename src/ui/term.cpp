#include "ui/term.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vzo {
namespace {

std::once_flag color_once;
bool color_decided_value = false;
// -1: no override; 0 / 1: forced by a test.
std::atomic<int> color_override{-1};

std::mutex stdout_mutex;
std::mutex stderr_mutex;
std::function<void(std::string_view)> capture_sink;  // guarded by stdout_mutex

bool detect_color() {
    // Presence alone counts, whatever the value (empty or not UTF-8 included).
    if (std::getenv("NO_COLOR") != nullptr) return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

// Writes everything or reports the errno of the failure (0 on success).
int write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor inherited from the parent: wait until it drains.
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

}  // namespace

bool colors_enabled() {
    int forced = color_override.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    std::call_once(color_once, [] { color_decided_value = detect_color(); });
    return color_decided_value;
}

std::string paint(std::string_view color, std::string_view text) {
    if (color.empty() || !colors_enabled()) return std::string(text);
    return fmt::format("{}{}{}", color, text, ANSI_RESET);
}

std::string paint_bold(std::string_view color, std::string_view text) {
    if (color.empty() || !colors_enabled()) return std::string(text);
    return fmt::format("{}{}{}{}", ANSI_BOLD, color, text, ANSI_RESET);
}

void print_out(std::string_view text) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    if (capture_sink) {
        capture_sink(text);
        return;
    }
    int err = write_all(STDOUT_FILENO, text);
    if (err != 0) {
        // Output is the product here: a run that cannot report must not go on silently.
        std::string msg = fmt::format("failed printing to stdout: {}\n", std::strerror(err));
        {
            std::lock_guard<std::mutex> elock(stderr_mutex);
            write_all(STDERR_FILENO, msg);
        }
        ::_exit(1);
    }
}

void print_err(std::string_view text) {
    std::lock_guard<std::mutex> lock(stderr_mutex);
    // Nowhere left to report a failing stderr.
    (void)write_all(STDERR_FILENO, text);
}

void set_output_capture(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    capture_sink = std::move(sink);
}

void force_colors_for_tests(std::optional<bool> enabled) {
    color_override.store(enabled ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace vzo
