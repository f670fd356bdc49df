// The `mine` command: settles the options, builds the shared records, starts the threads and
// hands the main thread to the statistics loop.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "devfee/dev_fee.h"
#include "main/mine.h"
#include "main/named_thread.h"
#include "main/stats.h"
#include "pool/getwork_loop.h"
#include "pool/rpc.h"
#include "pool/submit_loop.h"
#include "text/text.h"
#include "ui/startup.h"
#include "ui/term.h"

namespace vzo {

// Reads the whole file as raw bytes and returns it trimmed of whitespace. A file that cannot be
// opened or read, text that is not valid UTF-8, and contents that are only whitespace all give
// "cpu". For example "rig7\n" becomes "rig7".
std::string hostname_worker_name(const std::string& hostname_path) {
    std::ifstream in(hostname_path, std::ios::binary);
    if (!in) return "cpu";
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return "cpu";
    const std::string contents = text.str();
    if (!is_valid_utf8(contents)) return "cpu";
    const std::string_view name = trim_ws(contents);
    return name.empty() ? std::string("cpu") : std::string(name);
}

// Only the exact text "1" turns it on; unset, empty, "true" or "01" leave it off.
bool internal_rig_enabled(std::optional<std::string_view> rig_env) { return rig_env && *rig_env == "1"; }

// Checks run in a fixed order: the address, then the worker name (the option, else the hostname
// file), then either the no-fee branch or the dev address and period. The no-fee branch needs the
// internal-rig variable and leaves dev_address unset, with a period of 1 and a window of 0.
tl::expected<RunSettings, RunError> settle_run_settings(const MineOptions& options, std::optional<std::string_view> rig_env,
                                                        std::string_view builtin_dev_address,
                                                        const std::string& hostname_path) {
    if (!options.address) return tl::unexpected(RunError{"--address required (Zelmora SS58 address)", {}});
    RunSettings settings;
    settings.address = *options.address;
    settings.worker = options.worker ? *options.worker : hostname_worker_name(hostname_path);

    if (options.no_dev_fee) {
        if (!internal_rig_enabled(rig_env)) {
            return tl::unexpected(RunError{
                fmt::format("--no-dev-fee is reserved for internal rigs ({}=1): the {}% (mining time) dev fee "
                            "cannot be disabled otherwise",
                            INTERNAL_RIG_ENV, DEV_FEE_PERCENT),
                {}});
        }
        settings.fee_on = false;
        settings.period_s = 1;
        settings.window_s = 0;
        return settings;
    }

    // The option is trimmed, and if it is absent or blank the built-in address is used. Trimming
    // again makes a whitespace-only built-in count as empty, which is rejected like the
    // placeholder.
    std::string_view chosen = options.dev_address ? trim_ws(*options.dev_address) : std::string_view{};
    if (chosen.empty()) chosen = builtin_dev_address;
    chosen = trim_ws(chosen);
    if (chosen.empty() || chosen == DEV_ADDRESS_PLACEHOLDER) {
        return tl::unexpected(RunError{
            fmt::format("dev address not configured (DEV_ADDRESS = « {} »): rebuild with the final Zelmora address "
                        "in src/devfee, or pass it with --dev-address <SS58>",
                        DEV_ADDRESS_PLACEHOLDER),
            {}});
    }
    const std::uint64_t period = options.dev_fee_period_s;
    // Zero and any period that is not a whole number of steps are refused, so the window below is
    // an exact share of the period. For example, a period of three steps gets a window of three
    // times DEV_FEE_WINDOW_PER_STEP_S.
    if (period < DEV_FEE_PERIOD_STEP_S || period % DEV_FEE_PERIOD_STEP_S != 0) {
        return tl::unexpected(RunError{
            fmt::format("--dev-fee-period-s {0}: the period must be a multiple of {1} s (dev window = period × "
                        "{2}/{1} = {3}% exactly)",
                        period, DEV_FEE_PERIOD_STEP_S, DEV_FEE_WINDOW_PER_STEP_S, DEV_FEE_PERCENT),
            {}});
    }
    settings.fee_on = true;
    settings.dev_address = std::string(chosen);
    settings.period_s = period;
    settings.window_s = period / DEV_FEE_PERIOD_STEP_S * DEV_FEE_WINDOW_PER_STEP_S;
    return settings;
}

namespace {

// Unset and non-UTF-8 values both read as absent; the view points into the environment's own
// storage.
std::optional<std::string_view> rig_env_value() {
    const char* value = std::getenv(INTERNAL_RIG_ENV);
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// wait_ms + 15 s, saturating; also kept within what a millisecond duration can hold.
std::chrono::milliseconds fetch_timeout(std::uint64_t wait_ms) {
    constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    // Comparing against max_ms minus the margin before adding keeps the unsigned sum from
    // wrapping. A wait_ms near the limit yields max_ms, while 30000 yields 30000 plus the margin.
    const std::uint64_t sum = wait_ms > max_ms - GETWORK_TIMEOUT_MARGIN_MS ? max_ms : wait_ms + GETWORK_TIMEOUT_MARGIN_MS;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(sum));
}

// Threads already running are left to the process's end; the stop flag keeps them from mining
// or submitting for a run that has failed.
RunError abandon_start(MineRun& run, RunError error) {
    // The flag is raised before any detach so the threads see it. Detaching is needed because
    // destroying a joinable std::thread, as happens when run goes out of scope, calls
    // std::terminate.
    run.shutdown->exchange(true);
    if (run.getwork.joinable()) run.getwork.detach();
    for (auto& t : run.submitters) {
        if (t.joinable()) t.detach();
    }
    for (auto& t : run.miners) {
        if (t.joinable()) t.detach();
    }
    return error;
}

}  // namespace

tl::expected<void, RunError> run_mine(bool use_avx2, MineOptions options) {
    // Signal handlers go in first, so an interrupt during startup already reaches the handler.
    std::signal(SIGINT, on_shutdown_signal);
    std::signal(SIGTERM, on_shutdown_signal);

    auto settled = settle_run_settings(options, rig_env_value(), DEV_ADDRESS, "/etc/hostname");
    if (!settled) return tl::unexpected(std::move(settled.error()));
    const RunSettings& settings = *settled;

    const auto now = std::chrono::steady_clock::now();
    // The schedule is built even with the fee off, from the settled period and window, and its
    // clock starts at this moment.
    auto schedule = std::make_shared<DevFeeSchedule>(settings.dev_address, settings.period_s, settings.window_s, now);

    rpc_global_init();
    const auto fetch_ms = fetch_timeout(options.wait_ms);
    const std::chrono::milliseconds submit_ms = SUBMIT_TIMEOUT_S;
    // Each session gets separate fetch and submit clients with their own timeouts; the dev pair
    // stays null when the fee is off.
    std::shared_ptr<PoolClient> dev_fetch, dev_submit;
    if (settings.fee_on) {
        dev_fetch = std::make_shared<PoolClient>(options.pool, *settings.dev_address, "dev", fetch_ms, true);
        dev_submit = std::make_shared<PoolClient>(options.pool, *settings.dev_address, "dev", submit_ms, true);
    }
    auto user_fetch = std::make_shared<PoolClient>(options.pool, settings.address, settings.worker, fetch_ms, false);
    auto fetch_clients = std::make_shared<SessionClients>(SessionClients{user_fetch, dev_fetch});
    auto user_submit = std::make_shared<PoolClient>(options.pool, settings.address, settings.worker, submit_ms, false);
    auto submit_clients = std::make_shared<SessionClients>(SessionClients{user_submit, dev_submit});

    const std::string_view path = use_avx2 ? "AVX2" : "AVX-512";
    print_banner();
    print_info_rows(options.pool, settings.address, settings.worker, options.threads, path);
    print_out(dev_fee_line(schedule->is_enabled()));

    MineRun run;
    run.threads = options.threads;
    run.use_avx2 = use_avx2;
    run.stats_every = options.stats_every;
    run.slot = std::make_shared<JobSlot>();
    run.stats = std::make_shared<MinerStats>();
    run.shutdown = std::make_shared<Shutdown>(false);
    // Checked before any allocation or thread start, so a plain return leaves nothing running.
    if (options.threads > MAX_MINING_THREADS) {
        return tl::unexpected(
            RunError{fmt::format("--threads {}: cannot allocate the hash counters of that many threads", options.threads),
                     {fmt::format("at most {} mining threads", MAX_MINING_THREADS)}});
    }
    try {
        run.counters = std::make_shared<HashCounters>(static_cast<std::size_t>(options.threads));
        // Reserving here means the push_back below cannot throw and leave a started miner thread
        // unowned.
        run.miners.reserve(static_cast<std::size_t>(options.threads));
    } catch (const std::bad_alloc&) {
        return tl::unexpected(RunError{
            fmt::format("--threads {}: cannot allocate the hash counters of that many threads", options.threads),
            {std::error_code(ENOMEM, std::generic_category()).message()}});
    }
    run.queue = std::make_shared<ShareQueue>(run.stats, options.submit_queue);
    auto sampler = std::make_shared<HashrateSampler>(options.hashrate_hint, run.counters, std::chrono::steady_clock::now());

    print_out(submission_line(options.submit_threads, options.submit_queue));

    // The thread holds its own copies of the shared pointers, which keep the records alive while
    // it runs. fetch_clients, sampler and schedule come in through the default copy capture.
    auto getwork = spawn_named("getwork", [=, slot = run.slot, stats = run.stats, shutdown = run.shutdown,
                                           queue = run.queue, wait_ms = options.wait_ms] {
        getwork_loop(fetch_clients, slot, stats, shutdown, wait_ms, queue, sampler, schedule);
    });
    if (!getwork) return tl::unexpected(abandon_start(run, std::move(getwork.error())));
    run.getwork = std::move(*getwork);

    // At least one submitter is started, even when --submit-threads is 0.
    const std::uint64_t submitters = std::max<std::uint64_t>(options.submit_threads, 1);
    for (std::uint64_t i = 0; i < submitters; ++i) {
        auto t = spawn_named(fmt::format("submit{}", i), [=, slot = run.slot, stats = run.stats, queue = run.queue,
                                                          shutdown = run.shutdown] {
            submit_loop(submit_clients, slot, stats, queue, shutdown);
        });
        if (!t) return tl::unexpected(abandon_start(run, std::move(t.error())));
        try {
            run.submitters.push_back(std::move(*t));
        } catch (const std::bad_alloc&) {
            // The new thread is still joinable when push_back fails, so it is detached to keep the
            // destruction of t from calling std::terminate.
            t->detach();
            return tl::unexpected(abandon_start(run, RunError{std::error_code(ENOMEM, std::generic_category()).message(), {}}));
        }
    }

    for (std::uint64_t i = 0; i < options.threads; ++i) {
        // Each miner gets its index i and the path flag, and the context is moved into its thread.
        WorkerContext ctx{run.slot, run.stats, run.shutdown, run.counters, run.queue, i, use_avx2};
        auto t = spawn_named(fmt::format("cpu{}", i), [ctx = std::move(ctx)]() mutable {
            mining_worker_main(std::move(ctx));
        });
        if (!t) return tl::unexpected(abandon_start(run, std::move(t.error())));
        run.miners.push_back(std::move(*t));  // reserved above
    }

    // The main thread stays in the statistics loop until a shutdown is seen, then stops the
    // threads and prints the summary.
    stats_loop(run);
    shutdown_and_summary(run);
    return {};
}

}  // namespace vzo
