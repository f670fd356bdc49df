/*
 * Runs an HTTP JSON-RPC server that hands out random mining templates and checks submitted shares
 * with the sponge hash. Every POST goes to Impl::handle, which logs the raw request, takes at most
 * one queued Fault, then dispatches to get_template or submit. The current template, issued jobs,
 * accepted nonces, fault queue and logs are all guarded by one mutex. A single condition variable
 * wakes long polls, delayed faults and the rotator whenever a job is published or the pool stops.
 * The destructor calls stop(), which joins the server and rotator threads.
 */
#include "test-pool/test_pool.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pool/rpc.h"
#include "zvv/sponge.h"

namespace vzo::testpool {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bounds on a client's long-poll wait and on a scripted delay, so no server worker is held
// longer than these.
constexpr auto LONG_POLL_MAX = std::chrono::milliseconds(60000);
constexpr auto DELAY_MAX = std::chrono::milliseconds(120000);

using Target = std::array<std::uint8_t, 64>;

// (2^512 - 1) / divisor, big-endian; a divisor of 0 counts as 1.
Target target_for(std::uint64_t divisor) {
    if (divisor == 0) divisor = 1;
    Target out{};
    // Long division of the all-ones 512-bit value by a 64-bit divisor, one 64-bit limb at a time
    // from the top. The remainder is always below the divisor, so (rem << 64) | all-ones fits in
    // 128 bits. For divisor 2 the first limb is 0x7fff…ff with remainder 1; each later limb is
    // (2^65 - 1) / 2 = 2^64 - 1, giving 2^511 - 1.
    unsigned __int128 rem = 0;
    for (std::size_t limb = 0; limb < 8; ++limb) {
        const unsigned __int128 cur = (rem << 64) | ~std::uint64_t{0};
        const auto q = static_cast<std::uint64_t>(cur / divisor);
        rem = cur % divisor;
        // Stores q big-endian in bytes limb*8 through limb*8+7.
        for (int b = 0; b < 8; ++b) out[limb * 8 + b] = static_cast<std::uint8_t>(q >> (56 - 8 * b));
    }
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Returns the nibble value, or -1 for any non-hex character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex of exactly `n` bytes (either case, optional leading "0x"), or nothing.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view s, std::size_t n) {
    while (s.substr(0, 2) == "0x") s.remove_prefix(2);
    // Repeated "0x" prefixes are all stripped. For n = 4, "0x0A0b0c0d" is accepted, while seven or
    // nine digits are rejected.
    if (s.size() != 2 * n) return std::nullopt;
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Everything before the first '#', so "tp7#3" gives "tp7"; an id without '#' is its own base.
// Stale and duplicate checks compare bases, so reissued ids count as the same job.
std::string_view base_of(std::string_view job_id) { return job_id.substr(0, job_id.find('#')); }

// Everything submit needs to check a share sent against one served job id.
struct IssuedJob {
    std::array<std::uint8_t, 32> mining_hash{};
    std::array<std::uint8_t, 4> nonce_prefix{};
    Target share_target{};
    Target block_target{};
    json share_difficulty;  // echoed as the next difficulty
};

}  // namespace

struct TestPool::Impl {
    Options opt;
    httplib::Server server;
    std::thread server_thread;
    std::thread rotator;
    // The bound port, set by start(); it stays 0 before start and is -1 after a failed fixed-port
    // bind.
    int port = 0;
    // Set when listen_after_bind returns, so start()'s wait loop ends even if the server never
    // reaches its running state.
    std::atomic<bool> listener_done{false};

    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool started = false;

    std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t next_base = 1;
    std::uint64_t height = 1;
    // Last "#k" used under the current base: reset to 1 by each fresh job and incremented by
    // reissue_job.
    std::uint64_t suffix = 0;
    std::optional<json> current;  // the template served now
    std::optional<std::string> current_id;
    std::map<std::string, IssuedJob> issued;             // every job id ever served
    // Keyed by base, so a nonce accepted under "tp7#1" is a duplicate under "tp7#2".
    std::set<std::pair<std::string, std::string>> seen;  // (base, lowercase nonce) of accepted shares

    // Faults are served first-in first-out. The four request logs below are appended per request
    // in arrival order.
    std::deque<Fault> faults;
    std::vector<SubmitRecord> submits;
    std::vector<json> getworks;
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
    std::vector<int> ports;

    explicit Impl(Options o) : opt(std::move(o)) {}

    // --- jobs (mu held) --------------------------------------------------------------------

    void publish(const std::string& job_id, const IssuedJob& job, std::uint64_t share_diff) {
        // The job is registered before it is served, and old ids are never removed. That is how a
        // submit against an earlier template is recognised as stale rather than unknown.
        issued[job_id] = job;
        json t = json::object();
        t["job_id"] = job_id;
        t["mining_hash"] = to_hex(job.mining_hash.data(), 32);
        t["nonce_prefix"] = to_hex(job.nonce_prefix.data(), 4);
        t["share_target"] = to_hex(job.share_target.data(), 64);
        t["block_target"] = to_hex(job.block_target.data(), 64);
        t["height"] = height;
        t["share_difficulty"] = share_diff;
        t["net_difficulty"] = std::max(opt.block_difficulty, share_diff);
        current = std::move(t);
        current_id = job_id;
        // Wakes long polls waiting for current_id to change.
        cv.notify_all();
    }

    // Called with mu held, or from the constructor before any thread exists. Height rises only
    // once a template already exists, so the first job has height 1. Ids run "tp1#1", "tp2#1" and
    // so on.
    std::string fresh_job_locked() {
        IssuedJob job;
        for (auto& b : job.mining_hash) b = static_cast<std::uint8_t>(rng());
        for (auto& b : job.nonce_prefix) b = static_cast<std::uint8_t>(rng());
        job.share_target = target_for(opt.share_difficulty);
        // A block is always a share as well.
        job.block_target = target_for(std::max(opt.block_difficulty, opt.share_difficulty));
        job.share_difficulty = opt.share_difficulty;
        if (current) ++height;
        suffix = 1;
        const std::string id = fmt::format("tp{}#{}", next_base++, suffix);
        publish(id, job, opt.share_difficulty);
        return id;
    }

    // Takes the first queued fault whose method is empty or matches. A fault for another method
    // stays queued and does not block later ones.
    std::optional<Fault> take_fault(const std::string& method) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->method.empty() || it->method == method) {
                Fault f = std::move(*it);
                faults.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }

    // --- request handling --------------------------------------------------------------------

    void handle(const httplib::Request& req, httplib::Response& res) {
        {
            // Rebuilds the request line and headers as text for raw_request_heads.
            std::string head = fmt::format("{} {} {}\r\n", req.method, req.target, req.version);
            for (const auto& [name, value] : req.headers) {
                if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                    continue;  // added by the server, not sent by the client
                }
                head += fmt::format("{}: {}\r\n", name, value);
            }
            // Logged before any parsing, so malformed bodies are recorded too.
            std::lock_guard lock(mu);
            heads.push_back(std::move(head));
            bodies.push_back(req.body);
            ports.push_back(req.remote_port);
        }
        // id stays null when the body does not parse or has no id, so those error replies carry
        // "id": null.
        json id = nullptr;
        auto parsed = vzo::parse_json_text(req.body);
        if (!parsed) return reply_error(res, id, -32700, "parse error: " + parsed.error());
        const json& request = *parsed;
        if (!request.is_object()) return reply_error(res, id, -32600, "invalid request");
        if (auto it = request.find("id"); it != request.end()) id = *it;
        const auto m = request.find("method");
        if (m == request.end() || !m->is_string()) return reply_error(res, id, -32600, "invalid request");
        const std::string method = m->get<std::string>();
        // Absent params become null; get_template then uses defaults, and submit rejects the
        // request.
        const json params = request.contains("params") ? request["params"] : json();

        std::optional<Fault> fault;
        {
            std::lock_guard lock(mu);
            // Taken before the method is checked, so a fault with an empty method is used up even
            // by an unknown method.
            fault = take_fault(method);
        }
        if (fault) {
            switch (fault->kind) {
                case Fault::Kind::HttpStatus:
                    res.status = fault->http_status;
                    res.set_content(fault->body, "text/plain");
                    return;
                case Fault::Kind::RawBody:
                    res.status = 200;
                    res.set_content(fault->body, "application/json");
                    return;
                case Fault::Kind::RpcError:
                    return reply_error(res, id, fault->code, fault->message, fault->data);
                case Fault::Kind::Delay: {
                    // wait_for releases mu while waiting and ends early once stopping is set. The
                    // break then lets the request be answered normally.
                    std::unique_lock lock(mu);
                    cv.wait_for(lock, std::min(fault->delay, DELAY_MAX), [&] { return stopping; });
                    break;
                }
                case Fault::Kind::SubmitStatus:
                    // For any other method the fault is used up with no effect.
                    if (method == "zelmora_submitWork") return submit(res, id, params, fault->status);
                    break;
            }
        }
        if (method == "zelmora_getBlockTemplate") return get_template(res, id, params);
        if (method == "zelmora_submitWork") return submit(res, id, params, std::nullopt);
        reply_error(res, id, -32601, "method not found");
    }

    void get_template(httplib::Response& res, const json& id, const json& params) {
        std::optional<std::string> known;
        std::chrono::milliseconds wait{0};
        // wait_ms counts only as an unsigned integer, capped at 60000. Without current_job_id the
        // reply is immediate.
        if (params.is_object()) {
            if (auto it = params.find("current_job_id"); it != params.end() && it->is_string())
                known = it->get<std::string>();
            if (auto it = params.find("wait_ms"); it != params.end() && it->is_number_unsigned()) {
                wait =
                    std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), LONG_POLL_MAX.count()));
            }
        }
        std::unique_lock lock(mu);
        getworks.push_back(params);
        if (current && known && current_id == known) {
            // Long poll: held until the job changes, the budget runs out or the pool stops.
            cv.wait_until(lock, Clock::now() + wait, [&] { return stopping || current_id != known; });
        }
        // Checked after the wait because clear_job may have removed the template meanwhile.
        if (!current) {
            const json data = {{"retry_in_ms", opt.no_job_retry_ms}};
            lock.unlock();
            return reply_error(res, id, -32011, "no job available", data);
        }
        // Copied under the lock so the reply is built after unlocking.
        const json tmpl = *current;
        lock.unlock();
        reply_result(res, id, tmpl);
    }

    void submit(httplib::Response& res, const json& id, const json& params, std::optional<std::string> forced) {
        const auto str = [&](const char* key) -> std::optional<std::string> {
            if (!params.is_object()) return std::nullopt;
            const auto it = params.find(key);
            if (it == params.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        // All four fields must be strings; otherwise the request is rejected before lookup and
        // nothing is recorded.
        const auto job_id = str("job_id"), nonce_text = str("nonce"), worker = str("worker"), address = str("address");
        if (!job_id || !nonce_text || !worker || !address) {
            return reply_error(res, id, -32602, "invalid params: address, job_id, nonce and worker must be strings");
        }
        SubmitRecord rec{*job_id, *nonce_text, *worker, *address, "", false};

        std::unique_lock lock(mu);
        const auto job_it = issued.find(*job_id);
        const auto nonce = from_hex(*nonce_text, 64);
        bool is_block = false;
        std::string why;
        if (job_it == issued.end()) {
            why = "unknown job";
        } else if (!nonce) {
            why = "nonce must be 128 hex digits";
        } else if (!std::equal(job_it->second.nonce_prefix.begin(), job_it->second.nonce_prefix.end(),
                               nonce->begin())) {
            why = "nonce does not start with the job's prefix";
        } else {
            // The 96-byte preimage is the 32-byte mining hash followed by the 64-byte nonce, which
            // already begins with the job's 4-byte prefix.
            std::array<std::uint8_t, 96> pre{};
            std::copy(job_it->second.mining_hash.begin(), job_it->second.mining_hash.end(), pre.begin());
            std::copy(nonce->begin(), nonce->end(), pre.begin() + 32);
            std::array<std::uint8_t, 64> hash{};
            zvv::poseidon2_sponge_hash(hash.data(), pre.data());
            // The block target is tested only after the share target passes.
            if (zvv::meets_target(hash.data(), job_it->second.share_target.data())) {
                rec.valid = true;
                is_block = zvv::meets_target(hash.data(), job_it->second.block_target.data());
            } else {
                why = "hash above the share target";
            }
        }
        const std::string base(base_of(*job_id));
        // The submitted job's share difficulty, echoed in an accepted reply; it is null for a
        // scripted template that lacks one.
        const json next = job_it != issued.end() ? job_it->second.share_difficulty : json();

        // The check above still ran and set rec.valid. The outcome and reply are the scripted
        // status, with no stale or duplicate check, and seen is not updated.
        if (forced) {
            rec.outcome = *forced;
            submits.push_back(std::move(rec));
            lock.unlock();
            return reply_result(res, id, json{{"status", *forced}});
        }
        // Stale comes before invalid: a known job whose base is not current is stale even if its
        // hash fails. After clear_job every known job is stale. Unknown ids skip this and end up
        // invalid.
        if (job_it != issued.end() && (!current_id || base_of(*current_id) != base)) {
            rec.outcome = "stale";
            submits.push_back(std::move(rec));
            lock.unlock();
            return reply_error(res, id, -32010, "stale job");
        }
        if (!rec.valid) {
            rec.outcome = "invalid";
            submits.push_back(std::move(rec));
            lock.unlock();
            // An unknown job id answers -32602; any other failed check answers -32000.
            return reply_error(res, id, job_it == issued.end() ? -32602 : -32000, "invalid share: " + why);
        }
        // Normalised so that "0xAB…" and "ab…" count as the same nonce.
        std::string lower = *nonce_text;
        while (lower.substr(0, 2) == "0x") lower.erase(0, 2);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Only valid, non-stale shares reach seen, so rejected submits never cause later
        // duplicates.
        if (!seen.emplace(base, lower).second) {
            rec.outcome = "duplicate";
            submits.push_back(std::move(rec));
            lock.unlock();
            return reply_error(res, id, -32012, "duplicate share");
        }
        rec.outcome = is_block ? "block" : "share";
        const std::string status = rec.outcome;
        submits.push_back(std::move(rec));
        lock.unlock();
        reply_result(res, id, json{{"status", status}, {"share_difficulty", next}});
    }

    static void send(httplib::Response& res, json reply) {
        res.status = 200;
        // With the replace handler, invalid UTF-8 (for example inside an echoed parse error) is
        // substituted instead of making dump throw.
        res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }

    static void reply_result(httplib::Response& res, const json& id, json result) {
        send(res, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    }

    static void reply_error(httplib::Response& res, const json& id, std::int64_t code, const std::string& message,
                            const json& data = nullptr) {
        json err = {{"code", code}, {"message", message}};
        // data is omitted from the error object when null.
        if (!data.is_null()) err["data"] = data;
        send(res, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}});
    }
};

Fault Fault::http(std::string method, int status, std::string body) {
    Fault f;
    f.method = std::move(method);
    f.kind = Kind::HttpStatus;
    f.http_status = status;
    f.body = std::move(body);
    return f;
}

Fault Fault::raw_body(std::string method, std::string body) {
    Fault f;
    f.method = std::move(method);
    f.kind = Kind::RawBody;
    f.body = std::move(body);
    return f;
}

Fault Fault::raw_result(std::string method, const nlohmann::json& result) {
    // The reply id is always 1, whatever id the request carried.
    return raw_body(std::move(method), nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump());
}

Fault Fault::delayed(std::string method, std::chrono::milliseconds delay) {
    Fault f;
    f.method = std::move(method);
    f.kind = Kind::Delay;
    f.delay = delay;
    return f;
}

Fault Fault::rpc_error(std::string method, std::int64_t code, std::string message, nlohmann::json data) {
    Fault f;
    f.method = std::move(method);
    f.kind = Kind::RpcError;
    f.code = code;
    f.message = std::move(message);
    f.data = std::move(data);
    return f;
}

Fault Fault::submit_status(std::string status) {
    Fault f;
    // Always bound to submitWork, so it waits in the queue until a submit arrives.
    f.method = "zelmora_submitWork";
    f.kind = Kind::SubmitStatus;
    f.status = std::move(status);
    return f;
}

TestPool::TestPool(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // The first job exists before start(), so the first getBlockTemplate can be answered at once.
    if (impl_->opt.start_with_job) impl_->fresh_job_locked();
}

TestPool::~TestPool() { stop(); }

int TestPool::start() {
    Impl& p = *impl_;
    // A second call only returns the port already bound.
    if (p.started) return p.port;
    // Long polls hold their worker; leave room for many of them.
    p.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // An idle kept-alive connection is noticed at most this late by stop().
    p.server.set_keep_alive_timeout(1);
    p.server.set_keep_alive_max_count(1000);
    p.server.set_payload_max_length(REPLY_BODY_MAX_BYTES);
    // Every POST path reaches handle. An escaping exception becomes a -32603 error with a null id.
    p.server.Post(".*", [&p](const httplib::Request& req, httplib::Response& res) {
        try {
            p.handle(req, res);
        } catch (const std::exception& ex) {
            Impl::reply_error(res, nullptr, -32603, std::string("internal error: ") + ex.what());
        }
    });
    if (p.opt.port == 0) {
        p.port = p.server.bind_to_any_port(p.opt.host);
    } else {
        p.port = p.server.bind_to_port(p.opt.host, p.opt.port) ? p.opt.port : -1;
    }
    // A non-positive port covers both a failed fixed-port bind and a failed ephemeral bind.
    if (p.port <= 0) {
        throw std::runtime_error(fmt::format("cannot listen on {}:{}", p.opt.host, p.opt.port));
    }
    p.started = true;
    p.server_thread = std::thread([&p] {
        p.server.listen_after_bind();
        p.listener_done = true;
    });
    // The server's stop() does nothing until its accept loop has begun, so a stop() that came
    // earlier would leave the listener blocked in accept() for ever. The loop gives no signal
    // of its start but is_running().
    while (!p.server.is_running() && !p.listener_done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (p.opt.rotate_every.count() > 0) {
        p.rotator = std::thread([&p] {
            std::unique_lock lock(p.mu);
            while (!p.stopping) {
                // wait_for returns false on timeout, which publishes a new job; it returns true
                // only once stopping is set.
                if (!p.cv.wait_for(lock, p.opt.rotate_every, [&] { return p.stopping; })) p.fresh_job_locked();
            }
        });
    }
    return p.port;
}

void TestPool::stop() {
    Impl& p = *impl_;
    {
        std::lock_guard lock(p.mu);
        // Set under mu so every waiting predicate sees it, then notify_all wakes long polls,
        // delays and the rotator.
        p.stopping = true;
    }
    p.cv.notify_all();
    // The server is stopped only if start() ran; server_thread exists only then, and the rotator
    // only if rotation is on.
    if (p.started) p.server.stop();
    if (p.server_thread.joinable()) p.server_thread.join();
    if (p.rotator.joinable()) p.rotator.join();
}

std::string TestPool::url() const {
    const std::string& host = impl_->opt.host;
    // A host containing ':' is taken as IPv6 and bracketed.
    if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, impl_->port);
    return fmt::format("http://{}:{}", host, impl_->port);
}

std::string TestPool::new_job() {
    std::lock_guard lock(impl_->mu);
    return impl_->fresh_job_locked();
}

std::string TestPool::reissue_job(std::uint64_t share_difficulty) {
    Impl& p = *impl_;
    std::lock_guard lock(p.mu);
    // With no current template, or one never registered in issued, this falls back to a fresh job.
    if (!p.current_id || !p.issued.count(*p.current_id)) return p.fresh_job_locked();
    IssuedJob job = p.issued.at(*p.current_id);
    job.share_target = target_for(share_difficulty);
    job.block_target = target_for(std::max(p.opt.block_difficulty, share_difficulty));
    job.share_difficulty = share_difficulty;
    // The mining hash, prefix, base and height are kept: after "tp3#1" the next id is "tp3#2".
    // Shares accepted under the old id remain duplicates.
    const std::string id = fmt::format("{}#{}", base_of(*p.current_id), ++p.suffix);
    p.publish(id, job, share_difficulty);
    return id;
}

void TestPool::set_template(nlohmann::json tmpl) {
    Impl& p = *impl_;
    std::lock_guard lock(p.mu);
    std::optional<std::string> id;
    // The template is served exactly as given. It is registered for share checking only with a
    // string job_id and valid hex for all four fields. Otherwise submits against its id are
    // treated as an unknown job.
    if (tmpl.is_object()) {
        const auto field = [&](const char* key) -> std::string {
            const auto it = tmpl.find(key);
            return it != tmpl.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (tmpl.contains("job_id") && tmpl["job_id"].is_string()) id = field("job_id");
        // Shares against a well-formed scripted template are checked like any other.
        const auto mh = from_hex(field("mining_hash"), 32), np = from_hex(field("nonce_prefix"), 4),
                   st = from_hex(field("share_target"), 64), bt = from_hex(field("block_target"), 64);
        if (id && mh && np && st && bt) {
            IssuedJob job;
            std::copy(mh->begin(), mh->end(), job.mining_hash.begin());
            std::copy(np->begin(), np->end(), job.nonce_prefix.begin());
            std::copy(st->begin(), st->end(), job.share_target.begin());
            std::copy(bt->begin(), bt->end(), job.block_target.begin());
            job.share_difficulty = tmpl.value("share_difficulty", json());
            p.issued[*id] = job;
        }
    }
    p.current = std::move(tmpl);
    // Without a string job_id, current_id becomes the empty string.
    p.current_id = id.value_or(std::string());
    p.cv.notify_all();
}

void TestPool::clear_job() {
    std::lock_guard lock(impl_->mu);
    // Both are reset, so long polls return the -32011 "no job" error and every earlier job becomes
    // stale.
    impl_->current.reset();
    impl_->current_id.reset();
    impl_->cv.notify_all();
}

std::optional<std::string> TestPool::current_job_id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->current_id;
}

void TestPool::push_fault(Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(fault));
}

std::vector<SubmitRecord> TestPool::submissions() const {
    std::lock_guard lock(impl_->mu);
    // Returns a snapshot copy; these accessors can be read while requests are still arriving.
    return impl_->submits;
}

std::vector<nlohmann::json> TestPool::getwork_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->getworks;
}

std::vector<std::string> TestPool::raw_request_heads() const {
    std::lock_guard lock(impl_->mu);
    return impl_->heads;
}

std::vector<std::string> TestPool::raw_request_bodies() const {
    std::lock_guard lock(impl_->mu);
    return impl_->bodies;
}

std::vector<int> TestPool::client_ports() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ports;
}

}  // namespace vzo::testpool
