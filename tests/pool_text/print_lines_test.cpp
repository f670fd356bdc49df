// Every line that shows pool text, built from hostile texts: the text is escaped, the rest of
// the line is as before, and the pool's own value is left untouched for the protocol.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "hostile.h"
#include "main/mine.h"
#include "main/stats.h"
#include "pool/getwork_loop.h"
#include "pool/rpc.h"
#include "ui/term.h"

namespace vzo {
namespace {

using testing::hostile_texts;
using testing::terminal_safe;

Job job_with(const std::string& id, const std::string& difficulty) {
    Job j;
    j.job_id = id;
    j.mining_hash.fill(0x11);
    j.nonce_prefix = {0x0a, 0x0b, 0x0c, 0x0d};
    j.share_difficulty = difficulty;
    j.net_difficulty = difficulty;
    j.height = 42;
    return j;
}

class PrintLines : public ::testing::Test {
protected:
    void SetUp() override { force_colors_for_tests(false); }
    void TearDown() override { force_colors_for_tests(std::nullopt); }
};

TEST_F(PrintLines, PoolTextIsEscapedInEveryLineThatShowsIt) {
    for (const auto& c : hostile_texts()) {
        SCOPED_TRACE(c.what);
        const Job job = job_with("J" + c.raw, c.raw);
        const std::vector<std::pair<std::string, std::string>> lines = {
            {job_line(job, "new"), fmt::format("[pool] job J{0} [user] (new) height 42 share diff {0} / net {0} prefix "
                                               "0a0b0c0d hash 1111111111111111…\n",
                                               c.shown)},
            {fmt_rpc_error(RpcError::network("HTTP 500: " + c.raw)), "réseau: HTTP 500: " + c.shown},
            {fmt_rpc_error(RpcError::rpc(-32603, c.raw, nullptr)), "RPC -32603: " + c.shown},
            {job_field(&job), fmt::format("J{0} [user] diff {0}", c.shown)},
            {resume_line(3, job.job_id, 16),
             fmt::format("[T03] job J{} : same template, target updated — nonce counter kept (0x10)\n", c.shown)},
        };
        for (const auto& [line, expected] : lines) {
            EXPECT_EQ(line, expected);
            EXPECT_TRUE(terminal_safe(line)) << line;
        }
        // The job keeps the pool's own id: it goes back to the pool as it came.
        EXPECT_EQ(job.job_id, "J" + c.raw);
    }
}

TEST_F(PrintLines, ColourEscapesAreTheOnlyOnesInAPaintedJobLine) {
    force_colors_for_tests(true);
    const Job job = job_with("\x1b[2J\x1b[31m", "1");
    EXPECT_EQ(job_line(job, "new"),
              "\x1b[38;2;112;107;95m[pool]\x1b[0m job \x1b[1m\\u{1b}[2J\\u{1b}[31m\x1b[0m [user] (new) height 42 share "
              "diff 1 / net 1 prefix 0a0b0c0d hash 1111111111111111…\n");
}

}  // namespace
}  // namespace vzo
