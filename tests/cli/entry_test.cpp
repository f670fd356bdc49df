/*
 * Checks the command-line entry layer two ways: its pure helpers (force-path parsing, refusal
 * text, the zero-state report, error chaining) are called directly, and the built binary is
 * launched through run_binary to pin its stdout, stderr and exit status. The expected start of
 * stdout is rebuilt by auto_preamble from the same choose_vector_path and cpu_features the binary
 * uses, so the checks follow whatever the host processor offers. Argument errors, whether a bad
 * --force-path value or non-UTF-8 bytes, end the run with status 2 before that preamble is
 * written.
 */
#include "main/entry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "main/mine.h"
#include "run_binary.h"
#include "zvv/constants.h"

namespace vzo {
namespace {

using testing::run_binary;
using testing::RunOptions;

// Empty when the processor has no vector path; tests comparing against it skip first via
// REQUIRE_SOME_PATH.
std::string auto_path_line() {
    auto choice = choose_vector_path(ForcePath::None, cpu_features());
    return choice ? "path: " + choice->text + "\n" : std::string();
}

// Only the lane count differs: 4 for AVX2, 8 for AVX-512.
std::string p3_line(VectorPath path) {
    return path == VectorPath::Avx2 ? "P3_ZERO (permutation of the zero state, 4 lanes): EXACT\n"
                                    : "P3_ZERO (permutation of the zero state, 8 lanes): EXACT\n";
}

// Path line then zero-state line, the order the binary prints them ahead of any command output.
std::string auto_preamble() {
    auto choice = choose_vector_path(ForcePath::None, cpu_features());
    return choice ? auto_path_line() + p3_line(choice->path) : std::string();
}

// Expands to a bare if statement, so it must stand alone at the top of a test body; the skip ends
// the test before any binary runs.
#define REQUIRE_SOME_PATH() \
    if (!choose_vector_path(ForcePath::None, cpu_features())) GTEST_SKIP() << "no vector path on this processor"
#define REQUIRE_AVX512() \
    if (!cpu_features().avx512_usable() || !cpu_features().avx2) GTEST_SKIP() << "needs AVX-512 and AVX2"

TEST(UsageText, IsTheFourLinesOf326Bytes) {
    EXPECT_EQ(USAGE_TEXT.size(), 326u);
    EXPECT_EQ(USAGE_TEXT,
              "usage: ve-zud-odode [--force-path avx2|avx512] mine --pool <url> --address <SS58> [options]\n"
              "       ve-zud-odode [--force-path avx2|avx512] verify <vectors.txt>\n"
              "       ve-zud-odode [--force-path avx2|avx512] bench <threads> <seconds> [target_hi_hex]\n"
              "       ve-zud-odode selftest [n]        (cross-check both paths bit for bit)\n");
}

TEST(ParseForcePath, RemovesPairsAndKeepsTheRest) {
    struct Case {
        std::vector<std::string> args;
        ForcePath force;
        std::vector<std::string> rest;
    };
    // Every --force-path and its value are removed wherever they appear, the last pair wins (avx2
    // then avx512 gives Avx512), and "avx-512" is accepted as avx512.
    const std::vector<Case> cases = {
        {{"prog"}, ForcePath::None, {}},
        {{"prog", "verify", "v.txt"}, ForcePath::None, {"verify", "v.txt"}},
        {{"prog", "--force-path", "avx2", "bench"}, ForcePath::Avx2, {"bench"}},
        {{"prog", "bench", "--force-path", "avx-512", "2"}, ForcePath::Avx512, {"bench", "2"}},
        {{"prog", "--force-path", "avx2", "verify", "--force-path", "avx512"}, ForcePath::Avx512, {"verify"}},
        {{"prog", "mine", "--worker", "--force-path", "avx2"}, ForcePath::Avx2, {"mine", "--worker"}},
        // The program name is never looked at, even when it reads like the option.
        {{"--force-path", "x"}, ForcePath::None, {"x"}},
    };
    for (const auto& c : cases) {
        auto r = parse_force_path(c.args);
        ASSERT_TRUE(r) << c.args.size();
        EXPECT_EQ(r->force, c.force);
        EXPECT_EQ(r->command_args, c.rest);
    }
}

TEST(ParseForcePath, BadValuesGiveTheMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string got;
    };
    // Matching is case-sensitive, a missing value reports an empty got, a second --force-path is
    // taken as the value, and the first bad value stops parsing even when later pairs are valid.
    const std::vector<Case> cases = {
        {{"prog", "--force-path"}, ""},
        {{"prog", "--force-path", "AVX2"}, "AVX2"},
        {{"prog", "--force-path", "AVX512"}, "AVX512"},
        {{"prog", "--force-path", "--force-path", "avx2"}, "--force-path"},
        {{"prog", "--force-path", "avx512", "--force-path", "sse", "--force-path", "avx2"}, "sse"},
    };
    for (const auto& c : cases) {
        auto r = parse_force_path(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "--force-path expects « avx2 » or « avx512 » (got « " + c.got + " »)\n");
    }
}

TEST(P3Zero, ReportComparesAllNinetySixBytes) {
    std::array<std::uint64_t, 12> good{};
    // Copying the compiled-in expected words makes the state exact; the path only changes the lane
    // count printed.
    std::memcpy(good.data(), zvv::P3_ZERO_EXPECTED, sizeof good);
    auto ok = p3_zero_report(VectorPath::Avx512, good);
    EXPECT_TRUE(ok.exact);
    EXPECT_EQ(ok.line, "P3_ZERO (permutation of the zero state, 8 lanes): EXACT\n");
    // Flipping the top bit of the first word, then of the last of the twelve, shows both ends of
    // the 96 bytes are compared.
    for (std::size_t i : {0u, 11u}) {
        auto bad = good;
        bad[i] ^= 1ULL << 63;
        auto r = p3_zero_report(VectorPath::Avx2, bad);
        EXPECT_FALSE(r.exact);
        EXPECT_EQ(r.line, "P3_ZERO (permutation of the zero state, 4 lanes): FAUX\n");
    }
}

TEST(Refusal, ShowsTheTextAndWhatTheCpuHas) {
    // Order avx2, avx512f, avx512dq, avx512bw, avx512vl: only VL is missing, and that alone
    // refuses a forced AVX-512.
    const CpuFeatures no_vl{true, true, true, true, false};
    auto choice = choose_vector_path(ForcePath::Avx512, no_vl);
    ASSERT_FALSE(choice);
    EXPECT_EQ(refusal_message(choice.error(), no_vl),
              "--force-path avx512 requested but this CPU has no AVX-512F/DQ/BW/VL\n"
              "CPU seen: avx2=true avx512f=true avx512dq=true avx512bw=true avx512vl=false\n");
    // Any error text is passed through with a newline, then the CPU line; a default CpuFeatures
    // shows every flag false.
    EXPECT_EQ(refusal_message("x", CpuFeatures{}),
              "x\nCPU seen: avx2=false avx512f=false avx512dq=false avx512bw=false avx512vl=false\n");
}

TEST(RunErrorDisplay, JoinsCausesWithColons) {
    EXPECT_EQ((RunError{"top", {}}).display(), "top");
    EXPECT_EQ((RunError{"top", {"middle", "root"}}).display(), "top: middle: root");
}

TEST(EntryProcess, UsageForNoOrUnknownCommand) {
    REQUIRE_SOME_PATH();
    // None of these is a command, including the case-changed "Verify" and an empty argument; each
    // prints the preamble and usage on stdout, exits 0 and leaves stderr empty.
    const std::vector<std::vector<std::string>> cases = {{}, {"frobnicate"}, {"--help"}, {"-h"}, {"Verify"}, {""}};
    for (const auto& args : cases) {
        auto r = run_binary(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, auto_preamble() + std::string(USAGE_TEXT));
        EXPECT_EQ(r.err, "");
    }
}

TEST(EntryProcess, BadForcePathStopsWithStatusTwoBeforeAnyOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string got;
    };
    // The option is parsed before dispatch, so even selftest, which ignores a valid value, fails
    // here; as in the unit test, the first bad value is the one reported.
    const std::vector<Case> cases = {
        {{"--force-path"}, ""},
        {{"verify", "--force-path"}, ""},
        {{"--force-path", "AVX2"}, "AVX2"},
        {{"--force-path", "AVX512"}, "AVX512"},
        {{"--force-path", "avx512", "--force-path", "bogus", "verify"}, "bogus"},
        {{"--force-path", "bogus", "--force-path", "avx2"}, "bogus"},
        {{"--force-path", "nope", "selftest", "0"}, "nope"},
    };
    for (const auto& c : cases) {
        auto r = run_binary(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "--force-path expects « avx2 » or « avx512 » (got « " + c.got + " »)\n");
    }
}

TEST(EntryProcess, ForcedPathsOnAProcessorWithBoth) {
    REQUIRE_AVX512();
    struct Case {
        std::vector<std::string> args;
        std::string preamble;
    };
    const std::string avx512_forced =
        "path: AVX-512 forced by --force-path, 8 nonces per vector\n" + p3_line(VectorPath::Avx512);
    // The "(AVX-512 present anyway)" note appears only when AVX2 is forced while AVX-512 is
    // usable; in the "help" case the pair is removed and the unknown command still ends in usage.
    const std::vector<Case> cases = {
        {{"--force-path", "avx2"},
         "path: AVX2 forced by --force-path, 4 nonces per vector (AVX-512 present anyway)\n" +
             p3_line(VectorPath::Avx2)},
        {{"--force-path", "avx512"}, avx512_forced},
        {{"--force-path", "avx-512"}, avx512_forced},
        {{"--force-path", "avx2", "--force-path", "avx512"}, avx512_forced},
        {{"help", "--force-path", "avx-512"}, avx512_forced},
        {{}, "path: AVX-512 detected, 8 nonces per vector\n" + p3_line(VectorPath::Avx512)},
    };
    for (const auto& c : cases) {
        auto r = run_binary(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.preamble + std::string(USAGE_TEXT));
    }
}

TEST(EntryProcess, SelftestIgnoresForcePathAndPrintsNoPathLine) {
    REQUIRE_AVX512();
    // The pair is accepted then dropped: selftest compares both paths, so no path or zero-state
    // line comes before its result.
    auto r = run_binary({"selftest", "5", "--force-path", "avx512"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "selftest: 5 random inputs, AVX-512 and AVX2 bit-for-bit identical\n");
    auto r2 = run_binary({"--force-path", "avx2", "selftest", "0"});
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r2.out, "selftest: 0 random inputs, AVX-512 and AVX2 bit-for-bit identical\n");
}

TEST(EntryProcess, NonUtf8ArgumentStopsBeforeAnyOutput) {
    // Each vector holds an argument that is not well-formed UTF-8, in any position, even a
    // --force-path value.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"\xff"},
                                                 {"verify", "bad\xc3("},
                                                 {"--force-path", "\xe2\x82"},
                                                 {"selftest", "\x80"}}) {
        auto r = run_binary(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    }
}

TEST(EntryProcess, ClosedStdoutIsReportedNotSilent) {
    REQUIRE_SOME_PATH();
    RunOptions opt;
    opt.stdout_closed_pipe = true;
    // The read end is closed before the child starts and SIGPIPE is reset to default in it, so the
    // first write of the preamble kills the process unless the binary handles the broken pipe
    // itself and reports it.
    auto r = run_binary({}, opt);
    EXPECT_EQ(r.signal, 0) << "killed by signal instead of reporting";
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("failed printing to stdout: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe\n");
}

TEST(EntryProcess, MineDispatch) {
    REQUIRE_SOME_PATH();
    // The pair is removed first, so --worker is left without its value.
    auto r = run_binary({"mine", "--worker", "--force-path", "avx2"});
    // Status 2 is an option error in mine's own arguments; status 1 below is a run that started
    // and failed, after the preamble was already on stdout.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--worker"), std::string::npos) << r.err;
    // A failing run comes back as "error: ..." and status 1 (here: no --address).
    auto r2 = run_binary({"mine", "--pool", "http://127.0.0.1:1"});
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err.rfind("error: ", 0), 0u) << r2.err;
    EXPECT_EQ(r2.out.rfind(auto_preamble(), 0), 0u) << r2.out;
}

}  // namespace
}  // namespace vzo
