// The real miner against the bundled test pool: running it, reading its summary, and checking
// every submission the pool saw against what the miner reported.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/child.h"
#include "e2e/mine_output.h"
#include "pool/rpc.h"
#include "text/text.h"
#include "test-pool/test_pool.h"
#include "zvv/sponge.h"

namespace vzo::faults {

using e2e::lines_with;
using e2e::parse_summary;
using e2e::Summary;

using e2e::Child;
using e2e::ChildOptions;
using nlohmann::json;
using testpool::Fault;
using namespace std::chrono_literals;

inline constexpr const char* ADDRESS = "5FaultAddressFaultAddressFaultAddressFaultAddre";
inline constexpr const char* WORKER = "faults";
inline const std::string SHUTDOWN_LINE = "shutdown requested — finishing current batches…\n";
inline const std::string GETWORK = "zelmora_getBlockTemplate";
inline const std::string SUBMIT = "zelmora_submitWork";

// Hash rates (MH/s) of the "[stats]" lines, in order.
inline std::vector<double> stats_rates(const std::string& out) {
    std::vector<double> rates;
    for (const auto& line : lines_with(out, "[stats] ")) {
        double r = 0;
        if (line.starts_with("[stats] ") && std::sscanf(line.c_str(), "[stats] %lf MH/s", &r) == 1) rates.push_back(r);
    }
    return rates;
}

inline std::string lower_hex(std::string s) {
    std::string_view v = strip_0x(s);
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

inline std::string base_of(const std::string& job_id) { return job_id.substr(0, job_id.find('#')); }

// The pool's template as any client sees it (mining hash, targets, prefix).
inline json fetch_template(const std::string& url) {
    PoolClient client(url, "observer", "observer", 5000ms, false);
    auto reply = rpc_call(client, GETWORK, json{{"address", "observer"}, {"wait_ms", 0}, {"worker", "observer"}});
    if (!reply) {
        ADD_FAILURE() << "template fetch failed: " << fmt_rpc_error(reply.error());
        return json();
    }
    return *reply;
}

// Whether the nonce is a share of the template: it starts with the prefix and its hash is below
// the share target.
inline bool is_share_of(const json& tmpl, const std::string& nonce_text) {
    const auto nonce = hex_decode(lower_hex(nonce_text));
    const auto hash = hex_decode(lower_hex(tmpl.value("mining_hash", "")));
    const auto target = hex_decode(lower_hex(tmpl.value("share_target", "")));
    const auto prefix = hex_decode(lower_hex(tmpl.value("nonce_prefix", "")));
    if (!nonce || !hash || !target || !prefix || nonce->size() != 64 || hash->size() != 32 || target->size() != 64)
        return false;
    if (!std::equal(prefix->begin(), prefix->end(), nonce->begin())) return false;
    std::array<std::uint8_t, 96> pre{};
    std::copy(hash->begin(), hash->end(), pre.begin());
    std::copy(nonce->begin(), nonce->end(), pre.begin() + 32);
    std::array<std::uint8_t, 64> out{};
    zvv::poseidon2_sponge_hash(out.data(), pre.data());
    return zvv::meets_target(out.data(), target->data());
}

// Outcomes that the script forced through faults and that the pool therefore did not record.
struct Forced {
    std::uint64_t accepted = 0, stale = 0, duplicates = 0, rejected = 0;
};

struct Tally {
    std::uint64_t accepted = 0, blocks = 0, stale = 0, duplicates = 0, invalid = 0;
};

// Every submission is a real share (checked by the pool, or against `known` templates for job
// ids the answering pool never issued), none is sent twice, and the summary counts exactly what
// the pools answered plus what the faults forced.
inline Tally check_accounting(const std::string& out, const std::vector<testpool::SubmitRecord>& submissions,
                              const Forced& forced, const std::vector<json>& known = {}) {
    Tally t;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& s : submissions) {
        EXPECT_EQ(s.address, ADDRESS);
        EXPECT_EQ(s.worker, WORKER);
        bool valid = s.valid;
        if (!valid) {
            for (const json& k : known) {
                if (k.value("job_id", "") == s.job_id && is_share_of(k, s.nonce)) valid = true;
            }
        }
        EXPECT_TRUE(valid) << "not a share: job " << s.job_id << " nonce " << s.nonce << " (" << s.outcome << ")";
        EXPECT_TRUE(seen.emplace(base_of(s.job_id), lower_hex(s.nonce)).second)
            << "submitted twice: job " << s.job_id << " nonce " << s.nonce;
        if (s.outcome == "share") {
            ++t.accepted;
        } else if (s.outcome == "block") {
            ++t.accepted;
            ++t.blocks;
        } else if (s.outcome == "stale") {
            ++t.stale;
        } else if (s.outcome == "duplicate") {
            ++t.duplicates;
        } else {
            ++t.invalid;
        }
    }
    const auto summary = parse_summary(out);
    EXPECT_TRUE(summary.has_value()) << out;
    if (!summary) return t;
    const std::uint64_t lost = lines_with(out, " share LOST (network) job ").size();
    EXPECT_EQ(summary->accepted, t.accepted + forced.accepted);
    EXPECT_EQ(summary->blocks, t.blocks);
    EXPECT_EQ(summary->stale, t.stale + forced.stale);
    EXPECT_EQ(summary->duplicates, t.duplicates + forced.duplicates);
    EXPECT_EQ(summary->rejected, t.invalid + forced.rejected + lost);
    EXPECT_EQ(summary->mismatches, 0u);
    // The printed outcome lines agree with the counters.
    EXPECT_EQ(summary->stale, lines_with(out, " share STALE job ").size());
    EXPECT_EQ(summary->duplicates, lines_with(out, " share DUPLICATE job ").size());
    EXPECT_EQ(summary->accepted, lines_with(out, " share ACCEPTED job ").size() +
                                     lines_with(out, "BLOCK FOUND").size() + lines_with(out, " share accepted").size());
    return t;
}

inline void expect_clean_end(Child& child, int status) {
    EXPECT_EQ(status, 0) << child.err();
    const std::string out = child.out();
    EXPECT_EQ(Child::count(out, SHUTDOWN_LINE), 1u) << out;
    EXPECT_EQ(Child::count(out, "summary: "), 1u);
    EXPECT_LT(out.find(SHUTDOWN_LINE), out.find("summary: "));
    EXPECT_EQ(child.err(), "");
}

// The miner needs AVX2 at least; on a processor without it there is nothing to run.
inline bool cpu_can_mine() { return __builtin_cpu_supports("avx2"); }
#define VZO_SKIP_UNLESS_CPU_CAN_MINE() \
    if (!::vzo::faults::cpu_can_mine()) GTEST_SKIP() << "no AVX2: the miner cannot run here"

inline ChildOptions rig_env() {
    ChildOptions o;
    o.env["ZAZEDO_VUZUDUZA"] = "1";
    o.env["NO_COLOR"] = "1";
    return o;
}

inline std::vector<std::string> mine_args(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> a{"mine",      url,   "--address",     ADDRESS, "--worker",    WORKER, "--threads", "2",
                               "--wait-ms", "500", "--stats-every", "1",     "--no-dev-fee"};
    a.insert(a.begin() + 1, "--pool");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

inline testpool::Options easy_pool(int port = 0) {
    testpool::Options o;
    o.port = port;
    o.share_difficulty = 1 << 14;
    o.no_job_retry_ms = 100;
    return o;
}

// Polls until pred holds; false after a bound that only catches hangs.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Polls until pred holds while the miner runs: fails at once, with the miner's status and output,
// when it has exited first, and otherwise only after a bound that catches hangs.
inline ::testing::AssertionResult wait_for(Child& child, const std::function<bool()>& pred) {
    return child.wait_until(pred);
}

}  // namespace vzo::faults
