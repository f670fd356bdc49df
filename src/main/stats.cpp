// The statistics line, the orderly stop and the summary of a `mine` run.
#include "main/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "text/text.h"
#include "ui/term.h"

namespace vzo {

namespace {

std::string count_text(std::uint64_t n) { return fmt::format("{}", n); }

// Zero counts are muted; non-zero ones take the colour of their meaning.
std::string count_painted(std::uint64_t n, std::string_view colour) {
    return paint(n > 0 ? colour : COLOR_MUTED, count_text(n));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Truncates to whole seconds and clamps a negative count to 0 before the unsigned cast.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
}

}  // namespace

// Each thread's rate is its counter's growth since the previous call divided by dt. For example, a
// count going from 3,000,000 to 5,000,000 over dt = 2 gives 1,000,000 H/s. last grows to the
// number of counters with zeros, so a new entry measures from 0. NaN rates are kept out of
// slowest, and with no counters slowest stays at the largest double.
WindowRates window_rates(const HashCounters& counters, std::vector<std::uint64_t>& last, double dt) {
    WindowRates rates;
    rates.slowest = std::numeric_limits<double>::max();
    last.resize(counters.size(), 0);
    for (std::size_t k = 0; k < counters.size(); ++k) {
        const std::uint64_t cur = counters[k].load();
        const std::uint64_t d = cur - last[k];
        last[k] = cur;
        const double rate = static_cast<double>(d) / dt;
        rates.total += rate;
        if (!std::isnan(rate)) rates.slowest = std::min(rates.slowest, rate);
    }
    return rates;
}

// The id and difficulty text go through escape_controls before reaching the terminal.
std::string job_field(const Job* job) {
    if (job == nullptr) return "NONE";
    return fmt::format("{} [{}] diff {}", escape_controls(job->job_id), job->session_word(),
                       escape_controls(job->share_difficulty));
}

std::string stats_line(const StatsLineValues& v) {
    // Rates arrive in H/s: the total is shown in MH/s and the slowest thread in kH/s.
    const std::string rate = paint_bold(COLOR_TEXT, fmt::format("{:.2f} MH/s", v.total_rate / 1'000'000.0));
    return fmt::format(
        "[stats] {} ({} thr {}, slowest thread {:.0f} kH/s) | accepted {} rejected {} stale {} duplicates {} "
        "(dedup {}) abandoned {} (queue full {}) | queue {} | blocks {} (late {}) | job {} | host≠vec {} | "
        "net err {} | {} s\n",
        rate, v.threads, v.path, v.slowest_rate / 1000.0, paint(COLOR_OK, count_text(v.accepted)),
        count_painted(v.rejected, COLOR_ERROR), count_painted(v.stale, COLOR_ERROR),
        count_painted(v.duplicates, COLOR_WARN), v.dedup, v.abandoned, v.queue_full, v.queue_len,
        count_painted(v.blocks, COLOR_BRAND), v.late, v.job, v.host_vec_mismatch, v.net_errors, v.elapsed_s);
}

std::string summary_line(const SummaryValues& v) {
    // The elapsed time is floored at 1e-9 s so a zero duration cannot divide by zero; the seconds
    // shown are truncated and never negative.
    const double avg = static_cast<double>(v.total_hashes) / std::max(v.elapsed, 1e-9) / 1'000'000.0;
    const auto secs = static_cast<std::uint64_t>(std::max(0.0, v.elapsed));
    return fmt::format(
        "summary: {} hashes in {} s ({} avg) | accepted {} rejected {} stale {} duplicates {} (dedup {}) "
        "abandoned {} (queue full {}) | blocks {} | host≠vec {}\n",
        v.total_hashes, secs, paint_bold(COLOR_TEXT, fmt::format("{:.2f} MH/s", avg)), v.accepted, v.rejected,
        v.stale, v.duplicates, v.dedup, v.abandoned, v.queue_full, v.blocks, v.host_vec_mismatch);
}

// Polls every STATS_POLL_MS for either stop flag, so a shutdown ends the loop within about one
// poll. A window closes once its whole seconds reach the period, which is stats_every with 0
// treated as 1. dt is the fractional time that actually elapsed, so a 10 s period that closes at
// 10.04 s divides by 10.04.
void stats_loop(MineRun& run) {
    run.run_start = std::chrono::steady_clock::now();
    auto window_start = run.run_start;
    std::vector<std::uint64_t> last_counts(run.counters->size(), 0);
    const std::uint64_t period = std::max<std::uint64_t>(run.stats_every, 1);

    for (;;) {
        for (;;) {
            if (SIGNAL_SHUTDOWN.load() || run.shutdown->load()) return;
            std::this_thread::sleep_for(STATS_POLL_MS);
            if (whole_seconds_since(window_start) >= period) break;
        }
        const double dt = seconds_since(window_start);
        const WindowRates rates = window_rates(*run.counters, last_counts, dt);
        // The second element of the slot's snapshot is the job shown; a null one prints as NONE.
        const JobPtr job = run.slot->snapshot().second;
        const MinerStats& s = *run.stats;

        StatsLineValues v;
        v.total_rate = rates.total;
        v.threads = run.threads;
        v.path = run.use_avx2 ? "AVX2" : "AVX-512";
        v.slowest_rate = rates.slowest;
        v.accepted = s.user_counters.accepted.load();
        v.rejected = s.user_counters.rejected.load();
        v.stale = s.user_counters.stale.load();
        v.duplicates = s.user_counters.duplicates.load();
        v.dedup = s.dedup.load();
        v.abandoned = s.abandoned.load();
        v.queue_full = s.queue_full.load();
        v.queue_len = run.queue->len();
        v.blocks = s.user_counters.blocks.load();
        v.late = s.user_counters.late.load();
        v.job = job_field(job.get());
        v.host_vec_mismatch = s.host_vec_mismatch.load();
        v.net_errors = s.net_errors.load();
        v.elapsed_s = whole_seconds_since(run.run_start);
        print_out(stats_line(v));
        // The window restarts after the line is printed, while last_counts were taken before it.
        window_start = std::chrono::steady_clock::now();
    }
}

// The order matters. Miners are joined first so they are done with the queue before it closes, and
// closing the queue then lets the submitters finish and be joined. The getwork thread is detached
// instead. The summary reads the counters only after the miners have stopped, so the hash total is
// final.
void shutdown_and_summary(MineRun& run) {
    print_out(SHUTDOWN_LINE);
    run.shutdown->exchange(true);
    for (auto& t : run.miners) {
        if (t.joinable()) t.join();
    }
    run.queue->close();
    for (auto& t : run.submitters) {
        if (t.joinable()) t.join();
    }
    // It may sit in a long poll of up to --wait-ms + 15 s; the process ends around it.
    if (run.getwork.joinable()) run.getwork.detach();

    SummaryValues v;
    v.total_hashes = run.counters->total();
    v.elapsed = seconds_since(run.run_start);
    const MinerStats& s = *run.stats;
    v.accepted = s.user_counters.accepted.load();
    v.rejected = s.user_counters.rejected.load();
    v.stale = s.user_counters.stale.load();
    v.duplicates = s.user_counters.duplicates.load();
    v.dedup = s.dedup.load();
    v.abandoned = s.abandoned.load();
    v.queue_full = s.queue_full.load();
    v.blocks = s.user_counters.blocks.load();
    v.host_vec_mismatch = s.host_vec_mismatch.load();
    print_out(summary_line(v));

    // Clearing destroys only joined or detached threads, so std::terminate is not reached.
    run.miners.clear();
    run.submitters.clear();
}

}  // namespace vzo
