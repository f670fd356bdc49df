// The offline commands: verify, bench and selftest.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "main/splitmix64.h"
#include "main/vector_path.h"

namespace vzo {

// Each returns the exit status of the process (0 on success).
int run_verify(const std::vector<std::string>& command_args, VectorPath path);
int run_bench(const std::vector<std::string>& command_args, VectorPath path);
int run_selftest(const std::vector<std::string>& command_args);

// ---- verify ----
inline constexpr const char* VERIFY_DEFAULT_FILE = "vectors.txt";

struct VerifyInputs {
    std::vector<zvv::Midstate> midstates;
    std::vector<zvv::TailBlock> tails;
    std::vector<std::array<std::uint8_t, 64>> expected;
};
// Parses the file's text into working lists (scalar midstates included). A malformed
// line gives a message naming the vector number, the file line and the problem.
tl::expected<VerifyInputs, std::string> parse_vectors(std::string_view text);

// ---- bench ----
inline constexpr std::uint64_t BENCH_DEFAULT_THREADS = 1;
inline constexpr std::uint64_t BENCH_DEFAULT_SECONDS = 5;
inline constexpr unsigned BENCH_NONCE_SHIFT = 40;

struct BenchArgs {
    std::uint64_t threads = BENCH_DEFAULT_THREADS;
    std::uint64_t seconds = BENCH_DEFAULT_SECONDS;
    std::uint64_t target_hi = 0;
};
// command_args[0] is "bench"; unparsable values fall back to the defaults.
BenchArgs parse_bench_args(const std::vector<std::string>& command_args);
// Every leading "0x" removed, then an optional '+' and hex digits (either case), at most 2^64-1.
std::uint64_t parse_target_hi(std::string_view text);

// Synthetic work: header bytes (37k + 11) mod 256, nonce head bytes (59k + 3) mod 256.
struct BenchHeader {
    std::array<std::uint8_t, 32> header;
    std::array<std::uint8_t, 32> nonce_head;
};
BenchHeader bench_header();

struct BenchWorkerArgs {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> hashes;
    std::shared_ptr<std::atomic<std::uint64_t>> candidates;
    std::uint64_t index = 0;
    std::array<std::uint8_t, 32> header{};
    std::array<std::uint8_t, 32> nonce_head{};
    zvv::Midstate midstate{};
    std::uint64_t target_hi = 0;
    bool use_avx2 = false;
};
void bench_worker_main(BenchWorkerArgs args);

// The report line; a NaN shows as "NaN".
std::string bench_report(VectorPath path, std::uint64_t threads, double elapsed_s, double hashes,
                         std::uint64_t candidates);
// Fixed notation with `decimals` digits; NaN as "NaN", infinities as "inf" / "-inf".
std::string format_fixed(double value, int decimals);

// ---- selftest ----
inline constexpr std::uint64_t SELFTEST_DEFAULT_COUNT = 100000;
inline constexpr std::uint64_t SELFTEST_SEED = 0x5EED1234ABCD0001ULL;
inline constexpr std::array<std::uint64_t, 9> SELFTEST_EDGE_VALUES = {
    0x0000000000000000ULL, 0x0000000000000001ULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFF00000001ULL, 0xFFFFFFFF00000002ULL,
    0x00000000FFFFFFFFULL, 0x8000000000000000ULL, 0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL,
};
inline constexpr zvv::TailBlock SELFTEST_EDGE_TAIL = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 2, 0xFFFFFFFE, 3};
inline constexpr std::uint64_t SELFTEST_EDGE_COUNT = 81;

struct SelftestInputs {
    std::vector<zvv::Midstate> midstates;
    std::vector<zvv::TailBlock> tails;
};
// The first n inputs: up to 81 edge inputs, then the SplitMix64 stream.
SelftestInputs build_selftest_inputs(std::uint64_t n);

}  // namespace vzo
