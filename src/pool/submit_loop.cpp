/*
 * Runs on the submission threads, sending each queued candidate to the pool with
 * zelmora_submitWork and reporting how it went. submit_loop waits in ShareQueue::take against the
 * job slot and hands each candidate to submit_one. submit_one picks the user or dev client from
 * the job's flag and retries network failures. It sorts RPC errors and success statuses into the
 * session counters and coloured terminal lines. A stale reply also clears the slot while that job
 * is still current. share_difficulty_of turns the 64-byte hash into the difficulty shown in those
 * lines.
 */
#include "pool/submit_loop.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "text/text.h"
#include "ui/term.h"

namespace vzo {

namespace {

// Any exception from the call becomes a network error, so it takes the same retry path instead of
// leaving the submission thread.
tl::expected<nlohmann::json, RpcError> call_submit(PoolClient& client, const nlohmann::json& params) {
    try {
        return rpc_call(client, "zelmora_submitWork", params);
    } catch (const std::exception& e) {
        return tl::unexpected(RpcError::network(e.what()));
    }
}

// Pool-supplied JSON shown in a line; never throws on odd text, and JSON leaves DEL and C1
// characters unescaped.
std::string compact_json(const nlohmann::json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
    return escape_controls(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void print_painted(std::string_view color, const std::string& line) {
    print_out(paint(color, line) + "\n");
}

void submit_one(Candidate c, SessionClients& clients, JobSlot& slot, MinerStats& stats, const Shutdown& shutdown,
                Clock& clock) {
    if (!c.job) return;  // a candidate always carries its job; nothing to submit otherwise
    const Job& job = *c.job;

    const auto now = clock.now();
    // Clamped to 0 when found_at is not before now, so an unsigned cast of a negative duration
    // never happens.
    const std::uint64_t latency_ms =
        c.found_at >= now
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - c.found_at).count());
    const double difficulty = share_difficulty_of(c.hash);
    // A dev job falls back to the user client when no dev client exists, but it still skips the
    // user counters and keeps its tag.
    PoolClient& client = (job.is_dev && clients.dev) ? *clients.dev : *clients.user;
    const std::string tag = job.is_dev ? paint(COLOR_WARN, " [dev fee]") : std::string();
    // A null pointer turns count into a no-op, so dev-fee outcomes never reach the user's session
    // counters.
    SessionCounters* counters = job.is_dev ? nullptr : &stats.user_counters;
    const auto count = [counters](std::atomic<std::uint64_t> SessionCounters::*field) {
        if (counters) (counters->*field).fetch_add(1);
    };

    // Every text of the pool in these lines is shown escaped; the job id is sent back as it came.
    const std::string id = escape_controls(job.job_id);
    const std::string nonce_hex = hex_encode(c.nonce);
    const std::string hash_hex = hex_encode(c.hash);
    const std::uint64_t w = c.worker;

    // Only network failures loop. With SUBMIT_MAX_ATTEMPTS at 3, attempts 1 and 2 sleep
    // SUBMIT_RETRY_DELAY_MS and retry, and a third failure counts the share as rejected and lost.
    // An RPC error or a reply ends the loop after one pass.
    for (int attempt = 1;; ++attempt) {
        nlohmann::json params = nlohmann::json::object();
        params["address"] = client.address();
        params["job_id"] = job.job_id;
        params["nonce"] = nonce_hex;
        params["worker"] = client.worker();

        auto reply = call_submit(client, params);
        if (!reply && reply.error().is_network()) {
            const std::string t = escape_controls(reply.error().text);
            stats.net_errors.fetch_add(1);
            // A shutdown request turns the current network failure into a loss at once, rather
            // than sleeping and retrying.
            if (attempt < SUBMIT_MAX_ATTEMPTS && !shutdown.load()) {
                print_painted(COLOR_MUTED, fmt::format("[T{}]{} soumission: {} — retry {}/3", w, tag, t, attempt));
                clock.sleep_for(SUBMIT_RETRY_DELAY_MS);
                continue;
            }
            count(&SessionCounters::rejected);
            print_painted(COLOR_ERROR, fmt::format("[T{}]{} share LOST (network) job {} : {}", w, tag, id, t));
            return;
        }

        if (!reply) {
            const RpcError& err = reply.error();
            if (err.code == RPC_STALE) {
                count(&SessionCounters::stale);
                print_painted(COLOR_ERROR,
                              fmt::format("[T{}]{} share STALE job {} : {}", w, tag, id, escape_controls(err.message)));
                // The slot is cleared only if it still holds this job id, so a newer job published
                // during the call is kept.
                slot.clear_if_current(job.job_id);
            } else if (err.code == RPC_DUPLICATE) {
                count(&SessionCounters::duplicates);
                print_painted(COLOR_WARN, fmt::format("[T{}]{} share DUPLICATE job {} (nonce {}…)", w, tag, id,
                                                      std::string_view(nonce_hex).substr(0, 16)));
            } else {
                count(&SessionCounters::rejected);
                print_painted(COLOR_ERROR,
                              fmt::format("[T{}]{} share REJECTED job {} ({}: {} {}) hash {}… diff≈{:.3f}", w, tag, id,
                                          err.code, escape_controls(err.message), compact_json(err.data),
                                          std::string_view(hash_hex).substr(0, 24), difficulty));
            }
            return;
        }

        const nlohmann::json& r = *reply;
        std::string status = "?";
        std::string next;
        if (r.is_object()) {
            // A non-object result or a missing or non-string status leaves "?", which falls
            // through to the generic accepted line.
            if (const auto it = r.find("status"); it != r.end() && it->is_string()) status = it->get<std::string>();
            if (const auto it = r.find("share_difficulty"); it != r.end()) next = escape_controls(json_value_text(*it));
        }

        if (status == "share") {
            count(&SessionCounters::accepted);
            print_out(fmt::format("[T{}]{} {} job {} diff≈{:.3f} ({} ms) → next diff {}\n", w, tag,
                                  paint(COLOR_OK, "share ACCEPTED"), id, difficulty, latency_ms, next));
        } else if (status == "block") {
            count(&SessionCounters::accepted);
            count(&SessionCounters::blocks);
            const std::string text =
                fmt::format("job {} hauteur {} diff≈{:.3f} nonce {} hash {}…", id, job.height_text(), difficulty,
                            nonce_hex, std::string_view(hash_hex).substr(0, 24));
            const std::string banner = fmt::format("  ★  BLOCK FOUND  ★  {}", text);
            print_out(fmt::format("\n{}\n\n", paint_bold(COLOR_BRAND, banner)));
        } else if (status == "late") {
            count(&SessionCounters::accepted);
            count(&SessionCounters::late);
            print_painted(COLOR_WARN, fmt::format("[T{}]{} share accepted but LATE (job superseded) job {} diff≈{:.3f}",
                                                  w, tag, id, difficulty));
        } else {
            count(&SessionCounters::accepted);
            print_out(fmt::format("[T{}]{} share accepted, status « {} » job {} (local block={})\n", w, tag,
                                  escape_controls(status), id, c.is_block ? "true" : "false"));
        }
        return;
    }
}

}  // namespace

double share_difficulty_of(const std::array<std::uint8_t, 64>& hash) {
    std::size_t z = 0;
    while (z < hash.size() && hash[z] == 0) ++z;
    if (z == hash.size()) return std::numeric_limits<double>::infinity();
    // t is the eight bytes after the z leading zero bytes, padded with zeros past the end. The
    // hash is about t·2^(8·(56−z)), so 2^512/hash is 2^(64+8z)/t. Example: a first byte of 0x01
    // and the rest zero gives z=0 and t=2^56, so the difficulty is 2^64/2^56 = 256.
    double t = hash[z];
    for (std::size_t i = 1; i < 8; ++i) {
        const std::size_t k = z + i;
        t = t * 256.0 + (k < hash.size() ? hash[k] : 0);
    }
    return std::ldexp(1.0, static_cast<int>(64 + 8 * z)) / t;
}

void submit_loop(std::shared_ptr<SessionClients> clients, std::shared_ptr<JobSlot> slot,
                 std::shared_ptr<MinerStats> stats, std::shared_ptr<ShareQueue> queue,
                 std::shared_ptr<Shutdown> shutdown, Clock& clock) {
    // On an empty queue, take returns nothing after TAKE_WAIT_MS, so an idle thread re-checks the
    // shutdown flag at least that often.
    while (!shutdown->load()) {
        auto c = queue->take(*slot);
        if (c) submit_one(std::move(*c), *clients, *slot, *stats, *shutdown, clock);
    }
}

}  // namespace vzo
