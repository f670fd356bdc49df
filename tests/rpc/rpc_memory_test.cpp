// Whatever a pool sends back, a call costs a small, fixed amount of memory. Each case runs its
// calls in a child process and compares the child's peak resident memory with a budget; the
// hostile replies are produced piece by piece by a server in the parent.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pool/rpc.h"
#include "rpc/conn_server.h"
#include "support/peak_memory.h"


namespace vzo {
namespace {

using nlohmann::json;
using rpctest::ConnServer;
using Action = ConnServer::Action;
using namespace std::chrono_literals;

// Peak growth allowed for one case, all its concurrent calls together.
constexpr long BUDGET_KIB = 24 * 1024;
constexpr std::size_t HUGE_BYTES = 60u << 20;

struct ChildResult {
    long growth_kib = -1;
    std::vector<std::string> texts;  // per call: the error text, or "ok"
};

// Runs `calls` concurrent rpc_calls to `url` in a forked child; reports how far its resident
// memory rose above where it stood before the calls, and what each call returned.
ChildResult run_in_child(const std::string& url, int calls) {
    const auto measured = test::measure_in_child([&] {
        std::vector<std::shared_ptr<PoolClient>> clients;
        for (int i = 0; i < calls; ++i) {
            clients.push_back(std::make_shared<PoolClient>(url, "addr", "w", 60000ms, false));
        }
        std::vector<std::string> texts(static_cast<std::size_t>(calls));
        std::vector<std::thread> threads;
        for (int i = 0; i < calls; ++i) {
            threads.emplace_back([&, i] {
                const auto r = rpc_call(*clients[static_cast<std::size_t>(i)], "m", json::object());
                texts[static_cast<std::size_t>(i)] = r ? "ok" : r.error().text;
            });
        }
        for (auto& t : threads) t.join();
        return json(texts).dump(-1, ' ', false, json::error_handler_t::replace);
    });
    ChildResult result;
    const json texts = json::parse(measured.output, nullptr, false);
    if (measured.growth_kib < 0 || texts.is_discarded()) return result;
    result.growth_kib = measured.growth_kib;
    result.texts = texts.get<std::vector<std::string>>();
    return result;
}

// `total` bytes made of `unit` repeated (cut to fit), after `head`.
Action sized_body(std::string head, std::string unit, std::size_t total) {
    auto left = std::make_shared<std::size_t>(total);
    std::string block;
    while (block.size() < 65536) block += unit;
    return Action::stream(std::move(head), [left, block](std::string& piece) {
        if (*left == 0) return false;
        const std::size_t n = std::min(*left, block.size());
        piece.assign(block, 0, n);
        *left -= n;
        return true;
    });
}

Action endless_chunks(std::string head, std::string unit) {
    std::string data;
    while (data.size() < 65536) data += unit;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    const std::string chunk = size + data + "\r\n";
    return Action::stream(std::move(head), [chunk](std::string& piece) {
        piece = chunk;
        return true;
    });
}

std::string head_with_length(int status, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string TOO_BIG = "JSON illisible: Failed to read JSON: response too big";
const std::string HEAD_TOO_BIG = "Too large response headers: over 65536 bytes";

struct MemoryCase {
    const char* name;
    std::function<Action()> reply;
    int calls;
    std::string text;  // what every call returns
};

TEST(RpcMemory, PeakStaysWithinBudgetWhateverThePoolSends) {
#ifdef VZO_RSS_MEANINGLESS
    GTEST_SKIP() << "resident memory is not meaningful under a sanitizer";
#endif
    std::string body200;
    for (int i = 0; i < 40; ++i) body200 += "0123456789";
    body200 = body200.substr(0, 200);
    std::string tiny_values = "{\"result\":[";
    while (tiny_values.size() + 3 + 4 <= REPLY_BODY_MAX_BYTES) tiny_values += "{},";
    tiny_values += "{}]}";
    const std::vector<MemoryCase> cases = {
        {"60 MiB of [0,0,0...] under 200",
         [] { return sized_body(head_with_length(200, HUGE_BYTES) + "[", "0,", HUGE_BYTES - 1); }, 1, TOO_BIG},
        {"the same to five callers at once",
         [] { return sized_body(head_with_length(200, HUGE_BYTES) + "[", "0,", HUGE_BYTES - 1); }, 5, TOO_BIG},
        {"endless chunked body",
         [] { return endless_chunks("HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n", "[0,"); }, 5, TOO_BIG},
        {"body under the size bound, all tiny values",
         [&] { return Action::reply_and_close(head_with_length(200, tiny_values.size()) + tiny_values); }, 5,
         "JSON illisible: Failed to read JSON: too many values"},
        {"9 MiB error body is quoted", [&] { return sized_body(head_with_length(500, 9u << 20), body200, 9u << 20); },
         5, "HTTP 500: " + body200},
        {"60 MiB error body is dropped", [] { return sized_body(head_with_length(503, HUGE_BYTES), "x", HUGE_BYTES); },
         5, "HTTP 503: "},
        {"endless head",
         [] {
             return Action::stream("HTTP/1.1 200 X\r\n", [](std::string& piece) {
                 piece = "X-Filler: " + std::string(1000, 'f') + "\r\n";
                 return true;
             });
         },
         5, HEAD_TOO_BIG},
        {"endless informational replies",
         [] {
             return Action::stream("", [](std::string& piece) {
                 piece = "HTTP/1.1 100 Continue\r\nX-Filler: " + std::string(1000, 'f') + "\r\n\r\n";
                 return true;
             });
         },
         5, HEAD_TOO_BIG},
        {"endless chunked error body",
         [] { return endless_chunks("HTTP/1.1 502 X\r\nTransfer-Encoding: chunked\r\n\r\n", "y"); }, 5, "HTTP 502: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnServer server([&](const ConnServer::Seen&) { return c.reply(); });
        const ChildResult r = run_in_child(server.url(), c.calls);
        ASSERT_GE(r.growth_kib, 0) << "the child reported nothing";
        EXPECT_LE(r.growth_kib, BUDGET_KIB);
        ASSERT_EQ(r.texts.size(), static_cast<std::size_t>(c.calls));
        for (const auto& t : r.texts) EXPECT_EQ(t, c.text);
        std::printf("  %-40s peak growth %ld KiB\n", c.name, r.growth_kib);
    }
}

}  // namespace
}  // namespace vzo
