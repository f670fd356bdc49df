/*
 * Runs the bench command. It parses the thread count, duration and target, builds a fixed
 * synthetic header with its midstate, and starts one worker per thread on its own nonce range. The
 * workers share a stop flag and hash and candidate counters through shared pointers. The main
 * thread sleeps for the duration, raises the flag, joins every worker and then prints the rate.
 */
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include "main/commands.h"
#include "text/text.h"
#include "ui/term.h"

namespace vzo {
namespace {

// Sleeps on the monotonic clock to an absolute deadline, so an interruption resumes with the rest.
void sleep_monotonic_seconds(std::uint64_t seconds) {
    // The deadline starts as the current monotonic time and only its seconds move, so tv_nsec
    // stays valid.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    constexpr auto max_sec = std::numeric_limits<decltype(deadline.tv_sec)>::max();
    const auto now_sec = deadline.tv_sec;
    // Saturate instead of overflowing: an enormous duration just means "forever".
    if (seconds > static_cast<std::uint64_t>(max_sec - now_sec)) {
        deadline.tv_sec = max_sec;
    } else {
        deadline.tv_sec = now_sec + static_cast<decltype(deadline.tv_sec)>(seconds);
    }
    // clock_nanosleep returns the error number itself; after EINTR it retries with the same
    // absolute deadline, and any other result ends the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

std::uint64_t parse_target_hi(std::string_view text) {
    std::string_view s = strip_0x(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Zero also means failure, so an empty text, a lone '+', a bad digit and "0" all give the same
    // result.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return 0;
        }
        // A shift would drop the top nibble once the value passes 2^60-1; for example, seventeen
        // digits starting with 1 reach 2^60 after sixteen digits and return 0, while leading zeros
        // never trip this.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return 0;
        value = (value << 4) | digit;
    }
    return value;
}

BenchArgs parse_bench_args(const std::vector<std::string>& command_args) {
    BenchArgs args;
    // A missing or unparsable value keeps the default; zero threads is accepted and gives NaN per
    // thread in the report.
    if (command_args.size() >= 2) args.threads = parse_u64(command_args[1]).value_or(BENCH_DEFAULT_THREADS);
    if (command_args.size() >= 3) args.seconds = parse_u64(command_args[2]).value_or(BENCH_DEFAULT_SECONDS);
    if (command_args.size() >= 4) args.target_hi = parse_target_hi(command_args[3]);
    return args;
}

BenchHeader bench_header() {
    BenchHeader h{};
    for (unsigned k = 0; k < 32; ++k) {
        // The bytes wrap, for example k=7 gives 270 mod 256 = 14.
        h.header[k] = static_cast<std::uint8_t>((37 * k + 11) % 256);
        h.nonce_head[k] = static_cast<std::uint8_t>((59 * k + 3) % 256);
    }
    return h;
}

void bench_worker_main(BenchWorkerArgs args) {
    // Worker i starts at i·2^40, so the ranges stay apart until a worker covers 2^40 nonces.
    bench_loop(args.use_avx2, args.header.data(), args.nonce_head.data(), args.midstate,
               args.index << BENCH_NONCE_SHIFT, args.target_hi, *args.stop, *args.hashes, *args.candidates);
}

std::string format_fixed(double value, int decimals) {
    // This shows NaN as "NaN" rather than the library's own spelling.
    if (std::isnan(value)) return "NaN";
    return fmt::format("{:.{}f}", value, decimals);
}

std::string bench_report(VectorPath path, std::uint64_t threads, double elapsed_s, double hashes,
                         std::uint64_t candidates) {
    const double rate = hashes / elapsed_s;
    return fmt::format("bench [{}]: {} threads, {} s, {} hashes ⇒ {} MH/s total, {} kH/s/thread (candidates {})\n",
                       path_name(path), threads, format_fixed(elapsed_s, 1), format_fixed(hashes, 0),
                       format_fixed(rate / 1e6, 3), format_fixed(rate / 1000.0 / static_cast<double>(threads), 1),
                       candidates);
}

int run_bench(const std::vector<std::string>& command_args, VectorPath path) {
    const BenchArgs args = parse_bench_args(command_args);
    const BenchHeader h = bench_header();
    const zvv::Midstate midstate = zvv::compute_midstate(h.header.data(), h.nonce_head.data());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto candidates = std::make_shared<std::atomic<std::uint64_t>>(0);

    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < args.threads; ++i) {
        BenchWorkerArgs worker{
            stop, hashes, candidates, i, h.header, h.nonce_head, midstate, args.target_hi, path == VectorPath::Avx2};
        try {
            // Thread creation can throw, typically std::system_error when the system cannot start
            // one.
            threads.emplace_back(bench_worker_main, std::move(worker));
        } catch (const std::exception& e) {
            // Stop and collect the threads already running before reporting the failure.
            stop->store(true);
            for (std::thread& t : threads) t.join();
            const auto* sys = dynamic_cast<const std::system_error*>(&e);
            print_err(fmt::format("failed to spawn thread: {}\n", sys ? sys->code().message() : e.what()));
            return 1;
        }
    }

    // The clock starts only after every worker is spawned, so spawn time is left out of the rate.
    const auto start = std::chrono::steady_clock::now();
    if (args.seconds > 0) sleep_monotonic_seconds(args.seconds);
    stop->store(true);
    for (std::thread& t : threads) t.join();
    // Elapsed time is taken after the joins, so it includes the time the workers take to notice
    // the stop flag.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    print_out(bench_report(path, args.threads, elapsed, static_cast<double>(hashes->load()), candidates->load()));
    return 0;
}

}  // namespace vzo
