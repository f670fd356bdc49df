/*
 * Tests the bench command at two levels. The argument parsers, header constants and report
 * formatter are called directly. The built binary is also run as a child process, and its last
 * report line is parsed back. parse_report checks the line's shape and decimal counts before
 * reading numbers, so a format change fails the check instead of being misread. The process tests
 * are skipped when neither AVX2 nor usable AVX-512 is found.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "main/commands.h"
#include "run_binary.h"

namespace vzo {
namespace {

using testing::run_binary;
using testing::RunOptions;

TEST(BenchArgs, FallbacksAndParsing) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t threads, seconds, target_hi;
    };
    // Each argument falls back on its own: threads to 1, seconds to 5, target_hi to 0. "0" is
    // taken as given, while surrounding spaces, an uppercase "0X" or 2^64 count as unparsable. A
    // fifth argument is ignored.
    const std::vector<Case> cases = {
        {{"bench"}, 1, 5, 0},
        {{"bench", "3"}, 3, 5, 0},
        {{"bench", "0", "0"}, 0, 0, 0},
        {{"bench", "+2", "+7", "ff"}, 2, 7, 255},
        {{"bench", "two", "-1", "zz"}, 1, 5, 0},
        {{"bench", "", "+", "0x"}, 1, 5, 0},
        {{"bench", " 2", "3 ", "0XFF"}, 1, 5, 0},
        {{"bench", "18446744073709551615", "18446744073709551616"}, ~0ULL, 5, 0},
        {{"bench", "4", "1", "0x0x00ff", "ignored"}, 4, 1, 255},
    };
    for (const auto& c : cases) {
        BenchArgs a = parse_bench_args(c.args);
        // The argument count is streamed to tell failing cases apart.
        EXPECT_EQ(a.threads, c.threads) << c.args.size();
        EXPECT_EQ(a.seconds, c.seconds) << c.args.size();
        EXPECT_EQ(a.target_hi, c.target_hi) << c.args.size();
    }
}

TEST(BenchArgs, TargetHiPrefixesAndLimits) {
    // Targets are hex after lowercase "0x" prefixes are stripped. One '+' is accepted, leading
    // zeros do not count toward the 16-digit limit, and any failure yields 0.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"0x0x00ff", 255},
        {"0x0x0x", 0},
        {"0XFF", 0},
        {"0xFf", 255},
        {"+ff", 255},
        {"0x+10", 16},
        {"++1", 0},
        {"-1", 0},
        {"ffffffffffffffff", ~0ULL},
        {"0000000000000000000000ffffffffffffffff", ~0ULL},
        {"10000000000000000", 0},  // 2^64 does not fit
        {"f f", 0},
        {"", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_target_hi(text), value) << text;
}

TEST(BenchHeaderWords, MatchTheSyntheticPattern) {
    const BenchHeader h = bench_header();
    // Joins bytes 4i..4i+3 little-endian into one 32-bit word.
    auto word = [](const std::array<std::uint8_t, 32>& b, int i) {
        return static_cast<std::uint32_t>(b[4 * i]) | static_cast<std::uint32_t>(b[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(b[4 * i + 2]) << 16 | static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
    };
    const std::uint32_t header_words[8] = {0x7a55300b, 0x0ee9c49f, 0xa27d5833, 0x3611ecc7,
                                           0xcaa5805b, 0x5e3914ef, 0xf2cda883, 0x86613c17};
    const std::uint32_t head_words[8] = {0xb4793e03, 0xa0652aef, 0x8c5116db, 0x783d02c7,
                                         0x6429eeb3, 0x5015da9f, 0x3c01c68b, 0x28edb277};
    // Eight words cover all 32 bytes of each array.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(word(h.header, i), header_words[i]) << i;
        EXPECT_EQ(word(h.nonce_head, i), head_words[i]) << i;
    }
}

TEST(BenchReport, FormatsIncludingNaN) {
    // 4096000 hashes in 1.25 s is 3276800 H/s, printed as 3.277 MH/s; over 2 threads that is
    // 1638.4 kH/s. 1.25 itself prints as 1.2.
    EXPECT_EQ(bench_report(VectorPath::Avx2, 2, 1.25, 4096000.0, 3),
              "bench [AVX2]: 2 threads, 1.2 s, 4096000 hashes ⇒ 3.277 MH/s total, 1638.4 kH/s/thread (candidates 3)\n");
    // Zero threads makes the per-thread rate 0/0, printed as NaN.
    EXPECT_EQ(bench_report(VectorPath::Avx512, 0, 1.0, 0.0, 0),
              "bench [AVX-512]: 0 threads, 1.0 s, 0 hashes ⇒ 0.000 MH/s total, NaN kH/s/thread (candidates 0)\n");
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::quiet_NaN(), 1), "NaN");
    // A negative NaN prints without its sign.
    EXPECT_EQ(format_fixed(-std::numeric_limits<double>::quiet_NaN(), 3), "NaN");
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::infinity(), 1), "inf");
    EXPECT_EQ(format_fixed(2.25, 1), "2.2");
}

struct Report {
    std::string path;
    std::uint64_t threads = 0;
    double seconds = 0;
    std::uint64_t hashes = 0;
    std::string per_thread;
    std::uint64_t candidates = 0;
};

// The report is the last line of the output; its shape is checked before its numbers are read.
std::optional<Report> parse_report(const std::string& out) {
    // rfind picks the last report, so earlier output cannot be taken for it.
    std::size_t start = out.rfind("bench [");
    if (start == std::string::npos) return std::nullopt;
    const std::string line = out.substr(start);
    Report r;
    for (const char* path : {"AVX2", "AVX-512"}) {
        const std::string head =
            std::string("bench [") + path + "]: %d threads, %d.%d s, %d hashes ⇒ %d.%d MH/s total, ";
        const std::string tail = " kH/s/thread (candidates %d)\n";
        // Either path name, with either a NaN or a decimal per-thread rate, is accepted; a line
        // matching neither leaves path empty.
        if (testing::shape_match(line, head + "NaN" + tail) || testing::shape_match(line, head + "%d.%d" + tail))
            r.path = path;
    }
    if (r.path.empty()) return std::nullopt;
    // Decimals: one for the seconds and the per-thread rate, three for MH/s.
    const std::size_t secs = line.find(" s, ");
    const std::size_t mh = line.find(" MH/s");
    const std::size_t kh = line.find(" kH/s");
    // Offsets from the unit markers check one digit after the point before " s" and three before "
    // MH/s".
    if (line[secs - 2] != '.' || line[mh - 4] != '.') return std::nullopt;
    if (line.compare(kh - 3, 3, "NaN") != 0 && line[kh - 2] != '.') return std::nullopt;
    unsigned long long threads = 0, hashes = 0, candidates = 0;
    double seconds = 0;
    const std::size_t colon = line.find("]: ");
    // +3 skips "]: "; all three fields must convert.
    if (std::sscanf(line.c_str() + colon + 3, "%llu threads, %lf s, %llu hashes", &threads, &seconds, &hashes) != 3)
        return std::nullopt;
    const std::size_t per = line.find("total, ") + 7;
    // Kept as text so a NaN rate can be compared directly.
    r.per_thread = line.substr(per, line.find(" kH/s") - per);
    // +12 skips "(candidates ".
    if (std::sscanf(line.c_str() + line.find("(candidates ") + 12, "%llu", &candidates) != 1) return std::nullopt;
    r.threads = threads;
    r.seconds = seconds;
    r.hashes = hashes;
    r.candidates = candidates;
    return r;
}

class BenchProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cpu_features().avx2 && !cpu_features().avx512_usable()) GTEST_SKIP() << "no vector path";
    }
};

TEST_F(BenchProcess, ZeroSecondsReportsWhatWasCredited) {
    auto r = run_binary({"bench", "2", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto rep = parse_report(r.out);
    ASSERT_TRUE(rep) << r.out;
    EXPECT_EQ(rep->threads, 2u);
    // Hashes are expected in whole batches of 1024 on AVX2 and 2048 on AVX-512, so even zero
    // seconds reports a multiple.
    const std::uint64_t credit = rep->path == "AVX2" ? 1024 : 2048;
    EXPECT_EQ(rep->hashes % credit, 0u);
    // With two threads the per-thread rate is a number, not NaN.
    EXPECT_NE(rep->per_thread, "NaN");
    EXPECT_EQ(r.err, "");
}

TEST_F(BenchProcess, FallbacksAndForcedPathShowInTheReport) {
    if (!cpu_features().avx2) GTEST_SKIP() << "needs AVX2";
    // Unparsable thread count falls back to 1; "0" seconds keeps the run short.
    auto r = run_binary({"--force-path", "avx2", "bench", "x", "0", "zz"});
    EXPECT_EQ(r.status, 0);
    auto rep = parse_report(r.out);
    ASSERT_TRUE(rep) << r.out;
    EXPECT_EQ(rep->path, "AVX2");
    EXPECT_EQ(rep->threads, 1u);
    EXPECT_EQ(rep->hashes % 1024, 0u);
    // Target "zz" falls back to 0, so no hash is a candidate.
    EXPECT_EQ(rep->candidates, 0u);
}

TEST_F(BenchProcess, WidestTargetMakesEveryHashACandidate) {
    // Both "0x" prefixes are stripped, leaving the largest target, so every hash must be a
    // candidate.
    auto r = run_binary({"bench", "1", "1", "0x0xffffffffffffffff"});
    EXPECT_EQ(r.status, 0);
    auto rep = parse_report(r.out);
    ASSERT_TRUE(rep) << r.out;
    EXPECT_GT(rep->hashes, 0u);
    EXPECT_EQ(rep->candidates, rep->hashes);
    EXPECT_GE(rep->seconds, 0.9);
}

TEST_F(BenchProcess, ZeroThreadsSleepsAndPrintsNaN) {
    auto r = run_binary({"bench", "0", "1"});
    EXPECT_EQ(r.status, 0);
    auto rep = parse_report(r.out);
    ASSERT_TRUE(rep) << r.out;
    EXPECT_EQ(rep->threads, 0u);
    EXPECT_EQ(rep->hashes, 0u);
    EXPECT_EQ(rep->per_thread, "NaN");
    // The total rate is checked as raw text because parse_report keeps only the per-thread rate.
    EXPECT_NE(r.out.find("0 hashes ⇒ 0.000 MH/s total"), std::string::npos);
    EXPECT_GE(rep->seconds, 0.9);  // the full duration is slept even with nothing to measure
}

TEST_F(BenchProcess, ThreadThatCannotStartIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#endif
    RunOptions opt;
    // 512 << 20 bytes is 512 MiB.
    opt.address_space_limit = rlim_t{512} << 20;  // room for a few dozen 8 MiB thread stacks only
    auto r = run_binary({"bench", "100000", "0"}, opt);
    // Signal 0 with status 1 means the child exited by itself and was not killed.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    // rfind from position 0 returns 0 only when stderr begins with the prefix.
    EXPECT_EQ(r.err.rfind("failed to spawn thread: ", 0), 0u) << r.err;
    // No report line is printed once a thread fails to start.
    EXPECT_EQ(r.out.find("bench ["), std::string::npos);
}

}  // namespace
}  // namespace vzo
