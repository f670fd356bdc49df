// The real binary on processors without AVX-512, run by qemu-user: QEMU emulates AVX2 but not
// AVX-512, so only here does the program meet a processor without the 8-lane path (or without any
// vector path), and an AVX-512 instruction leaking into generic code would crash these runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/run_binary.h"
#include "e2e/child.h"
#include "e2e/mine_output.h"
#include "test-pool/test_pool.h"

namespace vzo::emul {
namespace {

// Haswell is the first processor with AVX2; the removed features are ones the emulator lacks and
// would warn about on standard error.
constexpr const char* AVX2_ONLY = "Haswell-noTSX,-pcid,-x2apic,-tsc-deadline,-invpcid";
// No AVX at all.
constexpr const char* NO_VECTORS = "Nehalem";
constexpr const char* ADDRESS = "5UserAddressUserAddressUserAddressUserAddressUs";

class Emulated : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VZO_EMUL_SANITIZED
        GTEST_SKIP() << "sanitized build: the sanitizer runtime's shadow memory does not fit qemu-user, which "
                        "gets killed; the release build runs these";
#endif
        if (std::string(VZO_BIN).empty() || ::access(VZO_BIN, X_OK) != 0) {
            GTEST_SKIP() << "qemu-x86_64 not found when the build was configured (install qemu-user, e.g. with "
                            "scripts/setup.sh, then configure again)";
        }
    }
    static std::vector<std::string> under(const char* cpu, std::vector<std::string> args) {
        std::vector<std::string> all{"-cpu", cpu, VZO_MINER};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

using EmulatedCommands = Emulated;

TEST_F(EmulatedCommands, PathChoiceRefusalsAndCommandsWithoutAvx512) {
    struct Case {
        const char* cpu;
        std::vector<std::string> args;
        int status;
        std::string out;  // shape: %d stands for digits
        std::string err;
    };
    const std::string cpu_avx2 = "CPU seen: avx2=true avx512f=false avx512dq=false avx512bw=false avx512vl=false\n";
    const std::string cpu_none = "CPU seen: avx2=false avx512f=false avx512dq=false avx512bw=false avx512vl=false\n";
    const std::string zero4 = "P3_ZERO (permutation of the zero state, 4 lanes): EXACT\n";
    const std::string verified =
        "verify [AVX2, 4 lanes]: 13/13 exact, 0 wrong, %d.%d ms (1 thread, scalar midstate included)\n";
    const Case cases[] = {
        {AVX2_ONLY,
         {"verify", VZO_SAMPLE_VECTORS},
         0,
         "path: AVX2, 4 nonces per vector, no AVX-512\n" + zero4 + verified,
         ""},
        {AVX2_ONLY,
         {"--force-path", "avx2", "verify", VZO_SAMPLE_VECTORS},
         0,
         "path: AVX2 forced by --force-path, 4 nonces per vector\n" + zero4 + verified,
         ""},
        {AVX2_ONLY,
         {"bench", "2", "1"},
         0,
         "path: AVX2, 4 nonces per vector, no AVX-512\n" + zero4 +
             "bench [AVX2]: 2 threads, %d.%d s, %d hashes ⇒ %d.%d MH/s total, %d.%d kH/s/thread (candidates 0)\n",
         ""},
        {AVX2_ONLY,
         {"--force-path", "avx512", "verify", VZO_SAMPLE_VECTORS},
         2,
         "",
         "--force-path avx512 requested but this CPU has no AVX-512F/DQ/BW/VL\n" + cpu_avx2},
        {AVX2_ONLY,
         {"selftest"},
         1,
         "",
         "selftest: AVX-512 absent sur ce CPU : comparaison des deux chemins impossible\n"},
        {NO_VECTORS,
         {"verify", VZO_SAMPLE_VECTORS},
         2,
         "",
         "this CPU has neither AVX-512 nor AVX2: no vector path available\n" + cpu_none},
        {NO_VECTORS, {"--help"}, 2, "", "this CPU has neither AVX-512 nor AVX2: no vector path available\n" + cpu_none},
        {NO_VECTORS,
         {"--force-path", "avx2", "bench", "1", "1"},
         2,
         "",
         "--force-path avx2 requested but this CPU has no AVX2\n" + cpu_none},
        {NO_VECTORS,
         {"selftest"},
         1,
         "",
         "selftest: AVX-512 absent sur ce CPU : comparaison des deux chemins impossible\n"},
    };
    for (const Case& c : cases) {
        const auto r = testing::run_binary(under(c.cpu, c.args));
        const std::string what = std::string(c.cpu) + " " + c.args[0] + " " + c.args.back();
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.signal, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_TRUE(testing::shape_match(r.out, c.out)) << what << "\n" << r.out;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

TEST_F(Emulated, MineOnTwoAvx2ThreadsSubmitsOnlySharesThePoolAccepts) {
    testpool::Options o;
    o.port = 0;
    o.share_difficulty = 1 << 14;  // about 16 shares per thread and batch
    testpool::TestPool pool(o);
    pool.start();
    e2e::ChildOptions env;
    env.env["ZAZEDO_VUZUDUZA"] = "1";
    env.env["NO_COLOR"] = "1";
    e2e::Child child(under(AVX2_ONLY, {"mine", "--pool", pool.url(), "--address", ADDRESS, "--worker", "emul",
                                       "--threads", "2", "--no-dev-fee", "--wait-ms", "1000"}),
                     env);
    // Shares are handed over after a whole batch of 2^18 counters per thread: about 15 s emulated on an
    // idle machine, twice that under a parallel test run. A second wait gives a loaded machine room;
    // it returns at once when the miner has already ended.
    bool accepted = child.wait_out_contains(" share ACCEPTED job ");
    if (!accepted) accepted = child.wait_out_contains(" share ACCEPTED job ");
    ASSERT_TRUE(accepted) << child.out() << child.err();
    child.signal(SIGINT);
    const int status = child.wait_exit();
    pool.stop();

    EXPECT_EQ(status, 0) << child.err();
    EXPECT_EQ(child.err(), "");
    const std::string out = child.out();
    EXPECT_TRUE(
        out.starts_with("path: AVX2, 4 nonces per vector, no AVX-512\n"
                        "P3_ZERO (permutation of the zero state, 4 lanes): EXACT\n"))
        << out;
    EXPECT_NE(out.find("  Threads     2 × AVX2\n"), std::string::npos) << out;
    const auto summary = e2e::parse_summary(out);
    ASSERT_TRUE(summary.has_value()) << out;
    std::uint64_t valid = 0;
    for (const auto& s : pool.submissions()) {
        EXPECT_TRUE(s.valid && (s.outcome == "share" || s.outcome == "block")) << s.job_id << " " << s.nonce;
        if (s.valid) ++valid;
    }
    EXPECT_GT(summary->accepted, 0u);
    EXPECT_EQ(summary->accepted, valid);
    EXPECT_EQ(summary->rejected, 0u);
    EXPECT_EQ(summary->mismatches, 0u);
}

}  // namespace
}  // namespace vzo::emul
