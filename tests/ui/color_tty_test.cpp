// The colour decision as a real process makes it: stdout a pseudo-terminal or not, NO_COLOR set or not.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ui/term.h"

namespace vzo {
namespace {

enum class Stdout { Pty, Pipe };

struct ChildResult {
    std::string output;
    int status = -1;
};

// Forks a child whose stdout is a pty (or a pipe); the child prints one painted word and exits.
ChildResult run_child(Stdout kind, const char* no_color) {
    auto child_body = [no_color] {
        if (no_color) {
            ::setenv("NO_COLOR", no_color, 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        print_out(paint(COLOR_OK, "ok") + "|" + (colors_enabled() ? "on" : "off") + "\n");
        ::_exit(0);
    };
    int fd = -1;
    pid_t pid;
    if (kind == Stdout::Pty) {
        pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
        if (pid == 0) child_body();
    } else {
        int p[2];
        if (::pipe(p) != 0) return {};
        pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], STDOUT_FILENO);
            ::close(p[0]);
            ::close(p[1]);
            child_body();
        }
        ::close(p[1]);
        fd = p[0];
    }
    ChildResult r;
    if (pid < 0) return r;
    char buf[256];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0) break;  // generous bound against a hang
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;  // EOF, or EIO once the pty's child side is gone
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ::waitpid(pid, &r.status, 0);
    return r;
}

TEST(ColorDecision, TerminalWithoutNoColorShowsEscapes) {
    ChildResult r = run_child(Stdout::Pty, nullptr);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_NE(r.output.find("\x1b[38;2;95;208;126mok\x1b[0m|on"), std::string::npos) << r.output;
}

TEST(ColorDecision, NoColorInAnyFormOrNonTerminalTurnsColourOff) {
    struct Case {
        Stdout kind;
        const char* no_color;
    };
    const Case cases[] = {{Stdout::Pty, ""}, {Stdout::Pty, "1"}, {Stdout::Pty, "\xff\xfe"}, {Stdout::Pipe, nullptr}};
    for (const Case& c : cases) {
        ChildResult r = run_child(c.kind, c.no_color);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_NE(r.output.find("ok|off"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace vzo
