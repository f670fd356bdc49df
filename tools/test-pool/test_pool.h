// A real JSON-RPC pool for tests and demos: serves templates by long poll, checks every share
// with the hash library, and can be scripted to misbehave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vzo::testpool {

struct Options {
    std::string host = "127.0.0.1";
    int port = 9412;                           // 0 = ephemeral
    std::uint64_t share_difficulty = 1 << 16;  // share target = (2^512 - 1) / difficulty
    std::uint64_t block_difficulty = 1ull << 40;
    std::chrono::milliseconds rotate_every{0}; // 0 = templates change only when asked
    std::uint64_t no_job_retry_ms = 500;
    bool start_with_job = true;
};

// One scripted misbehaviour, applied to the next request whose method matches ("" = any).
struct Fault {
    enum class Kind {
        HttpStatus,   // reply with http_status and body
        RawBody,      // reply 200 with body as given (garbage, truncated JSON, ...)
        Delay,        // sleep delay, then answer normally
        RpcError,     // reply 200 with a JSON-RPC error (code, message, data)
        SubmitStatus, // submitWork: answer result {"status": status} without checking
    };
    std::string method;
    Kind kind = Kind::HttpStatus;
    int http_status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::int64_t code = 0;
    std::string message;
    nlohmann::json data;
    std::string status;

    static Fault http(std::string method, int status, std::string body);
    static Fault raw_body(std::string method, std::string body);
    // A well-formed reply whose result is `result`, unchecked.
    static Fault raw_result(std::string method, const nlohmann::json& result);
    static Fault delayed(std::string method, std::chrono::milliseconds delay);
    static Fault rpc_error(std::string method, std::int64_t code, std::string message,
                           nlohmann::json data = nullptr);
    static Fault submit_status(std::string status);
};

struct SubmitRecord {
    std::string job_id;
    std::string nonce;    // hex as received
    std::string worker;
    std::string address;
    std::string outcome;  // "share", "block", "stale", "duplicate", "invalid", or a forced status
    bool valid = false;   // the pool's own check of the share (prefix and hash below the share target)
};

class TestPool {
public:
    explicit TestPool(Options options = {});
    ~TestPool();
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    int start();  // binds and serves on a background thread; returns the port
    void stop();
    std::string url() const;  // "http://127.0.0.1:{port}"

    // A fresh template (new base id, new mining hash); long polls return it at once. Returns the job id.
    std::string new_job();
    // The same template (base and mining hash) under a new "#k" suffix with another share difficulty.
    std::string reissue_job(std::uint64_t share_difficulty);
    // Serve exactly this template object from now on (tests of odd templates).
    void set_template(nlohmann::json tmpl);
    // From now on getBlockTemplate answers -32011 with data {"retry_in_ms": no_job_retry_ms}.
    void clear_job();
    std::optional<std::string> current_job_id() const;

    void push_fault(Fault fault);

    std::vector<SubmitRecord> submissions() const;
    std::vector<nlohmann::json> getwork_requests() const;  // params of every getBlockTemplate, in order
    std::vector<std::string> raw_request_heads() const;    // request line + headers, for header checks
    std::vector<std::string> raw_request_bodies() const;
    std::vector<int> client_ports() const;                 // peer port of every request (connection reuse)

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vzo::testpool
