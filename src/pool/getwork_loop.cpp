/*
 * Polls the pool for block templates in an endless loop, turns each reply into a Job, and
 * publishes it to the shared slot only when it differs from the current one. Queued candidates of
 * superseded jobs are pruned at the same time. Each round picks the developer or user client from
 * the fee schedule and shortens the long-poll wait so that it ends near the next switch. A "no
 * job" RPC error clears the slot and sleeps for the pool's suggested delay. Other failures count a
 * network error, print at most once per interval, drop the job after a long outage, and back off
 * exponentially. Every sleep runs in slices, so the shutdown flag ends the loop within one slice.
 */
#include "pool/getwork_loop.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "text/text.h"
#include "ui/term.h"

namespace vzo {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Clamps to zero when the clock has not moved forward, so callers never see a negative duration.
nanoseconds since(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return nanoseconds{0};
    return duration_cast<nanoseconds>(to - from);
}

// rpc_call reports every failure as a value; anything thrown on the way (a bad address that
// cannot be serialised, allocation) must not end the only thread that feeds the workers.
tl::expected<nlohmann::json, RpcError> call_template(PoolClient& client, const nlohmann::json& params) {
    try {
        return rpc_call(client, "zelmora_getBlockTemplate", params);
    } catch (const std::exception& e) {
        return tl::unexpected(RpcError::network(e.what()));
    }
}

// Waits until `done(elapsed)` or the stop flag, looking at both before every slice. A slice is
// never shortened, so a wait may overrun by up to one slice.
template <typename Done>
void sleep_in_slices(Clock& clock, const Shutdown& shutdown, nanoseconds slice, Done done) {
    const auto start = clock.now();
    for (;;) {
        if (done(since(start, clock.now())) || shutdown.load()) return;
        clock.sleep_for(slice);
    }
}

// retry_in_ms counts only as a non-negative JSON integer; anything else falls back to the default.
std::uint64_t no_job_wait_ms(const nlohmann::json& data) {
    // For example, "retry_in_ms": 2500 gives 2500, while -5, 2.5 or "2500" all give the default.
    if (!data.is_object()) return NO_JOB_RETRY_DEFAULT_MS;
    const auto it = data.find("retry_in_ms");
    if (it == data.end()) return NO_JOB_RETRY_DEFAULT_MS;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return NO_JOB_RETRY_DEFAULT_MS;
}

}  // namespace

// Pool-supplied texts pass through escape_controls before reaching the terminal.
std::string job_line(const Job& job, std::string_view kind) {
    return fmt::format("{} job {} [{}] ({}) height {} share diff {} / net {} prefix {} hash {}…\n",
                       paint(COLOR_DIM, "[pool]"), paint(ANSI_BOLD, escape_controls(job.job_id)), job.session_word(),
                       kind, job.height_text(), escape_controls(job.share_difficulty),
                       escape_controls(job.net_difficulty), job.prefix_text(), job.hash_head());
}

// A hint below 1.0 leaves hint_ at its default, so current_rate then has no fallback value to
// return.
HashrateSampler::HashrateSampler(double hint, std::shared_ptr<HashCounters> counters, time_point now)
    : counters_(std::move(counters)), sample_at_(now) {
    // NaN fails the comparison as well.
    if (hint >= 1.0) hint_ = hint;
}

std::optional<double> HashrateSampler::current_rate(time_point now) {
    const std::uint64_t total = counters_ ? counters_->total() : 0;
    std::uint64_t old;
    double elapsed;
    {
        std::lock_guard lock(mutex_);
        const auto ns = since(sample_at_, now).count();
        // Whole seconds and the remainder are converted separately to keep sub-second precision
        // for large counts: 2,500,000,000 ns gives 2 + 0.5 = 2.5 s.
        elapsed = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
        old = sample_total_;
        // The baseline moves only after the counters grew and HASHRATE_SAMPLE_S has passed. The
        // rate returned is still measured against the old baseline read under the lock.
        if (total > old && elapsed >= HASHRATE_SAMPLE_S) {
            sample_at_ = now;
            sample_total_ = total;
        }
    }
    if (total > old && elapsed >= HASHRATE_MIN_ELAPSED_S) return static_cast<double>(total - old) / elapsed;
    return hint_;
}

// A nullopt result means the job is not republished. The dev flag is checked first, so a session
// switch always republishes even with identical fields.
std::optional<std::string_view> classify_job_change(const Job* current, const Job& next) {
    if (current == nullptr) return "new";
    if (current->is_dev != next.is_dev) return "dev fee session";
    // Block target, height and difficulty texts are deliberately not compared.
    if (current->job_id == next.job_id && current->share_target == next.share_target &&
        current->nonce_prefix == next.nonce_prefix && current->mining_hash == next.mining_hash) {
        return std::nullopt;
    }
    if (current->mining_hash != next.mining_hash) return "new";
    if (job_id_base(current->job_id) != job_id_base(next.job_id)) return "new";
    if (current->job_id == next.job_id) return "target/prefix updated";
    return "same template, share difficulty updated — counter kept";
}

void getwork_loop(std::shared_ptr<SessionClients> clients, std::shared_ptr<JobSlot> slot,
                  std::shared_ptr<MinerStats> stats, std::shared_ptr<Shutdown> shutdown, std::uint64_t wait_ms,
                  std::shared_ptr<ShareQueue> queue, std::shared_ptr<HashrateSampler> sampler,
                  std::shared_ptr<DevFeeSchedule> schedule, Clock& clock) {
    const auto start = clock.now();
    auto last_ok = start;
    auto last_failure_line = start - seconds(60);  // so that the first failure is printed
    // The back-off is in whole seconds and doubles after each failure, starting at 1.
    std::uint64_t backoff_s = 1;

    if (shutdown->load()) return;
    for (;;) {
        const auto now = clock.now();
        const bool dev = schedule ? schedule->advance(now) : false;
        // This falls back to the user client when the schedule is in a dev period but no developer
        // client exists.
        const std::shared_ptr<PoolClient>& client = (dev && clients->dev) ? clients->dev : clients->user;
        // The session flag is the client's: with no developer client the user session goes on.
        const bool session_dev = client->is_dev();

        const JobPtr current = slot->snapshot().second;

        std::uint64_t budget = wait_ms;
        // The budget is the time to the next switch, raised to at least MIN_WAIT_MS but never
        // above wait_ms.
        if (const auto ms = schedule ? schedule->ms_until_switch(now) : std::nullopt) {
            budget = std::min(std::max(*ms, MIN_WAIT_MS), wait_ms);
        }

        nlohmann::json params = nlohmann::json::object();
        params["address"] = client->address();
        params["worker"] = client->worker();
        params["wait_ms"] = budget;
        // The current job id is sent only for a job of the same session kind, since the other
        // session's id means nothing to this client.
        if (current && current->is_dev == session_dev) params["current_job_id"] = current->job_id;
        if (sampler) {
            const auto rate = sampler->current_rate(clock.now());
            if (rate && std::isfinite(*rate) && *rate >= 1.0) params["hashrate"] = *rate;
        }

        auto reply = call_template(*client, params);

        std::optional<RpcError> failure;
        if (reply) {
            // A template that does not convert into a Job is handled as a network failure, with
            // counting, throttled printing and back-off.
            auto job = job_from_template(*reply, client->is_dev());
            if (!job) {
                failure = RpcError::network(std::move(job.error()));
            } else {
                // Any valid template counts as contact: the unreachability timer and the back-off
                // both restart.
                last_ok = clock.now();
                backoff_s = 1;
                const auto kind = classify_job_change(current.get(), *job);
                if (kind) {
                    auto next = std::make_shared<const Job>(std::move(*job));
                    print_out(job_line(*next, *kind));
                    const std::string job_id = next->job_id;
                    slot->publish(std::move(next));
                    // Pruning with the new id returns how many queued candidates were abandoned.
                    const std::uint64_t n = queue->prune(job_id);
                    if (n > 0) print_out(fmt::format("[pool] {} candidate(s) abandoned: job superseded\n", n));
                }
            }
        } else if (reply.error().kind == RpcError::Kind::Rpc && reply.error().code == RPC_NO_JOB) {
            const std::uint64_t wait = no_job_wait_ms(reply.error().data);
            // This prints only while a job was held; after clear() the next no-job round finds
            // none, so the message appears once per outage.
            if (current) {
                print_out(fmt::format("[pool] no job available (-32011) — workers paused, retry in {} ms\n", wait));
            }
            slot->clear();
            queue->prune(std::nullopt);
            // A no-job reply proves the pool is reachable, so it must not let the 60-second drop
            // fire.
            last_ok = clock.now();
            // With wait 0 the slice is 0 ms, but the predicate is already true at elapsed 0, so
            // the loop never spins.
            const auto slice = milliseconds(std::min(wait, SLEEP_SLICE_MS));
            // Compared in whole milliseconds so that a huge retry_in_ms cannot overflow a duration.
            sleep_in_slices(clock, *shutdown, slice, [wait](nanoseconds el) {
                return static_cast<std::uint64_t>(duration_cast<milliseconds>(el).count()) >= wait;
            });
        } else {
            failure = std::move(reply.error());
        }

        if (failure) {
            stats->net_errors.fetch_add(1);
            const auto t = clock.now();
            // A failure line is printed at most once per GETWORK_ERROR_PRINT_INTERVAL_S; failures
            // in between only count.
            if (duration_cast<seconds>(since(last_failure_line, t)).count() >=
                static_cast<std::int64_t>(GETWORK_ERROR_PRINT_INTERVAL_S)) {
                print_out(fmt::format("[pool] getBlockTemplate: {} — retry in {} s\n", fmt_rpc_error(*failure),
                                      backoff_s));
                last_failure_line = clock.now();
            }
            // Only a held job is dropped, and only after UNREACHABLE_DROP_S without a successful
            // reply.
            if (current && since(last_ok, clock.now()) > seconds(UNREACHABLE_DROP_S)) {
                print_out("[pool] unreachable for 60 s: job dropped, workers paused\n");
                slot->clear();
                queue->prune(std::nullopt);
            }
            const std::uint64_t wait_s = backoff_s;
            sleep_in_slices(clock, *shutdown, milliseconds(SLEEP_SLICE_MS), [wait_s](nanoseconds el) {
                return static_cast<std::uint64_t>(duration_cast<seconds>(el).count()) >= wait_s;
            });
            // Halving the cap before doubling keeps the result at or below GETWORK_BACKOFF_MAX_S
            // without overflow. With a cap of 60 the waits are 1, 2, 4, 8, 16, 32, 60, 60 s.
            backoff_s = 2 * std::min<std::uint64_t>(backoff_s, GETWORK_BACKOFF_MAX_S / 2);
        }

        // Shutdown is checked again after each round because a successful round does no sliced
        // sleep.
        if (shutdown->load()) return;
    }
}

}  // namespace vzo
