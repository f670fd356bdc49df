// The real binary on a pseudo-terminal: the start-up screen of `mine` is coloured unless NO_COLOR exists.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "main/vector_path.h"

namespace vzo {
namespace {

struct PtyRun {
    std::string out;
    int status = -1;
};

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `mine` against a closed loopback port, interrupts it once the start-up screen is out,
// and returns everything it wrote to the terminal.
PtyRun run_mine_on_pty(const char* no_color) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (no_color)
            ::setenv("NO_COLOR", no_color, 1);
        else
            ::unsetenv("NO_COLOR");
        ::execl(VZO_BIN, VZO_BIN, "mine", "--address", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY",
                "--dev-address", "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty", "--pool", "http://127.0.0.1:1",
                "--threads", "1", "--stats-every", "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    PtyRun r;
    if (pid < 0) return r;
    const double start = now_s();
    bool interrupted = false;
    char buf[4096];
    while (now_s() - start < 30) {  // bound against a hang only
        if (!interrupted && r.out.find("submission:") != std::string::npos) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        pollfd pfd{master, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 200);
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has gone
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);  // no-op when it already ended
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(PtyColor, MineStartScreenIsColouredOnATerminal) {
    if (!choose_vector_path(ForcePath::None, cpu_features())) GTEST_SKIP() << "no vector path";
    PtyRun r = run_mine_on_pty(nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    // Bold brand art, painted labels, the warn-coloured fee line.
    EXPECT_NE(r.out.find("\x1b[1m\x1b[38;2;255;77;0m  ██╗"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\x1b[38;2;163;157;144mPool        \x1b[0m"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\x1b[38;2;255;122;56mdev fee: 3% (mining time)\x1b[0m"), std::string::npos) << r.out;
    // The lines before the banner never carry colour.
    EXPECT_NE(r.out.find("P3_ZERO (permutation of the zero state, "), std::string::npos);
}

TEST(PtyColor, EmptyNoColorTurnsEveryEscapeOff) {
    if (!choose_vector_path(ForcePath::None, cpu_features())) GTEST_SKIP() << "no vector path";
    PtyRun r = run_mine_on_pty("");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Korvex-ZLM-CPU"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dev fee: 3% (mining time)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vzo
