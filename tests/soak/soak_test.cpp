// A long run of the real miner on every processor against a pool that rotates its jobs and
// misbehaves now and then. Duration from VZO_SOAK_SECONDS (default 60).
//
// Holds at the end: resident memory flat after the warm-up, hash rate steady, every share real
// and submitted once, and every candidate the miner took for submission accounted for by the
// pool or by a counted loss.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace vzo::faults {
namespace {

std::uint64_t env_seconds(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr) return fallback;
    const auto n = parse_u64(v);
    return n && *n > 0 ? *n : fallback;
}

// VmRSS of the process in KiB, or 0 when it cannot be read.
std::uint64_t rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The miner started by this process (the child helper keeps its id to itself).
pid_t miner_pid() {
    char self_exe[4096];
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
        const ssize_t n = ::readlink((entry.path() / "exe").c_str(), self_exe, sizeof self_exe - 1);
        if (n <= 0) continue;
        self_exe[n] = 0;
        if (std::filesystem::equivalent(self_exe, VZO_BIN)) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

TEST(Soak, LongRunUnderRotatingJobsAndIntermittentFaults) {
    VZO_SKIP_UNLESS_CPU_CAN_MINE();
    const std::uint64_t seconds = env_seconds("VZO_SOAK_SECONDS", 60);
    const auto duration = std::chrono::seconds(seconds);
    const auto warm_up = std::min<std::chrono::seconds>(std::chrono::seconds(20), duration / 4);

    auto options = easy_pool();
    options.share_difficulty = 1 << 20;
    options.rotate_every = 3s;
    options.no_job_retry_ms = 200;
    testpool::TestPool pool(options);
    pool.start();
    const std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    Child child(mine_args(pool.url(), {"--threads", threads, "--stats-every", "5", "--wait-ms", "2000"}), rig_env());

    ASSERT_TRUE(child.wait_out_contains("[pool] job ")) << child.out() << child.err();
    const pid_t pid = miner_pid();
    ASSERT_GT(pid, 0);

    std::mt19937 rng(12345);
    std::uint64_t forced_stale = 0;
    std::size_t getworks_at_fault = 0, submits_at_fault = 0;
    std::uint64_t rss_start = 0, rss_peak = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next_fault = start + 2s;
    while (std::chrono::steady_clock::now() - start < duration) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(child.err().empty()) << child.err();
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= warm_up) {
            const std::uint64_t rss = rss_kib(pid);
            if (rss_start == 0) rss_start = rss;
            rss_peak = std::max(rss_peak, rss);
        }
        if (now < next_fault) continue;
        next_fault = now + std::chrono::milliseconds(1000 + rng() % 4000);
        // A new fault of a kind only once the previous one was used and a normal request of the
        // same method followed: faults stay intermittent instead of piling up behind a back-off.
        const std::size_t getworks = pool.getwork_requests().size();
        const std::size_t submits = pool.submissions().size();
        const unsigned pick = rng() % 6;
        const bool getwork_fault = pick <= 1, submit_fault = pick == 2 || pick == 3;
        if ((getwork_fault && getworks <= getworks_at_fault + 1) || (submit_fault && submits <= submits_at_fault + 4))
            continue;
        if (getwork_fault) getworks_at_fault = getworks;
        if (submit_fault) submits_at_fault = submits;
        switch (pick) {
            case 0:
                pool.push_fault(Fault::http(GETWORK, 503, std::string(4096, 'x')));
                break;
            case 1:
                pool.push_fault(Fault::raw_body(GETWORK, "{\"jsonrpc\":\"2.0\",\"result\":"));
                break;
            case 2:
                pool.push_fault(Fault::http(SUBMIT, 500, "busy"));
                break;
            case 3:
                pool.push_fault(Fault::rpc_error(SUBMIT, -32010, "soak stale"));
                ++forced_stale;
                break;
            case 4:
                pool.clear_job();
                std::this_thread::sleep_for(300ms);
                pool.new_job();
                break;
            default:
                pool.reissue_job(1 << 19);
                break;
        }
    }
    const std::uint64_t rss_end = rss_kib(pid);
    // Faults still queued would be taken by later requests: drain the forced ones first.
    // (one request per submission thread may have looked for a fault before the last was queued)
    const std::size_t before = pool.submissions().size();
    ASSERT_TRUE(wait_for([&] { return pool.submissions().size() > before + 4; }));

    child.signal(SIGINT);
    const int status = child.wait_exit();
    expect_clean_end(child, status);
    pool.stop();
    const std::string out = child.out();
    const auto summary = parse_summary(out);
    ASSERT_TRUE(summary);
    const auto subs = pool.submissions();
    const std::uint64_t soak_stale = lines_with(out, " : soak stale").size();
    EXPECT_LE(soak_stale, forced_stale);
    check_accounting(out, subs, Forced{.stale = soak_stale});
    // Nothing taken for submission went missing: what the pool recorded, what the faults
    // answered, and what was lost on the network add up to the summary's outcomes.
    const std::uint64_t lost = lines_with(out, " share LOST (network) job ").size();
    EXPECT_EQ(summary->accepted + summary->stale + summary->duplicates + summary->rejected,
              subs.size() + soak_stale + lost);

    // Memory: flat after the warm-up.
    EXPECT_GT(rss_start, 0u);
    EXPECT_LE(rss_end, rss_start + 20 * 1024) << "RSS grew from " << rss_start << " KiB to " << rss_end << " KiB";

    // Hash rate: the second half of the run hashes about as fast as the first (windows with no
    // job after a pause are left out).
    std::vector<double> rates = stats_rates(out);
    const std::size_t skip = std::min<std::size_t>(rates.size(), static_cast<std::size_t>(warm_up.count() / 5));
    rates.erase(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(skip));
    std::vector<double> busy;
    const double top = rates.empty() ? 0.0 : *std::max_element(rates.begin(), rates.end());
    for (double r : rates) {
        if (r >= 0.5 * top) busy.push_back(r);
    }
    ASSERT_GE(busy.size(), 2u) << out;
    const std::size_t half = busy.size() / 2;
    const double first = mean({busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(half)});
    const double second = mean({busy.begin() + static_cast<std::ptrdiff_t>(half), busy.end()});
    EXPECT_GT(second, 0.75 * first);
    EXPECT_LT(second, 1.33 * first);
    EXPECT_GE(busy.size() * 10, rates.size() * 7) << "too many slow windows";

    std::printf("soak: %llu s, %llu threads, %zu submissions (accepted %llu, stale %llu, rejected %llu, lost %llu), "
                "RSS %llu KiB after warm-up, %llu KiB peak, %llu KiB at the end, %.2f / %.2f MH/s\n",
                static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(std::stoull(threads)),
                subs.size(), static_cast<unsigned long long>(summary->accepted),
                static_cast<unsigned long long>(summary->stale), static_cast<unsigned long long>(summary->rejected),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(rss_start),
                static_cast<unsigned long long>(rss_peak), static_cast<unsigned long long>(rss_end), first, second);
}

}  // namespace
}  // namespace vzo::faults
