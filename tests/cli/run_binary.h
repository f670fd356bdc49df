// Runs the real binary as a child process and captures its streams and status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vzo::testing {

struct RunResult {
    std::string out;
    std::string err;
    // Stays -1 unless the child exited normally; a result returned because the pipes could not be
    // made keeps -1 with signal 0.
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
};

struct RunOptions {
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    // Empty keeps the test's directory; a failing chdir exits the child with 127, like a failed
    // exec.
    std::string cwd;
    bool stdout_closed_pipe = false;  // stdout is a pipe whose reader is gone
    std::optional<rlim_t> address_space_limit;
    // Whole seconds of the monotonic clock, checked between polls of up to 500 ms, so a kill can
    // come over a second late.
    int timeout_s = 60;  // only against hangs
};

inline RunResult run_binary(const std::vector<std::string>& args, const RunOptions& opt = {}) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    // Closed before fork, so no process holds a read end and the child's writes to stdout fail
    // with EPIPE.
    if (opt.stdout_closed_pipe) ::close(out_pipe[0]);

    // argv points into argv_store, which must outlive execv; argv[0] is also the path execv runs.
    std::vector<std::string> argv_store;
    argv_store.push_back(VZO_BIN);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        for (const auto& [k, v] : opt.env) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(127);
        if (opt.address_space_limit) {
            rlimit lim{*opt.address_space_limit, *opt.address_space_limit};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult r;
    std::vector<pollfd> fds;
    if (!opt.stdout_closed_pipe) fds.push_back({out_pipe[0], POLLIN, 0});
    fds.push_back({err_pipe[0], POLLIN, 0});
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buf[65536];
    while (!fds.empty()) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > opt.timeout_s) {
            ::kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
        // i advances only after a successful read; on end of file or a read error the descriptor
        // is erased and the same index then holds the next one, and the outer loop ends once both
        // are gone.
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (fds[i].fd == err_pipe[0] ? r.err : r.out).append(buf, static_cast<std::size_t>(n));
                ++i;
            } else {
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    if (!opt.stdout_closed_pipe) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory under the test's temp dir.
inline std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vzo-cli-XXXXXX";
    // mkdtemp fills the XXXXXX in place; on failure the caller gets an empty path.
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

inline std::string write_file(const std::string& dir, const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Whole-text shape match: "%d" stands for one or more ASCII digits, "%h" for one or more
// lowercase hex digits; every other byte matches itself.
inline bool shape_match(std::string_view text, std::string_view pattern) {
    std::size_t t = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        // A '%' as the last pattern byte is matched literally, and any kind but 'h' means digits.
        if (pattern[p] == '%' && p + 1 < pattern.size()) {
            char kind = pattern[++p];
            auto accept = [kind](char c) { return (c >= '0' && c <= '9') || (kind == 'h' && c >= 'a' && c <= 'f'); };
            std::size_t start = t;
            while (t < text.size() && accept(text[t])) ++t;
            if (t == start) return false;
            continue;
        }
        if (t >= text.size() || text[t] != pattern[p]) return false;
        ++t;
    }
    // Leftover text fails, so "n=%d" rejects "n=4x".
    return t == text.size();
}

}  // namespace vzo::testing
