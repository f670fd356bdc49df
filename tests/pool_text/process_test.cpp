// `ve-zud-odode mine` against a pool whose job id and difficulty would act on a terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e/child.h"
#include "hostile.h"
#include "test-pool/test_pool.h"

namespace vzo {
namespace {

using e2e::Child;
using e2e::ChildOptions;

// Runs the real miner as a child process against a pool whose job id and difficulties hold control
// bytes, then checks its standard output and what it submitted.
TEST(HostilePoolProcess, StandardOutputHoldsNoRawControlCharacter) {
    testpool::Options o;
    o.port = 0;
    testpool::TestPool pool(o);
    pool.start();
    const std::string id = "E\x1b[2J\r\x07\u009b#1";
    // The template has no height field, so the job line shows "height ?".
    pool.set_template({{"job_id", id},
                       {"mining_hash", std::string(64, '3')},
                       {"nonce_prefix", "01020304"},
                       {"share_target", "00000" + std::string(123, 'f')},
                       {"block_target", std::string(128, '0')},
                       {"share_difficulty", "\x7f→"},
                       {"net_difficulty", "é"}});

    // NO_COLOR keeps colour escapes out, so terminal_safe can judge the whole output.
    ChildOptions env;
    env.env["ZAZEDO_VUZUDUZA"] = "1";
    env.env["NO_COLOR"] = "1";
    Child child({"mine", "--pool", pool.url(), "--address", "addr", "--worker", "w", "--threads", "2", "--stats-every",
                 "1", "--wait-ms", "1000", "--no-dev-fee"},
                env);
    const std::string shown = "E\\u{1b}[2J\\r\\u{7}\\u{9b}#1";
    // The three waits cover the job line, an accepted share and the periodic stats line enabled by
    // --stats-every 1.
    ASSERT_TRUE(child.wait_out_contains("[pool] job " + shown + " [user] (new) height ? share diff \\u{7f}→ / net é "))
        << child.out();
    ASSERT_TRUE(child.wait_out_contains(" share ACCEPTED job " + shown + " ")) << child.out();
    ASSERT_TRUE(child.wait_out_contains(" | job " + shown + " [user] diff \\u{7f}→ | ")) << child.out();
    // SIGINT should end the miner cleanly with exit code 0.
    child.signal(SIGINT);
    EXPECT_EQ(child.wait_exit(), 0) << child.err();

    EXPECT_TRUE(testing::terminal_safe(child.out())) << child.out();
    bool sent_back = false;
    // Passes if any valid submission carried the raw id.
    for (const auto& s : pool.submissions()) sent_back = sent_back || (s.job_id == id && s.valid);
    EXPECT_TRUE(sent_back);
    pool.stop();
}

}  // namespace
}  // namespace vzo
