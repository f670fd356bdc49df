// The real miner binary as a running child: its streams are collected while it runs, so a test
// can wait for a line, signal it, and collect its end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vzo::e2e {

using namespace std::chrono_literals;

// Only against hangs; no test asserts how long anything takes.
inline constexpr auto HANG_LIMIT = std::chrono::seconds(60);

struct ChildOptions {
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::optional<rlim_t> address_space_limit;
};

class Child {
public:
    Child(const std::vector<std::string>& args, const ChildOptions& opt = {}) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> store{VZO_BIN};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, STDIN_FILENO);
            for (const auto& [k, v] : opt.env) {
                if (v) {
                    ::setenv(k.c_str(), v->c_str(), 1);
                } else {
                    ::unsetenv(k.c_str());
                }
            }
            if (opt.address_space_limit) {
                rlimit lim{*opt.address_space_limit, *opt.address_space_limit};
                ::setrlimit(RLIMIT_AS, &lim);
            }
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_all(out, err); });
    }

    ~Child() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        if (reader_.joinable()) reader_.join();
    }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

    // Waits until pred(stdout) holds. Fails at once when the child ended (or closed its streams)
    // first, otherwise after HANG_LIMIT; the failure carries the child's status and output.
    template <class Pred>
    ::testing::AssertionResult wait_out(Pred pred) {
        return wait_until([&] { return pred(out()); });
    }
    // The same for any sign outside the child's output, such as what the pool received.
    template <class Pred>
    ::testing::AssertionResult wait_until(Pred pred) {
        const auto end = std::chrono::steady_clock::now() + HANG_LIMIT;
        for (;;) {
            if (pred()) return ::testing::AssertionSuccess();
            if (exited() || streams_closed_.load()) {
                if (pred()) return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure() << "the awaited sign never came\n" << report();
            }
            if (std::chrono::steady_clock::now() > end) {
                return ::testing::AssertionFailure() << "no awaited sign within the hang limit\n" << report();
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ::testing::AssertionResult wait_out_contains(const std::string& text, std::size_t times = 1) {
        return wait_out([&](const std::string& s) { return count(s, text) >= times; });
    }

    // Whether the child has ended, without waiting; once it has, its streams are complete.
    bool exited() {
        if (exited_) return true;
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
        reaped(wstatus);
        return true;
    }

    // How the child stands and everything it wrote, for failure messages.
    std::string report() const {
        std::string head = "miner still running";
        if (exited_) {
            head = status_ >= 0 ? "miner exited with status " + std::to_string(status_)
                                : "miner killed by signal " + std::to_string(-status_);
        }
        return head + "\n--- stdout ---\n" + out() + "--- stderr ---\n" + err();
    }

    void signal(int signo) { ::kill(pid_, signo); }

    // Exit status, or -(signal) when killed; kills the child after HANG_LIMIT.
    int wait_exit() {
        if (exited_) return status_;
        const auto end = std::chrono::steady_clock::now() + HANG_LIMIT;
        int wstatus = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        reaped(wstatus);
        return status_;
    }

    static std::size_t count(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t pos = haystack.find(needle); pos != std::string::npos;
             pos = haystack.find(needle, pos + needle.size()))
            ++n;
        return n;
    }

private:
    void reaped(int wstatus) {
        exited_ = true;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
        // The detached getwork thread may keep no descriptor open after exit; the streams close.
        if (reader_.joinable()) reader_.join();
    }

    void read_all(int out, int err) {
        std::vector<pollfd> fds{{out, POLLIN, 0}, {err, POLLIN, 0}};
        char buf[65536];
        while (!fds.empty()) {
            if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < fds.size();) {
                if (fds[i].revents == 0) {
                    ++i;
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    (fds[i].fd == err ? err_ : out_).append(buf, static_cast<std::size_t>(n));
                    ++i;
                } else if (n < 0 && errno == EINTR) {
                    ++i;
                } else {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        streams_closed_.store(true);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::atomic<bool> streams_closed_{false};
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace vzo::e2e
