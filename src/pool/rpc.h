// JSON-RPC 2.0 over plain HTTP/1.1 POST.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vzo {

inline constexpr std::uint64_t GETWORK_TIMEOUT_MARGIN_MS = 15000;
inline constexpr std::chrono::seconds SUBMIT_TIMEOUT_S{10};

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

// "réseau: {text}" or "RPC {code}: {message}".
std::string fmt_rpc_error(const RpcError& err);

class HttpAgent;  // one connection pool per client

class PoolClient {
public:
    PoolClient(std::string url, std::string address, std::string worker,
               std::chrono::milliseconds overall_timeout, bool is_dev);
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
};

struct SessionClients {
    std::shared_ptr<PoolClient> user;
    std::shared_ptr<PoolClient> dev;  // null when the developer fee is off
};

// Once, before any thread calls rpc_call.
void rpc_global_init();

tl::expected<nlohmann::json, RpcError> rpc_call(PoolClient& client, std::string_view method,
                                                const nlohmann::json& params);

}  // namespace vzo
