// Peak resident memory of a piece of work, measured in a forked child so that nothing the test
// process did before counts, and the child's peak is its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VZO_RSS_MEANINGLESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VZO_RSS_MEANINGLESS 1
#endif
#endif

namespace vzo::test {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

struct MeasuredChild {
    long growth_kib = -1;  // how far the peak rose above the resident size before `work`
    std::string output;    // what `work` returned
};

// Runs `work` in a forked child; growth_kib stays -1 when the child died before reporting.
inline MeasuredChild measure_in_child(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(fds[0]);
        // "5" resets the peak to the current resident size.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long base = status_kib("VmRSS");
        const std::string out = work();
        const std::string bytes = std::to_string(status_kib("VmHWM") - base) + "\n" + out;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    MeasuredChild result;
    const auto eol = bytes.find('\n');
    if (!WIFEXITED(status) || eol == std::string::npos) return result;
    result.growth_kib = std::stol(bytes.substr(0, eol));
    result.output = bytes.substr(eol + 1);
    return result;
}

}  // namespace vzo::test
