// ve-zud-odode-test-pool: a local pool for trying the miner end to end.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

#include <fmt/format.h>

#include "test-pool/test_pool.h"

namespace {

// Printed for --help and after every argument error; it names each option the parsing loop
// accepts.
constexpr const char* USAGE =
    "usage: ve-zud-odode-test-pool [--host H] [--port P] [--share-difficulty D] [--block-difficulty D] "
    "[--rotate-ms MS]\n";

// Accepts only plain decimal digits: no sign, spaces or prefix, at most 20 of them. Summing in 128
// bits means twenty nines cannot wrap before the range check, so "18446744073709551616" (2^64) is
// rejected at the comparison rather than silently truncated.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > ~std::uint64_t{0}) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    vzo::testpool::Options opt;
    opt.port = 9412;
    // Every option takes a value, so arguments are consumed in pairs; an unknown flag given as the
    // last argument is reported as a missing value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "error: unknown option or missing value: %s\n%s", argv[i], USAGE);
            return 2;
        }
        const std::string_view value = argv[++i];
        if (arg == "--host") {
            opt.host = std::string(value);
            continue;
        }
        const auto n = parse_number(value);
        if (!n) {
            std::fprintf(stderr, "error: %s expects a decimal number, got '%s'\n", argv[i - 1], argv[i]);
            return 2;
        }
        // A port of 0 is allowed and makes the pool pick an ephemeral port. Zero difficulties fall
        // through to the out-of-range error.
        if (arg == "--port" && *n <= 65535) {
            opt.port = static_cast<int>(*n);
        } else if (arg == "--share-difficulty" && *n > 0) {
            opt.share_difficulty = *n;
        } else if (arg == "--block-difficulty" && *n > 0) {
            opt.block_difficulty = *n;
        } else if (arg == "--rotate-ms") {
            // Clamped to 2^40 ms so the signed millisecond count cannot overflow. A value of 0
            // leaves rotation off.
            opt.rotate_every = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 1ull << 40)));
        } else {
            std::fprintf(stderr, "error: unknown option or value out of range: %s %s\n%s", argv[i - 1], argv[i], USAGE);
            return 2;
        }
    }

    // The signals are taken by sigwait below; every server thread inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, writing to a client that has closed its socket returns an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    vzo::testpool::TestPool pool(opt);
    try {
        pool.start();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "error: %s\n", ex.what());
        return 1;
    }
    std::fputs(fmt::format("test pool listening on {}\n", pool.url()).c_str(), stdout);
    std::fflush(stdout);

    int sig = 0;
    // The main thread idles here until SIGINT or SIGTERM while the pool serves on its own threads.
    sigwait(&stop_signals, &sig);
    pool.stop();

    // valid counts both shares and blocks, so blocks is part of valid. A forced status other than
    // these names is in the total but in no column.
    std::size_t valid = 0, invalid = 0, duplicates = 0, stale = 0, blocks = 0;
    const auto subs = pool.submissions();
    for (const auto& s : subs) {
        if (s.outcome == "share" || s.outcome == "block") ++valid;
        if (s.outcome == "block") ++blocks;
        if (s.outcome == "invalid") ++invalid;
        if (s.outcome == "duplicate") ++duplicates;
        if (s.outcome == "stale") ++stale;
    }
    std::fputs(fmt::format("test pool stopped: {} submissions — valid {} / invalid {} / duplicates {} / stale {} / "
                           "blocks {}\n",
                           subs.size(), valid, invalid, duplicates, stale, blocks)
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return 0;
}
