// Submission threads against the in-process test pool, on a fake clock.
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loop_support.h"
#include "submit_harness.h"
#include "pool/submit_loop.h"
#include "text/text.h"
#include "test-pool/test_pool.h"

namespace vzo {
namespace {

using namespace vzo::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testpool::Fault;

// The RPC method whose responses the queued faults override.
const std::string METHOD = "zelmora_submitWork";
// Terminal escape sequences that output is expected to contain when colors are forced on.
const std::string MUTED = "\x1b[38;2;163;157;144m";
const std::string OK = "\x1b[38;2;95;208;126m";
const std::string ERR = "\x1b[38;2;214;62;0m";
const std::string WARN = "\x1b[38;2;255;122;56m";
const std::string BRAND = "\x1b[38;2;255;77;0m";
const std::string BOLD = "\x1b[1m";
const std::string RESET = "\x1b[0m";





// Bytes run start, start+1, … and wrap modulo 256. Start 0 gives the hex 0001020304050607… that
// the DUPLICATE line shows truncated.
std::array<std::uint8_t, 64> counting_nonce(std::uint8_t start = 0) {
    std::array<std::uint8_t, 64> n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(start + i);
    return n;
}

// Counters of the user session, in declaration order.
using Counts = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
// Order: accepted, blocks, late, rejected, stale, duplicates. A block or a late share also counts
// as accepted, as in {1,1,…} and {1,0,1,…}.
Counts counts(const MinerStats& s) {
    const auto& u = s.user_counters;
    return {u.accepted.load(), u.blocks.load(), u.late.load(), u.rejected.load(), u.stale.load(), u.duplicates.load()};
}

struct Harness : SubmitHarness {
    explicit Harness(const testpool::TestPool& pool, bool with_dev = true) : SubmitHarness(pool.url(), with_dev) {}

    // Found 15 ms before the clock's current reading, by worker 3; its hash has difficulty 2.
    Candidate candidate(const JobPtr& job, bool is_block = false) {
        Candidate c;
        // No sleep happens before the latency is taken, so the accepted line shows exactly "(15
        // ms)". A first hash byte of 0x80 gives difficulty 2, shown as "diff≈2.000".
        c.found_at = clock.at() - 15ms;
        c.job = job;
        c.nonce = counting_nonce();
        c.hash[0] = 0x80;
        c.worker = 3;
        c.is_block = is_block;
        return c;
    }
};

class SubmitLoop : public ::testing::Test {
protected:
    void SetUp() override {
        testpool::Options o;
        // Port 0 lets the system pick a free port; `url()` reports the one in use.
        o.port = 0;
        pool = std::make_unique<testpool::TestPool>(o);
        pool->start();
    }
    // The params of the most recent request the pool received.
    json last_params() { return json::parse(pool->raw_request_bodies().back()).at("params"); }

    std::unique_ptr<testpool::TestPool> pool;
};

const std::string NONCE_HEX = hex_encode(counting_nonce());
// The first twelve bytes of the candidate hash (0x80 then zeros) in hex, as the output shows them
// before the ellipsis.
const std::string HASH24 = "800000000000000000000000";

// Fixed-point formatting prints infinity as "inf".
TEST(ShareDifficultyText, InfinityPrintsAsInf) {
    EXPECT_EQ(fmt::format("{:.3f}", share_difficulty_of(std::array<std::uint8_t, 64>{})), "inf");
}

// Every case runs twice, once for the user session and once for the developer session. The
// developer session must leave the user counters at zero and send the developer address and
// worker. Status matching is case-sensitive, so "Share" falls to the unknown-status line.
// Rejection data prints as JSON with its keys in sorted order, or as "null" when absent.
TEST_F(SubmitLoop, EveryOutcomeHasItsLineAndCounters) {
    struct Case {
        const char* what;
        Fault fault;
        bool is_block;
        std::string line;  // {tag} stands for the session tag
        Counts user;
    };
    const std::vector<Case> cases = {
        {"accepted", Fault::raw_result(METHOD, {{"status", "share"}, {"share_difficulty", 1234}}), false,
         "[T3]{tag} share ACCEPTED job J#1 diff≈2.000 (15 ms) → next diff 1234\n", {1, 0, 0, 0, 0, 0}},
        {"accepted, no next difficulty", Fault::submit_status("share"), false,
         "[T3]{tag} share ACCEPTED job J#1 diff≈2.000 (15 ms) → next diff \n", {1, 0, 0, 0, 0, 0}},
        {"accepted, next difficulty as text", Fault::raw_result(METHOD, {{"status", "share"}, {"share_difficulty", "2k"}}), false,
         "[T3]{tag} share ACCEPTED job J#1 diff≈2.000 (15 ms) → next diff 2k\n", {1, 0, 0, 0, 0, 0}},
        {"block", Fault::submit_status("block"), true,
         "\n  ★  BLOCK FOUND  ★  job J#1 hauteur ? diff≈2.000 nonce " + NONCE_HEX + " hash " + HASH24 + "…\n\n",
         {1, 1, 0, 0, 0, 0}},
        {"late", Fault::submit_status("late"), false,
         "[T3]{tag} share accepted but LATE (job superseded) job J#1 diff≈2.000\n", {1, 0, 1, 0, 0, 0}},
        {"status in other letters", Fault::submit_status("Share"), false,
         "[T3]{tag} share accepted, status « Share » job J#1 (local block=false)\n", {1, 0, 0, 0, 0, 0}},
        {"unknown status of a local block", Fault::submit_status("queued"), true,
         "[T3]{tag} share accepted, status « queued » job J#1 (local block=true)\n", {1, 0, 0, 0, 0, 0}},
        {"status not a string", Fault::raw_result(METHOD, {{"status", 5}}), false,
         "[T3]{tag} share accepted, status « ? » job J#1 (local block=false)\n", {1, 0, 0, 0, 0, 0}},
        {"no status", Fault::raw_result(METHOD, json::object()), false,
         "[T3]{tag} share accepted, status « ? » job J#1 (local block=false)\n", {1, 0, 0, 0, 0, 0}},
        {"result not an object", Fault::raw_result(METHOD, "share"), false,
         "[T3]{tag} share accepted, status « ? » job J#1 (local block=false)\n", {1, 0, 0, 0, 0, 0}},
        {"stale", Fault::rpc_error(METHOD, RPC_STALE, "stale job"), false, "[T3]{tag} share STALE job J#1 : stale job\n",
         {0, 0, 0, 0, 1, 0}},
        {"duplicate", Fault::rpc_error(METHOD, RPC_DUPLICATE, "dup"), false,
         "[T3]{tag} share DUPLICATE job J#1 (nonce 0001020304050607…)\n", {0, 0, 0, 0, 0, 1}},
        {"rejected without data", Fault::rpc_error(METHOD, -32000, "bad"), false,
         "[T3]{tag} share REJECTED job J#1 (-32000: bad null) hash " + HASH24 + "… diff≈2.000\n", {0, 0, 0, 1, 0, 0}},
        {"rejected with data", Fault::rpc_error(METHOD, -32001, "no", {{"why", "low"}, {"n", 1}}), false,
         "[T3]{tag} share REJECTED job J#1 (-32001: no {\"n\":1,\"why\":\"low\"}) hash " + HASH24 +
             "… diff≈2.000\n",
         {0, 0, 0, 1, 0, 0}},
    };
    for (const bool dev : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (dev ? " (developer session)" : ""));
            OutputCapture out(false);
            Harness h(*pool);
            Job j = make_job("J#1", 0x11, dev);
            // Without a height, the block line shows "?" in place of the height.
            j.height.reset();
            const JobPtr job = share(std::move(j));
            h.slot->publish(job);
            enqueue_candidate(*h.queue, *h.slot, h.candidate(job, c.is_block));
            pool->push_fault(c.fault);
            std::string expected = c.line;
            if (const auto p = expected.find("{tag}"); p != std::string::npos) {
                // 5 is the length of "{tag}". Only the first placeholder is replaced.
                expected.replace(p, 5, dev ? " [dev fee]" : "");
            }
            // Waits only until enough text has arrived. The exact comparison that follows also
            // fails on any extra output.
            h.run([&] { return out.text().size() >= expected.size(); });

            EXPECT_EQ(out.text(), expected);
            EXPECT_EQ(counts(*h.stats), dev ? Counts{} : c.user);
            EXPECT_EQ(h.stats->net_errors.load(), 0u);
            const json p = last_params();
            EXPECT_EQ(p, (json{{"address", dev ? "dev-addr" : "user-addr"},
                               {"job_id", "J#1"},
                               {"nonce", NONCE_HEX},
                               {"worker", dev ? "dev" : "rig1"}}));
        }
    }
}

// With colors on, an accepted share paints only its label. REJECTED and STALE lines are painted
// whole in the error color, and DUPLICATE and LATE lines in the warning color. The unknown-status
// line stays plain, and the developer tag is always in the warning color. The block banner is bold
// in the brand color and shows height 7 because the height is kept here.
TEST_F(SubmitLoop, PaintsLabelsTagsAndWholeLines) {
    struct Case {
        Fault fault;
        bool dev;
        bool is_block;
        std::string line;
    };
    const std::string tag = WARN + " [dev fee]" + RESET;
    const std::vector<Case> cases = {
        {Fault::submit_status("share"), false, false,
         "[T3] " + OK + "share ACCEPTED" + RESET + " job J#1 diff≈2.000 (15 ms) → next diff \n"},
        {Fault::submit_status("share"), true, false,
         "[T3]" + tag + " " + OK + "share ACCEPTED" + RESET + " job J#1 diff≈2.000 (15 ms) → next diff \n"},
        {Fault::rpc_error(METHOD, -32000, "bad"), true, false,
         ERR + "[T3]" + tag + " share REJECTED job J#1 (-32000: bad null) hash " + HASH24 + "… diff≈2.000" + RESET +
             "\n"},
        {Fault::rpc_error(METHOD, RPC_DUPLICATE, "dup"), false, false,
         WARN + "[T3] share DUPLICATE job J#1 (nonce 0001020304050607…)" + RESET + "\n"},
        {Fault::rpc_error(METHOD, RPC_STALE, "old"), false, false, ERR + "[T3] share STALE job J#1 : old" + RESET + "\n"},
        {Fault::submit_status("late"), false, false,
         WARN + "[T3] share accepted but LATE (job superseded) job J#1 diff≈2.000" + RESET + "\n"},
        {Fault::submit_status("odd"), true, false, "[T3]" + tag + " share accepted, status « odd » job J#1 (local block=false)\n"},
        {Fault::submit_status("block"), true, true,
         "\n" + BOLD + BRAND + "  ★  BLOCK FOUND  ★  job J#1 hauteur 7 diff≈2.000 nonce " + NONCE_HEX + " hash " +
             HASH24 + "…" + RESET + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        OutputCapture out(true);
        Harness h(*pool);
        const JobPtr job = share(make_job("J#1", 0x11, c.dev));
        h.slot->publish(job);
        enqueue_candidate(*h.queue, *h.slot, h.candidate(job, c.is_block));
        pool->push_fault(c.fault);
        h.run([&] { return out.text().size() >= c.line.size(); });
        EXPECT_EQ(out.text(), c.line);
    }
}

// At most three requests per candidate. Each failed attempt adds one network error. A third
// failure loses the share and counts it as rejected.
TEST_F(SubmitLoop, NetworkFailuresAreRetriedTwiceThreeHundredMillisecondsApart) {
    struct Case {
        const char* what;
        bool colors;
        std::vector<Fault> faults;
        std::string output;
        std::uint64_t net_errors;
        Counts user;
    };
    const std::vector<Case> cases = {
        {"two failures then success", false,
         {Fault::http(METHOD, 500, "down1"), Fault::http(METHOD, 500, "down2"), Fault::raw_result(METHOD, {{"status", "share"}, {"share_difficulty", 9}})},
         "[T3] soumission: HTTP 500: down1 — retry 1/3\n"
         "[T3] soumission: HTTP 500: down2 — retry 2/3\n"
         "[T3] share ACCEPTED job J#1 diff≈2.000 (15 ms) → next diff 9\n",
         2, {1, 0, 0, 0, 0, 0}},
        {"three failures", false, {Fault::http(METHOD, 500, "down1"), Fault::http(METHOD, 500, "down2"), Fault::http(METHOD, 500, "down3")},
         "[T3] soumission: HTTP 500: down1 — retry 1/3\n"
         "[T3] soumission: HTTP 500: down2 — retry 2/3\n"
         "[T3] share LOST (network) job J#1 : HTTP 500: down3\n",
         3, {0, 0, 0, 1, 0, 0}},
        {"painted", true, {Fault::http(METHOD, 500, "a"), Fault::http(METHOD, 500, "b"), Fault::http(METHOD, 500, "c")},
         MUTED + "[T3] soumission: HTTP 500: a — retry 1/3" + RESET + "\n" + MUTED +
             "[T3] soumission: HTTP 500: b — retry 2/3" + RESET + "\n" + ERR +
             "[T3] share LOST (network) job J#1 : HTTP 500: c" + RESET + "\n",
         3, {0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture out(c.colors);
        Harness h(*pool);
        const JobPtr job = share(make_job("J#1"));
        h.slot->publish(job);
        enqueue_candidate(*h.queue, *h.slot, h.candidate(job));
        // All cases share one pool, so only requests made after this point are counted.
        const std::size_t before = pool->raw_request_bodies().size();
        for (const auto& f : c.faults) pool->push_fault(f);
        h.run([&] { return out.text().size() >= c.output.size(); });

        EXPECT_EQ(out.text(), c.output);
        EXPECT_EQ(h.stats->net_errors.load(), c.net_errors);
        EXPECT_EQ(counts(*h.stats), c.user);
        EXPECT_EQ(pool->raw_request_bodies().size() - before, 3u);
        // One 300 ms pause between attempts; the latency was taken before the first one.
        EXPECT_EQ(h.clock.sleeps(), 2u);
        // Two pauses of 300 ms each, one between each pair of attempts.
        EXPECT_EQ(h.clock.slept(), 600ms);
    }
}

TEST_F(SubmitLoop, NoRetryOnceShutdownIsSet) {
    OutputCapture out(false);
    Harness h(*pool);
    const JobPtr job = share(make_job("J#1"));
    h.slot->publish(job);
    enqueue_candidate(*h.queue, *h.slot, h.candidate(job));
    pool->push_fault(Fault::http(METHOD, 500, "down"));
    // The stop arrives while the candidate is being prepared.
    h.clock.set_observer([&](FakeClock::time_point) { h.shutdown->store(true); });
    const std::string expected = "[T3] share LOST (network) job J#1 : HTTP 500: down\n";
    h.run([&] { return out.text().size() >= expected.size(); });
    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(h.stats->net_errors.load(), 1u);
    EXPECT_EQ(counts(*h.stats), (Counts{0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(h.clock.sleeps(), 0u);
}

TEST_F(SubmitLoop, StaleClearsTheSlotOnlyWhileItHoldsThatJob) {
    for (const bool superseded : {false, true}) {
        SCOPED_TRACE(superseded ? "slot moved on to J#2" : "slot still holds J#1");
        OutputCapture out(false);
        Harness h(*pool);
        const JobPtr job = share(make_job("J#1"));
        h.slot->publish(job);
        enqueue_candidate(*h.queue, *h.slot, h.candidate(job));
        const JobPtr newer = share(make_job("J#2"));
        // Publishing J#2 also raises the slot's generation.
        if (superseded) h.slot->publish(newer);  // same base: the candidate stays queued
        // Taken after any republish, so the checks below measure only what the stale response does
        // to the slot.
        const auto generation = h.slot->snapshot().first;
        pool->push_fault(Fault::rpc_error(METHOD, RPC_STALE, "stale job"));
        h.run([&] { return h.stats->user_counters.stale.load() == 1; });

        const auto [after, current] = h.slot->snapshot();
        if (superseded) {
            EXPECT_EQ(after, generation);
            EXPECT_EQ(current, newer);
        } else {
            // The stale response empties the slot and bumps its generation only when the slot
            // still holds the stale job.
            EXPECT_EQ(after, generation + 1);
            EXPECT_FALSE(current);
        }
    }
}

// With no developer client, a developer candidate goes out with the user client's address and
// worker. The line keeps its developer tag, and no user counter moves.
TEST_F(SubmitLoop, DeveloperCandidateWithoutDeveloperClientUsesTheUserClient) {
    OutputCapture out(false);
    Harness h(*pool, false);
    const JobPtr job = share(make_job("D#1", 0x11, true));
    h.slot->publish(job);
    enqueue_candidate(*h.queue, *h.slot, h.candidate(job));
    pool->push_fault(Fault::submit_status("share"));
    const std::string expected = "[T3] [dev fee] share ACCEPTED job D#1 diff≈2.000 (15 ms) → next diff \n";
    h.run([&] { return out.text().size() >= expected.size(); });
    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(last_params().at("address"), "user-addr");
    EXPECT_EQ(last_params().at("worker"), "rig1");
    EXPECT_EQ(counts(*h.stats), Counts{});
}

TEST_F(SubmitLoop, LatencyIsMeasuredFromFoundAtOnTheClock) {
    struct Case {
        std::chrono::nanoseconds found_before_now;
        std::string shown;
    };
    // Latency is the clock reading minus found_at, in whole milliseconds and truncated, so 1999999
    // µs shows 1999. A found_at in the future shows 0.
    const std::vector<Case> cases = {{15ms, "15"}, {1999999us, "1999"}, {0ns, "0"}, {-5s, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        OutputCapture out(false);
        Harness h(*pool);
        const JobPtr job = share(make_job("J#1"));
        h.slot->publish(job);
        Candidate cand = h.candidate(job);
        cand.found_at = h.clock.at() - c.found_before_now;
        enqueue_candidate(*h.queue, *h.slot, std::move(cand));
        pool->push_fault(Fault::submit_status("share"));
        const std::string expected =
            fmt::format("[T3] share ACCEPTED job J#1 diff≈2.000 ({} ms) → next diff \n", c.shown);
        h.run([&] { return out.text().size() >= expected.size(); });
        EXPECT_EQ(out.text(), expected);
    }
}

// Four loops consume while a producer thread is still enqueuing. Each of the 24 queued faults
// answers one submission with "share".
TEST_F(SubmitLoop, ConcurrentThreadsSubmitEachCandidateOnce) {
    OutputCapture out(false);
    Harness h(*pool);
    const JobPtr job = share(make_job("J#1"));
    h.slot->publish(job);
    constexpr int N = 24;
    for (int i = 0; i < N; ++i) pool->push_fault(Fault::submit_status("share"));
    std::thread producer([&] {
        for (int i = 0; i < N; ++i) {
            Candidate c = h.candidate(job);
            // Starting values i*3 give each candidate a different nonce, so the pool's set of
            // nonces holds one entry per distinct submission.
            c.nonce = counting_nonce(static_cast<std::uint8_t>(i * 3));
            c.hash[1] = static_cast<std::uint8_t>(i);
            c.worker = static_cast<std::uint64_t>(i);
            enqueue_candidate(*h.queue, *h.slot, std::move(c));
        }
    });
    // Runs until every candidate is accepted. Exactly N recorded submissions with N distinct
    // nonces then show that none was sent twice or lost.
    h.run([&] { return h.stats->user_counters.accepted.load() == N; }, 4);
    producer.join();

    std::set<std::string> nonces;
    for (const auto& s : pool->submissions()) nonces.insert(s.nonce);
    EXPECT_EQ(pool->submissions().size(), static_cast<std::size_t>(N));
    EXPECT_EQ(nonces.size(), static_cast<std::size_t>(N));
    EXPECT_EQ(out.count("share ACCEPTED"), static_cast<std::size_t>(N));
    EXPECT_EQ(h.queue->len(), 0u);
}

}  // namespace
}  // namespace vzo
