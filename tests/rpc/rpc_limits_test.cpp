// What the client accepts as a pool URL, time-outs too long for the clock, and the part of an
// error body that is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pool/rpc.h"
#include "rpc/conn_server.h"

namespace vzo {
namespace {

using nlohmann::json;
using rpctest::ConnServer;
using rpctest::kept_alive;
using Action = ConnServer::Action;
using namespace std::chrono_literals;

const std::string NO_TLS = "cannot make HTTPS request because no TLS backend is configured";
const std::string NO_SCHEME = "invalid URL: it must begin with http://";

std::string scheme_text(const std::string& scheme) {
    return "unsupported URL scheme \"" + scheme + "\": only http is supported";
}

TEST(RpcUrl, OnlyAnExplicitHttpUrlIsUsed) {
    ConnServer server([](const ConnServer::Seen& s) {
        if (s.request.rfind("POST /to-ftp ", 0) == 0) {
            return Action::reply("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
        }
        return Action::reply(kept_alive(200, R"({"result":"ok"})"));
    });
    const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;
        std::string text;  // empty: the call succeeds
        bool prefix_only = false;
    };
    const std::vector<Case> cases = {
        {"http://" + hostport + "/", ""},
        {"HTTP://" + hostport + "/rpc?x=1", ""},
        {"hTtP://" + hostport, ""},
        {" \thttp://" + hostport + "/ \n", ""},
        {hostport, NO_SCHEME},
        {"localhost:" + std::to_string(server.port()), NO_SCHEME},
        {"//" + hostport + "/", NO_SCHEME},
        {"http:/" + hostport + "/", NO_SCHEME},
        {"http:" + hostport, NO_SCHEME},
        {"", NO_SCHEME},
        {"not a url", NO_SCHEME},
        {"1http://" + hostport + "/", NO_SCHEME},
        {"ftp://" + hostport + "/", scheme_text("ftp")},
        {"file:///etc/hostname", scheme_text("file")},
        {"httpx://" + hostport + "/", scheme_text("httpx")},
        {"HTTPS://" + hostport + "/", NO_TLS},
        {"http://", "invalid URL: ", true},
        {"http://127.0.0.1:99999/", "invalid URL: ", true},
        {"http://a b/", "invalid URL: ", true},
        {"http://" + hostport + "/to-ftp", scheme_text("ftp")},
    };
    std::size_t reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto client = std::make_shared<PoolClient>(c.url, "addr", "w", 5000ms, false);
        const auto r = rpc_call(*client, "m", json::object());
        if (c.text.empty()) {
            ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
            EXPECT_EQ(*r, "ok");
            ++reached;
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_network());
        if (c.prefix_only) {
            EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
        } else {
            EXPECT_EQ(r.error().text, c.text);
        }
    }
    // Only the good URLs and the one redirected to ftp reached the server.
    EXPECT_EQ(server.seen().size(), reached + 1);
}

TEST(RpcTimeout, LongerThanTheClockCanHoldStillLetsTheCallThrough) {
    ConnServer server([](const ConnServer::Seen&) { return Action::reply(kept_alive(200, R"({"result":7})")); });
    for (const auto timeout : {std::chrono::milliseconds::max(), std::chrono::milliseconds(9'300'000'000'000),
                               std::chrono::milliseconds(std::chrono::milliseconds::max().count() / 1'000'000 + 1)}) {
        SCOPED_TRACE(timeout.count());
        auto client = std::make_shared<PoolClient>(server.url(), "addr", "w", timeout, false);
        for (int i = 0; i < 2; ++i) {
            const auto r = rpc_call(*client, "m", json::object());
            ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
            EXPECT_EQ(*r, 7);
        }
    }
}

TEST(RpcErrorBody, QuotedCharactersSurviveTheKeptPrefix) {
    // 300 four-byte characters: the 200 quoted ones take exactly the bytes that are kept.
    std::string emoji300, emoji200;
    for (int i = 0; i < 300; ++i) emoji300 += "\xF0\x9F\x98\x80";
    for (int i = 0; i < 200; ++i) emoji200 += "\xF0\x9F\x98\x80";
    // 199 invalid bytes, then one four-byte character that ends right at the kept bytes' end.
    const std::string invalid = std::string(199, '\xff') + "\xF0\x9F\x98\x80" + std::string(1000, 'z');
    std::string replaced;
    for (int i = 0; i < 199; ++i) replaced += "\xEF\xBF\xBD";
    replaced += "\xF0\x9F\x98\x80";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {emoji300 + std::string(ERROR_BODY_MAX_BYTES - emoji300.size(), 'x'), "HTTP 500: " + emoji200},
        {invalid, "HTTP 500: " + replaced},
        {emoji300 + std::string(ERROR_BODY_MAX_BYTES - emoji300.size() + 1, 'x'), "HTTP 500: "},
    };
    for (const auto& [body, text] : cases) {
        ConnServer server([&](const ConnServer::Seen&) { return Action::reply(kept_alive(500, body)); });
        auto client = std::make_shared<PoolClient>(server.url(), "addr", "w", 20000ms, false);
        const auto r = rpc_call(*client, "m", json::object());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, text);
    }
}

}  // namespace
}  // namespace vzo
