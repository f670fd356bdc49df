// The ve-zud-odode-test-pool executable: start-up line, service, clean stop with a summary.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pool/rpc.h"

// Passed to posix_spawn so the pool process inherits this test's environment.
extern char** environ;

namespace vzo {
namespace {

using namespace std::chrono_literals;

// A spawned pool process: pid is used to signal and reap it, and out reads its standard output
// through a pipe, which the caller must fclose.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// The caller's args follow the binary path, which becomes argv[0]. args is taken by value, so
// inserting into it is harmless, and the argv pointers stay valid for the whole posix_spawn call.
Child spawn(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child drops the read end
    // it inherited.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    args.insert(args.begin(), VZO_TEST_POOL_BIN);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    // EXPECT rather than ASSERT is used here and above because gtest's ASSERT macros may only be
    // used in functions returning void.
    EXPECT_EQ(posix_spawn(&c.pid, VZO_TEST_POOL_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent closes its copy of the write end first, so the child holds the only one. Without
    // that close, fgetc would never see EOF after the child exits, and read_line could block for
    // ever.
    c.out = ::fdopen(fds[0], "r");
    return c;
}

// Reads one byte at a time up to and including the first newline. On EOF it returns whatever was
// read, which is an empty string if the child wrote nothing more.
std::string read_line(FILE* f) {
    std::string line;
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        line += static_cast<char>(ch);
        if (ch == '\n') break;
    }
    return line;
}

// Port 0 lets the pool pick a free port, which the test learns only from the first line the pool
// prints.
TEST(TestPoolProcess, ServesUntilSigtermThenSummarises) {
    Child c = spawn({"--host", "127.0.0.1", "--port", "0", "--share-difficulty", "4", "--rotate-ms", "0"});
    const std::string first = read_line(c.out);
    const std::string prefix = "test pool listening on http://127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    // This is checked only after the prefix check has passed, so first is not empty and back() is
    // defined.
    ASSERT_EQ(first.back(), '\n');
    const std::string url = first.substr(std::string("test pool listening on ").size(),
                                         first.size() - 1 - std::string("test pool listening on ").size());
    {
        // The client lives in its own block, so it is destroyed before the pool is signalled.
        PoolClient client(url, "a", "w", 5000ms, false);
        const auto tmpl = rpc_call(client, "zelmora_getBlockTemplate", {{"wait_ms", 0}});
        ASSERT_TRUE(tmpl.has_value()) << fmt_rpc_error(tmpl.error());
        // The all-zero nonce must be rejected. It is the one submission that the summary below
        // counts as "1 submissions" and "invalid 1".
        const auto stale = rpc_call(client, "zelmora_submitWork",
                                    {{"job_id", (*tmpl)["job_id"]}, {"nonce", std::string(128, '0')},
                                     {"worker", "w"}, {"address", "a"}});
        ASSERT_FALSE(stale.has_value());
    }
    // SIGTERM must make the pool print its summary on the same pipe and exit by itself.
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    const std::string summary = read_line(c.out);
    EXPECT_NE(summary.find("1 submissions"), std::string::npos) << summary;
    EXPECT_NE(summary.find("invalid 1"), std::string::npos) << summary;
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    // WIFEXITED being true means the process returned normally rather than being killed by the
    // signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::fclose(c.out);
}

// Each bad option set must make the binary exit with status 2: a non-numeric port, an unknown
// flag, a flag with no value, and a zero difficulty.
TEST(TestPoolProcess, RefusesBadOptions) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "x"},
                                                 std::vector<std::string>{"--bogus", "1"},
                                                 std::vector<std::string>{"--port"},
                                                 std::vector<std::string>{"--share-difficulty", "0"}}) {
        Child c = spawn(args);
        int status = 0;
        ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
        EXPECT_TRUE(WIFEXITED(status));
        // args[0] in the message shows which case failed.
        EXPECT_EQ(WEXITSTATUS(status), 2) << args[0];
        // No output is read here, but the stream is still closed to release the pipe descriptor.
        std::fclose(c.out);
    }
}

}  // namespace
}  // namespace vzo
