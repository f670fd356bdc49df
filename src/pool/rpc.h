// JSON-RPC 2.0 over plain HTTP/1.1 POST.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace vzo {

inline constexpr std::uint64_t GETWORK_TIMEOUT_MARGIN_MS = 15000;
inline constexpr std::chrono::seconds SUBMIT_TIMEOUT_S{10};

// An error reply's body is read up to this size; beyond it the text is empty.
inline constexpr std::size_t ERROR_BODY_MAX_BYTES = 10485760;
// Characters (not bytes) of an error body quoted in "HTTP {}: {}".
inline constexpr std::size_t HTTP_ERROR_BODY_CHARS = 200;
// Only this much of an error body is kept (the rest is counted): the quoted characters take at
// most four bytes each.
inline constexpr std::size_t ERROR_BODY_KEPT_BYTES = HTTP_ERROR_BODY_CHARS * 4;
// A successful reply larger than this is refused. Real replies are under 1 KiB; the bound keeps
// the text, its parsed value and the parser's buffers of every call in flight to a few MiB.
inline constexpr std::size_t REPLY_BODY_MAX_BYTES = 256u << 10;
// Header lines of one exchange (informational replies included) beyond this end the call.
inline constexpr std::size_t REPLY_HEAD_MAX_BYTES = 64u << 10;
// A parsed value takes many times the size of its text; more values than this are refused
// before they are built, so a reply of tiny values cannot blow up either.
inline constexpr std::size_t JSON_MAX_VALUES = 16384;
// Deeper nesting is refused before a value is built, so that a hostile reply cannot exhaust
// the stack when the value is parsed, printed or destroyed.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

struct RpcError {
    enum class Kind { Network, Rpc };
    Kind kind = Kind::Network;
    std::string text;       // Network: the failure text
    std::int64_t code = 0;  // Rpc
    std::string message;    // Rpc
    nlohmann::json data;    // Rpc: null when absent

    static RpcError network(std::string text);
    static RpcError rpc(std::int64_t code, std::string message, nlohmann::json data);
    bool is_network() const { return kind == Kind::Network; }
};

// "réseau: {text}" or "RPC {code}: {message}", control characters escaped for the terminal.
std::string fmt_rpc_error(const RpcError& err);

class HttpAgent;  // one connection pool per client

class PoolClient {
public:
    PoolClient(std::string url, std::string address, std::string worker, std::chrono::milliseconds overall_timeout,
               bool is_dev);
    ~PoolClient();
    PoolClient(const PoolClient&) = delete;
    PoolClient& operator=(const PoolClient&) = delete;

    const std::string& url() const { return url_; }
    const std::string& address() const { return address_; }
    const std::string& worker() const { return worker_; }
    bool is_dev() const { return is_dev_; }

private:
    friend tl::expected<nlohmann::json, RpcError> rpc_call(PoolClient& client, std::string_view method,
                                                           const nlohmann::json& params);
    std::string url_;
    std::string address_;
    std::string worker_;
    bool is_dev_;
    std::atomic<std::uint64_t> next_id_{1};
    std::unique_ptr<HttpAgent> agent_;
    std::int64_t timeout_ms_ = 1;  // overall time-out of one call
};

struct SessionClients {
    std::shared_ptr<PoolClient> user;
    std::shared_ptr<PoolClient> dev;  // null when the developer fee is off
};

// Once, before any thread calls rpc_call.
void rpc_global_init();

tl::expected<nlohmann::json, RpcError> rpc_call(PoolClient& client, std::string_view method,
                                                const nlohmann::json& params);

// Exactly one JSON value followed only by JSON white space, nested at most JSON_MAX_DEPTH deep,
// of at most JSON_MAX_VALUES values (containers, members and elements all count).
// Error: "Failed to read JSON: {fault} at line {l} column {c}", or "...: too many values".
tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The reply of one exchange (final HTTP status and body) turned into the call's result.
tl::expected<nlohmann::json, RpcError> decode_rpc_reply(int status, std::string_view body);

// The compact request body with sorted keys: {"id":..,"jsonrpc":"2.0","method":..,"params":..}.
std::string encode_rpc_request(std::uint64_t id, std::string_view method, const nlohmann::json& params);

}  // namespace vzo
