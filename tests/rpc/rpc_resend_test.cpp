// A request whose bytes reached the pool is never sent again by the transport: a connection
// that dies after the request was written is a network failure, and only the submission loop
// retries, with a new id, its retry line and its count.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loops/loop_support.h"
#include "loops/submit_harness.h"
#include "pool/rpc.h"
#include "pool/submit_loop.h"
#include "rpc/conn_server.h"

namespace vzo {
namespace {

using nlohmann::json;
using rpctest::ConnServer;
using rpctest::kept_alive;
using Action = rpctest::ConnServer::Action;
using namespace vzo::testing;
using namespace std::chrono_literals;

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
json request_json(const ConnServer::Seen& s) { return json::parse(body_of(s.request)); }

// The text of a request that was written and answered by a closed connection.
const std::string NO_REPLY = "Empty reply from server";

TEST(RpcResend, RequestWrittenOnAKeptAliveConnectionIsNotSentAgain) {
    // Every connection: the first request is answered and the connection kept; the next one is
    // read whole, then the connection is closed without a byte.
    ConnServer server([](const ConnServer::Seen& s) {
        if (s.nth == 0) return Action::reply(kept_alive(200, R"({"result":"ok"})"));
        return Action::close_after_read();
    });
    auto client = std::make_shared<PoolClient>(server.url(), "addr", "w", 5000ms, false);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto ok = rpc_call(*client, "m", json::object());
        ASSERT_TRUE(ok.has_value()) << fmt_rpc_error(ok.error());
        const auto lost = rpc_call(*client, "m", json::object());
        ASSERT_FALSE(lost.has_value());
        EXPECT_TRUE(lost.error().is_network());
        EXPECT_EQ(lost.error().text, NO_REPLY);
    }
    // Exactly one request per call: ids 1 to 6, each once, two per connection.
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(request_json(seen[i])["id"], i + 1);
        EXPECT_EQ(seen[i].nth, i % 2);
        if (i % 2 == 1) {
            EXPECT_EQ(seen[i].connection, seen[i - 1].connection);
        }
    }
}

TEST(RpcResend, ConnectionClosedBetweenCallsIsReplacedQuietly) {
    // The pool closes each connection right after its reply (without saying so): the next call,
    // made once the close happened, finds it closed before writing and goes on a fresh one.
    ConnServer server(
        [](const ConnServer::Seen&) { return Action::reply_and_close(kept_alive(200, R"({"result":1})")); });
    auto client = std::make_shared<PoolClient>(server.url(), "addr", "w", 5000ms, false);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto r = rpc_call(*client, "m", json::object());
        ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
        ASSERT_TRUE(eventually([&] { return server.closed() == i + 1; }));
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(request_json(seen[i])["id"], i + 1);
}

TEST(RpcResend, SubmissionLoopOwnsEveryAttempt) {
    OutputCapture out(false);
    // A fresh connection answers 500 and stays open; a reused one is closed after the read.
    ConnServer server([](const ConnServer::Seen& s) {
        if (s.index == 0) return Action::reply(kept_alive(200, R"({"result":"primed"})"));
        if (s.nth == 0) return Action::reply(kept_alive(500, "busy"));
        return Action::close_after_read();
    });
    SubmitHarness h(server.url(), false);

    // Leaves one kept-alive connection for the first attempt.
    ASSERT_TRUE(rpc_call(*h.clients->user, "prime", json::object()).has_value());

    const JobPtr job = share(make_job("J#1"));
    h.offer(job);

    const std::string expected = "[T3] soumission: " + NO_REPLY + " — retry 1/3\n" +
                                 "[T3] soumission: HTTP 500: busy — retry 2/3\n" +
                                 "[T3] share LOST (network) job J#1 : " + NO_REPLY + "\n";
    h.run([&] { return out.text().size() >= expected.size(); });

    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(h.stats->net_errors.load(), 3u);
    EXPECT_EQ(h.stats->user_counters.rejected.load(), 1u);
    // The priming call and three attempts, each with its own id, each sent once.
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    std::set<std::uint64_t> ids;
    for (const auto& s : seen) ids.insert(request_json(s)["id"].get<std::uint64_t>());
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4}));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(request_json(seen[i])["method"], "zelmora_submitWork");
}

}  // namespace
}  // namespace vzo
