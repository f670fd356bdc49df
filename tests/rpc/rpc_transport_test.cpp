// rpc_call over real loopback sockets: request bytes, reply handling, failures of the transport.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pool/rpc.h"
#include "rpc/raw_server.h"

namespace vzo {
namespace {

using nlohmann::json;
using rpctest::canned;
using rpctest::RawServer;
using namespace std::chrono_literals;

std::shared_ptr<PoolClient> client_for(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
    return std::make_shared<PoolClient>(url, "addr", "w", timeout, false);
}

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

std::uint64_t id_of(const std::string& request) { return json::parse(body_of(request))["id"].get<std::uint64_t>(); }

TEST(RpcTransport, RequestBytesAndHeaders) {
    RawServer server([](const std::string&, std::size_t) { return canned(200, R"({"result":true})"); });
    const std::string url = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/rpc/v1?x=1";
    auto client = client_for(url);
    const json params = {{"worker", "w"}, {"address", "a"}, {"hashrate", 1000.0}, {"wait_ms", 20000}};
    ASSERT_TRUE(rpc_call(*client, "zelmora_getBlockTemplate", params).has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& req = requests[0];
    const std::string body =
        R"({"id":1,"jsonrpc":"2.0","method":"zelmora_getBlockTemplate","params":{"address":"a","hashrate":1000.0,"wait_ms":20000,"worker":"w"}})";
    EXPECT_EQ(body_of(req), body);
    EXPECT_EQ(req.rfind("POST /rpc/v1?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    for (const std::string& line : std::vector<std::string>{"Content-Type: application/json", "User-Agent: ureq/2.12.1", "Accept: */*",
                                   "Content-Length: " + std::to_string(body.size()),
                                   "Authorization: Basic dXNlcjpwYTpzcw==",  // user:pa:ss
                                   "Host: 127.0.0.1:" + std::to_string(server.port())}) {
        EXPECT_NE(req.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << req;
    }
    for (const char* absent : {"Expect:", "Transfer-Encoding", "Proxy"}) {
        EXPECT_EQ(req.find(absent), std::string::npos) << absent;
    }
    EXPECT_EQ(params.size(), 4u);  // the caller's params stay untouched
}

TEST(RpcTransport, IdsCountPerClientAndFailedCallsUseThemUp) {
    // Every other answer is an error status, so calls 1 and 3 fail.
    RawServer server([](const std::string&, std::size_t i) {
        return i % 2 == 0 ? canned(500, "no") : canned(200, R"({"result":1})");
    });
    auto a = client_for(server.url());
    auto b = client_for(server.url());
    EXPECT_FALSE(rpc_call(*a, "m", json::object()).has_value());
    EXPECT_TRUE(rpc_call(*a, "m", json::object()).has_value());
    EXPECT_FALSE(rpc_call(*a, "m", json::object()).has_value());
    EXPECT_TRUE(rpc_call(*b, "m", json::object()).has_value());
    // A call refused before anything is sent still takes its id.
    auto c = client_for("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_FALSE(rpc_call(*c, "m", json::object()).has_value());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(id_of(reqs[0]), 1u);
    EXPECT_EQ(id_of(reqs[1]), 2u);
    EXPECT_EQ(id_of(reqs[2]), 3u);
    EXPECT_EQ(id_of(reqs[3]), 1u);
}

struct Net {
    std::string text;
};
struct Rpc {
    std::int64_t code;
    std::string message;
    json data;
};
using Expect = std::variant<json, Net, Rpc>;

struct ReplyCase {
    const char* name;
    std::string response;  // raw bytes on the wire
    Expect expect;
};

std::vector<ReplyCase> reply_cases() {
    std::string e300;
    for (int i = 0; i < 300; ++i) e300 += "é";
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "é";
    const std::string rpc_err = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32010,"message":"stale"}})";
    const std::string deep = std::string(100000, '[');
    std::string nested128 = R"({"result":)" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string eof = "JSON illisible: Failed to read JSON: EOF while parsing a value at line 1 column 0";
    return {
        {"503 cut after 200 characters", canned(503, e300), Net{"HTTP 503: " + e200}},
        {"404 empty body", canned(404, ""), Net{"HTTP 404: "}},
        {"500 body over 10 MiB", canned(500, std::string(ERROR_BODY_MAX_BYTES + 1, 'x')), Net{"HTTP 500: "}},
        {"500 with a JSON-RPC error", canned(500, rpc_err), Net{"HTTP 500: " + rpc_err}},
        {"400 invalid UTF-8", canned(400, "a\xff\xfe" "b"), Net{"HTTP 400: a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
        {"200 empty", canned(200, ""), Net{eof}},
        {"200 garbage", canned(200, "<html>"), Net{"JSON illisible: Failed to read JSON: expected value at line 1 column 1"}},
        {"200 trailing data", canned(200, R"({"result":1} x)"),
         Net{"JSON illisible: Failed to read JSON: trailing characters at line 1 column 14"}},
        {"200 trailing white space", canned(200, "{\"result\":1} \r\n\t"), json(1)},
        {"error string", canned(200, R"({"error":"boom"})"), Rpc{0, "", nullptr}},
        {"error number", canned(200, R"({"error":5,"result":1})"), Rpc{0, "", nullptr}},
        {"error empty object", canned(200, R"({"error":{}})"), Rpc{0, "", nullptr}},
        {"code as float", canned(200, R"({"error":{"code":-32011.0,"message":"m"}})"), Rpc{0, "m", nullptr}},
        {"code as text", canned(200, R"({"error":{"code":"-32011","message":7}})"), Rpc{0, "", nullptr}},
        {"code above i64", canned(200, R"({"error":{"code":9223372036854775808}})"), Rpc{0, "", nullptr}},
        {"code i64 min with data", canned(200, R"({"error":{"code":-9223372036854775808,"message":"m","data":[1,{"a":null}]}})"),
         Rpc{INT64_MIN, "m", json::parse(R"([1,{"a":null}])")}},
        {"no job", canned(200, R"({"error":{"code":-32011,"message":"no job","data":{"retry_in_ms":2000}}})"),
         Rpc{-32011, "no job", json{{"retry_in_ms", 2000}}}},
        {"error null, result 5", canned(200, R"({"error":null,"result":5})"), json(5)},
        {"result null", canned(200, R"({"result":null})"), json(nullptr)},
        {"error and result", canned(200, R"({"error":{"code":-32010,"message":"stale"},"result":1})"),
         Rpc{-32010, "stale", nullptr}},
        {"root array", canned(200, "[1,2]"), Net{"réponse sans result"}},
        {"root number", canned(200, "7"), Net{"réponse sans result"}},
        {"object without result", canned(200, R"({"id":1,"jsonrpc":"2.0"})"), Net{"réponse sans result"}},
        {"other id accepted", canned(200, R"({"id":999,"result":"x"})"), json("x")},
        {"deep nesting refused", canned(200, deep),
         Net{"JSON illisible: Failed to read JSON: recursion limit exceeded at line 1 column 129"}},
        {"nesting of 128 accepted", canned(200, nested128), json::parse(std::string(127, '[') + std::string(127, ']'))},
        {"success body over its bound", canned(200, std::string(REPLY_BODY_MAX_BYTES + 1, ' ')),
         Net{"JSON illisible: Failed to read JSON: response too big"}},
        {"307 not followed for a POST", canned(307, "", "Location: /elsewhere\r\n"), Net{eof}},
        {"no Content-Length, close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"result\":[]}", json::array()},
    };
}

TEST(RpcTransport, RepliesTable) {
    const auto cases = reply_cases();
    RawServer server([&](const std::string&, std::size_t i) { return cases.at(i).response; });
    auto client = client_for(server.url(), 20000ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = rpc_call(*client, "m", json::object());
        if (const auto* value = std::get_if<json>(&c.expect)) {
            ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
            EXPECT_EQ(*r, *value);
        } else if (const auto* net = std::get_if<Net>(&c.expect)) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_network());
            EXPECT_EQ(r.error().text, net->text);
        } else {
            const auto& rpc = std::get<Rpc>(c.expect);
            ASSERT_FALSE(r.has_value());
            ASSERT_FALSE(r.error().is_network()) << r.error().text;
            EXPECT_EQ(r.error().code, rpc.code);
            EXPECT_EQ(r.error().message, rpc.message);
            EXPECT_EQ(r.error().data, rpc.data);
        }
    }
}

TEST(RpcTransport, RedirectOfAPostBecomesAGet) {
    RawServer server([](const std::string& req, std::size_t) -> std::optional<std::string> {
        if (req.rfind("POST /old ", 0) == 0) return canned(302, "", "Location: /new\r\n");
        if (req.rfind("GET /new ", 0) == 0) return canned(200, R"({"result":"moved"})");
        return canned(400, "unexpected");
    });
    auto client = client_for(server.url("/old"));
    const auto r = rpc_call(*client, "m", json::object());
    ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
    EXPECT_EQ(*r, "moved");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(body_of(reqs[1]), "");
    EXPECT_EQ(reqs[1].find("Content-Length"), std::string::npos);

    // A loop of redirects ends after five.
    RawServer loop([](const std::string&, std::size_t) { return canned(301, "", "Location: /again\r\n"); });
    auto looping = client_for(loop.url());
    const auto l = rpc_call(*looping, "m", json::object());
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().is_network());
    EXPECT_EQ(loop.requests().size(), 6u);
}

TEST(RpcTransport, HttpsIsRefusedWhateverTheCase) {
    for (const char* url : {"https://127.0.0.1:1/", "HTTPS://pool.invalid/", " HtTpS://x/"}) {
        auto client = client_for(url);
        const auto r = rpc_call(*client, "m", json::object());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_network());
        EXPECT_NE(r.error().text.find("cannot make HTTPS request because no TLS backend is configured"),
                  std::string::npos)
            << r.error().text;
    }
}

TEST(RpcTransport, TransportFailuresAreNetworkErrors) {
    int free_port;
    {
        RawServer probe([](const std::string&, std::size_t) { return std::string(); });
        free_port = probe.port();
    }
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(free_port) + "/";
    for (const std::string& url : std::vector<std::string>{refused_url, "ftp://127.0.0.1/", "not a url"}) {
        auto client = client_for(url);
        const auto r = rpc_call(*client, "m", json::object());
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_TRUE(r.error().is_network());
        EXPECT_FALSE(r.error().text.empty());
        EXPECT_NE(r.error().text.rfind("HTTP ", 0), 0u) << r.error().text;
        EXPECT_NE(r.error().text.rfind("JSON", 0), 0u) << r.error().text;
    }
}

TEST(RpcTransport, TimeOuts) {
    {  // nothing at all comes back
        RawServer silent([](const std::string&, std::size_t) { return std::nullopt; });
        auto client = client_for(silent.url(), 300ms);
        auto call = std::async(std::launch::async, [&] { return rpc_call(*client, "m", json::object()); });
        ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
        const auto r = call.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_network());
        EXPECT_NE(r.error().text.rfind("JSON", 0), 0u) << r.error().text;
    }
    {  // the head comes, the body stops halfway
        RawServer stalls([](const std::string&, std::size_t) {
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
        }, true);
        auto client = client_for(stalls.url(), 300ms);
        const auto r = rpc_call(*client, "m", json::object());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text.rfind("JSON illisible: ", 0), 0u) << r.error().text;
        EXPECT_EQ(r.error().text.find("Failed to read JSON"), std::string::npos) << r.error().text;
    }
    {  // an error status keeps its meaning when its body never ends
        RawServer stalls([](const std::string&, std::size_t) {
            return std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nhalf");
        }, true);
        auto client = client_for(stalls.url(), 300ms);
        const auto r = rpc_call(*client, "m", json::object());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, "HTTP 502: ");
    }
}

}  // namespace
}  // namespace vzo
