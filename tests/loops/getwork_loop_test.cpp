// The getwork thread against the in-process test pool, on a fake clock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loop_support.h"
#include "pool/getwork_loop.h"
#include "test-pool/test_pool.h"

namespace vzo {
namespace {

using namespace vzo::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testpool::Fault;

// Injected faults are keyed on this method, so they hit only the template request.
const std::string METHOD = "zelmora_getBlockTemplate";
// The label printed when only the part of job_id after # changes; see the "new suffix" case.
constexpr std::string_view KEPT = "same template, share difficulty updated — counter kept";

// Builds a template reply. Only job_id, the mining-hash digit and the nonce prefix vary; height
// 42, difficulty 1024 and net 5e6 stay fixed so printed lines are predictable.
json tmpl(const std::string& id, char hash_digit = '1', const std::string& prefix = "0a0b0c0d") {
    return {{"job_id", id},
            {"mining_hash", std::string(64, hash_digit)},
            {"nonce_prefix", prefix},
            {"share_target", std::string(128, 'f')},
            {"block_target", "00ff" + std::string(124, 'f')},
            {"height", 42},
            {"share_difficulty", 1024},
            {"net_difficulty", "5e6"}};
}

// Parses the template as the loop would and wraps the job in a shared JobPtr; a parse error is
// reported through EXPECT_TRUE with its text.
JobPtr job_of(const json& t, bool is_dev = false) {
    auto j = job_from_template(t, is_dev);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error());
    return share(*j);
}

// The exact announcement line. session is user or dev, kind is the classification, and the mining
// hash is cut to its first 16 hex digits.
std::string line_of(const json& t, std::string_view session, std::string_view kind) {
    return fmt::format("[pool] job {} [{}] ({}) height 42 share diff 1024 / net 5e6 prefix {} hash {}…\n",
                       t["job_id"].get<std::string>(), session, kind, t["nonce_prefix"].get<std::string>(),
                       t["mining_hash"].get<std::string>().substr(0, 16));
}




// A loopback URL where nothing listens: a port that was bound and released.
std::string dead_url() {
    // Binding to port 0 makes the kernel pick a free loopback port. The socket is closed without
    // listening, so a later connect to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port));
}

// A candidate marked by tag: the nonce comes from filled<64>(tag) and byte 1 of the hash holds
// tag, so the candidates in one queue differ.
Candidate candidate_of(const JobPtr& job, std::uint8_t tag, bool is_block = false) {
    Candidate c;
    c.job = job;
    c.nonce = filled<64>(tag);
    c.hash = filled<64>(0x00);
    c.hash[1] = tag;
    c.is_block = is_block;
    return c;
}

// One getwork thread and everything it is handed.
struct Harness {
    std::string url;
    FakeClock clock;
    // The loop receives these shared objects; the test reads them back after the thread has
    // stopped.
    std::shared_ptr<JobSlot> slot = std::make_shared<JobSlot>();
    std::shared_ptr<MinerStats> stats = std::make_shared<MinerStats>();
    std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>(false);
    std::shared_ptr<ShareQueue> queue = std::make_shared<ShareQueue>(stats, 64);
    std::shared_ptr<HashCounters> counters = std::make_shared<HashCounters>(1);
    // The default schedule has no developer address, so the fee is off; it is anchored at
    // FakeClock::START.
    std::shared_ptr<DevFeeSchedule> schedule =
        std::make_shared<DevFeeSchedule>(std::nullopt, 1s, 0s, FakeClock::START);
    bool with_dev = false;
    double hint = 0.0;
    // How far before the current fake time the sampler's window starts. Together with a preset
    // counters[0], this fixes the measured rate.
    std::chrono::nanoseconds sampler_age{0};
    // The long-poll budget in ms passed to the loop, before any schedule cap.
    std::uint64_t wait_ms = 200;

    explicit Harness(std::string u) : url(std::move(u)) {}

    void fee_on(std::uint64_t period_s) {
        // The developer session is period_s / 100 * 3 seconds, using integer division: 100 s gives
        // 3 s and 1000 s gives 30 s.
        schedule = std::make_shared<DevFeeSchedule>(std::string("dev-addr"), std::chrono::seconds(period_s),
                                                    std::chrono::seconds(period_s / 100 * 3), FakeClock::START);
        with_dev = true;
    }

    // Shares of `job` (two) and a block, queued while `job` is current.
    void queue_old_work(const JobPtr& job) {
        // Tags 1 and 2 are shares and tag 3 is a block; tests count which of the three survive a
        // job change.
        enqueue_candidate(*queue, *slot, candidate_of(job, 1));
        enqueue_candidate(*queue, *slot, candidate_of(job, 2));
        enqueue_candidate(*queue, *slot, candidate_of(job, 3, true));
        ASSERT_EQ(queue->len(), 3u);
    }

    // Runs the loop until `stop_when` holds at one of its clock readings (it then finishes its turn).
    void run(std::function<bool()> stop_when) {
        auto clients = std::make_shared<SessionClients>();
        clients->user = std::make_shared<PoolClient>(url, "user-addr", "rig1", 5000ms, false);
        // The developer client exists only after fee_on.
        if (with_dev) clients->dev = std::make_shared<PoolClient>(url, "dev-addr", "dev", 5000ms, true);
        auto sampler = std::make_shared<HashrateSampler>(hint, counters, clock.at() - sampler_age);
        // The stop condition is tested from the fake clock's observer, so it runs at the loop's
        // own clock readings. Shutdown is raised once, and the loop then finishes its turn.
        clock.set_observer([this, stop_when](FakeClock::time_point) {
            if (!shutdown->load() && stop_when()) shutdown->store(true);
        });
        std::atomic<bool> done{false};
        // The loop thread sets done, so the main thread can wait on it with a real-time bound.
        std::thread t([&] {
            getwork_loop(clients, slot, stats, shutdown, wait_ms, queue, sampler, schedule, clock);
            done = true;
        });
        // Only against hangs: a loaded machine stretches the thousands of fake-clock slices of
        // a long back-off over many seconds, and the test's own time-out comes at 120 s.
        if (!eventually([&] { return done.load(); }, 90s)) {
            ADD_FAILURE() << "getwork loop did not stop";
            // Forcing shutdown lets join return instead of blocking.
            shutdown->store(true);
        }
        t.join();
    }
};

class GetworkLoop : public ::testing::Test {
protected:
    // Each test gets a fresh in-process pool on a port the OS picks.
    void SetUp() override {
        testpool::Options o;
        o.port = 0;
        pool = std::make_unique<testpool::TestPool>(o);
        pool->start();
    }

    std::function<bool()> requests_done(std::size_t n) {
        // Counts every request this pool has received, including those from earlier harnesses in
        // the same test.
        return [this, n] { return pool->raw_request_bodies().size() >= n; };
    }
    // Returns the params of the i-th request this pool has ever received.
    json params_of(std::size_t i) { return json::parse(pool->raw_request_bodies().at(i)).at("params"); }

    std::unique_ptr<testpool::TestPool> pool;
};

// The first request carries no current_job_id; the second long poll names the job just published.
// Generation 1 means there was exactly one publish.
TEST_F(GetworkLoop, FirstTurnAnnouncesNewJobThenLongPollsWithItsId) {
    OutputCapture out(false);
    pool->set_template(tmpl("abc#1"));
    Harness h(pool->url());
    h.hint = 1500.5;
    h.run(requests_done(2));

    const json first = params_of(0);
    EXPECT_EQ(first, (json{{"address", "user-addr"}, {"hashrate", 1500.5}, {"wait_ms", 200}, {"worker", "rig1"}}));
    EXPECT_EQ(params_of(1).value("current_job_id", ""), "abc#1");
    EXPECT_EQ(out.text(), line_of(tmpl("abc#1"), "user", "new"));
    const auto [generation, job] = h.slot->snapshot();
    EXPECT_EQ(generation, 1u);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->job_id, "abc#1");
    EXPECT_FALSE(job->is_dev);
    EXPECT_EQ(h.stats->net_errors.load(), 0u);
}

// With colour on, the [pool] tag is 24-bit grey and the job id bold, and each ends with a reset.
TEST_F(GetworkLoop, JobLineIsPaintedWhenColourIsOn) {
    OutputCapture out(true);
    pool->set_template(tmpl("abc#1"));
    Harness h(pool->url());
    h.run(requests_done(1));
    EXPECT_EQ(out.text(),
              "\x1b[38;2;112;107;95m[pool]\x1b[0m job \x1b[1mabc#1\x1b[0m [user] (new) height 42 share diff 1024 / "
              "net 5e6 prefix 0a0b0c0d hash 1111111111111111…\n");
}

TEST_F(GetworkLoop, HashrateIsSentOnlyWhenFiniteAndAtLeastOne) {
    struct Case {
        const char* what;
        double hint;
        std::uint64_t hashes;
        std::chrono::nanoseconds age;
        std::optional<double> sent;
    };
    // The measured rate is hashes / age, and it overrides the hint. For example, 2 / 5 s = 0.4 is
    // below one, so nothing is sent although the hint is 1000. 5 / 5 s = 1.0 is sent, and 5000 / 2
    // s = 2500 is sent.
    const std::vector<Case> cases = {
        {"hint on the first turn", 1500.5, 0, 0s, 1500.5},
        {"hint below one", 0.5, 0, 0s, std::nullopt},
        {"infinite hint", std::numeric_limits<double>::infinity(), 0, 0s, std::nullopt},
        {"no hint, nothing measured", 0.0, 0, 0s, std::nullopt},
        {"measured 0.4 beats the hint", 1000.0, 2, 5s, std::nullopt},
        {"measured exactly one", 0.0, 5, 5s, 1.0},
        {"measured rate", 7.0, 5000, 2s, 2500.0},
    };
    pool->set_template(tmpl("abc#1"));
    std::size_t seen = 0;
    for (const auto& c : cases) {
        Harness h(pool->url());
        h.hint = c.hint;
        (*h.counters)[0].store(c.hashes);
        h.sampler_age = c.age;
        h.run(requests_done(seen + 1));
        const json p = params_of(seen);
        // seen follows the pool's running request count, so each case reads the first request of
        // its own harness.
        seen = pool->raw_request_bodies().size();
        if (c.sent) {
            ASSERT_TRUE(p.contains("hashrate")) << c.what;
            EXPECT_EQ(p["hashrate"].get<double>(), *c.sent) << c.what;
        } else {
            EXPECT_FALSE(p.contains("hashrate")) << c.what << ": " << p.dump();
        }
    }
}

TEST_F(GetworkLoop, ClassifiesPublishesAndPrunesAgainstTheCurrentJob) {
    struct Case {
        const char* what;
        json current;
        json next;
        std::optional<std::string_view> kind;
        std::uint64_t abandoned;
    };
    json new_target = tmpl("J#1");
    new_target["share_target"] = "7f" + std::string(126, 'f');
    json new_block_target = tmpl("J#1");
    new_block_target["block_target"] = "0000" + std::string(124, 'f');
    new_block_target["height"] = 43;
    // Same id with a new share target or prefix gives a new job that abandons nothing. A new
    // suffix keeps the counter. A new base abandons both shares but not the block. A new mining
    // hash under the same id is new. A change of block target alone publishes nothing.
    const std::vector<Case> cases = {
        {"same id, new share target", tmpl("J#1"), new_target, "target/prefix updated", 0},
        {"same id, new prefix", tmpl("J#1"), tmpl("J#1", '1', "01020304"), "target/prefix updated", 0},
        {"new suffix", tmpl("J#1"), tmpl("J#2"), KEPT, 0},
        {"new base", tmpl("J#1"), tmpl("K#1"), "new", 2},
        {"new mining hash, same id", tmpl("J#1"), tmpl("J#1", '2'), "new", 0},
        {"new block target alone", tmpl("J#1"), new_block_target, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture out(false);
        Harness h(pool->url());
        const JobPtr current = job_of(c.current);
        h.slot->publish(current);
        h.queue_old_work(current);
        pool->set_template(c.next);
        h.run(requests_done(pool->raw_request_bodies().size() + 1));

        std::string expected;
        if (c.kind) expected = line_of(c.next, "user", *c.kind);
        // The abandon notice follows the job line.
        if (c.abandoned) expected += fmt::format("[pool] {} candidate(s) abandoned: job superseded\n", c.abandoned);
        EXPECT_EQ(out.text(), expected);
        const auto [generation, job] = h.slot->snapshot();
        // Generation 2 means the next template was published over the job the test set up.
        EXPECT_EQ(generation, c.kind ? 2u : 1u);
        if (c.kind) {
            ASSERT_TRUE(job);
            EXPECT_EQ(job->job_id, c.next["job_id"]);
            EXPECT_NE(job, current);
        } else {
            EXPECT_EQ(job, current);  // old block target kept
        }
        EXPECT_EQ(h.queue->len(), 3u - c.abandoned);
        EXPECT_EQ(h.stats->abandoned.load(), c.abandoned);
    }
}

TEST_F(GetworkLoop, NoJobReplyClearsPrunesAndWaitsAsAsked) {
    struct Case {
        json data;
        bool job_current;
        std::uint64_t wait_ms;
        std::uint64_t slept_ms;  // whole slices: a wait may overrun by up to one
    };
    // retry_in_ms is honoured only when it is a non-negative integer inside an object; anything
    // else waits 500 ms. A wait of 130 ms is slept as 150, while 20 ms is slept as 20.
    const std::vector<Case> cases = {
        {{{"retry_in_ms", 2000}}, true, 2000, 2000}, {{{"retry_in_ms", -5}}, true, 500, 500},
        {{{"retry_in_ms", 1.5}}, true, 500, 500},    {{{"retry_in_ms", "2000"}}, true, 500, 500},
        {nullptr, true, 500, 500},                   {nullptr, false, 500, 500},
        {{{"retry_in_ms", 2000}}, false, 2000, 2000}, {{{"retry_in_ms", 0}}, true, 0, 0},
        {json(2000), true, 500, 500},                {{{"other", 1}}, true, 500, 500},
        {{{"retry_in_ms", 130}}, true, 130, 150},    {{{"retry_in_ms", 20}}, true, 20, 20},
    };
    pool->set_template(tmpl("P#1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump() + (c.job_current ? " with a job" : " without a job"));
        OutputCapture out(false);
        Harness h(pool->url());
        const JobPtr old = job_of(tmpl("J#1"));
        h.slot->publish(old);
        h.queue_old_work(old);
        // With no current job there is no pause line, and the no-job reply leaves the generation
        // alone.
        if (!c.job_current) h.slot->clear();
        const auto generation_before = h.slot->snapshot().first;
        const std::size_t first = pool->raw_request_bodies().size();
        // One no-job error comes first; the retry then gets the pool's normal template P#1.
        pool->push_fault(Fault::rpc_error(METHOD, RPC_NO_JOB, "no job", c.data));
        h.run(requests_done(first + 2));

        std::string expected;
        if (c.job_current) {
            expected = fmt::format("[pool] no job available (-32011) — workers paused, retry in {} ms\n", c.wait_ms);
        }
        expected += line_of(tmpl("P#1"), "user", "new");
        EXPECT_EQ(out.text(), expected);
        // The clear moves the generation only when there was a job; the next template always does.
        EXPECT_EQ(h.slot->snapshot().first, generation_before + (c.job_current ? 2 : 1));
        // Both shares of J#1 are abandoned even when the slot was already cleared.
        EXPECT_EQ(h.queue->len(), 1u);  // the block stays
        EXPECT_EQ(h.stats->abandoned.load(), 2u);
        EXPECT_EQ(h.stats->net_errors.load(), 0u);
        EXPECT_EQ(h.clock.slept(), std::chrono::milliseconds(c.slept_ms));
        // The first request names J#1 only if it was current. After the no-job clear, the retry
        // names no job.
        EXPECT_EQ(params_of(first).contains("current_job_id"), c.job_current);
        EXPECT_FALSE(params_of(first + 1).contains("current_job_id"));
    }
}

TEST_F(GetworkLoop, FailureTextsInTheFailureLine) {
    const json bad_template = {{"job_id", "x"}, {"share_target", "00"}};
    struct Case {
        Fault fault;
        std::string text;
    };
    // The first token of each failure text depends on its source: transport and template errors
    // are printed with the French label réseau, while RPC errors show code and message. An invalid
    // template echoes the raw result, null included.
    const std::vector<Case> cases = {
        {Fault::http(METHOD, 500, "down"), "réseau: HTTP 500: down"},
        {Fault::rpc_error(METHOD, -32603, "boom", {{"x", 1}}), "RPC -32603: boom"},
        {Fault::rpc_error(METHOD, -32010, "stale"), "RPC -32010: stale"},
        {Fault::raw_result(METHOD, bad_template),
         "réseau: template invalide: champ nonce_prefix absent ({\"job_id\":\"x\",\"share_target\":\"00\"})"},
        {Fault::raw_result(METHOD, nullptr), "réseau: template invalide: champ nonce_prefix absent (null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OutputCapture out(false);
        Harness h(pool->url());
        pool->push_fault(c.fault);
        // Stops after the first failure. Generation 0 shows nothing was published.
        h.run([&] { return h.stats->net_errors.load() >= 1; });
        EXPECT_EQ(out.text(), fmt::format("[pool] getBlockTemplate: {} — retry in 1 s\n", c.text));
        EXPECT_EQ(h.stats->net_errors.load(), 1u);
        EXPECT_EQ(h.slot->snapshot().first, 0u);
    }
}

// Records the fake time of every failure (net_errors grows just before the clock is read).
struct FailureLog {
    // Fake seconds since START at which each failure was seen.
    std::vector<std::int64_t> at_s;  // seconds since the start
    std::uint64_t seen = 0;
    void note(const MinerStats& stats, FakeClock::time_point t) {
        const auto n = stats.net_errors.load();
        // Only a change of the counter is logged, so each failure is recorded once, at the first
        // clock reading after it.
        if (n != seen) {
            seen = n;
            at_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - FakeClock::START).count());
        }
    }
};

TEST_F(GetworkLoop, BackOffDoublesToTenAndFailureLinesAreRateLimited) {
    OutputCapture out(false);
    Harness h(dead_url());
    FailureLog log;
    h.run([&] {
        log.note(*h.stats, h.clock.at());
        return h.stats->net_errors.load() >= 11;
    });
    // The back-off doubles through 1, 2, 4 and 8 s and is then capped at 10, so failures land at
    // 0, 1, 3, 7, 15 s and then every 10 s.
    EXPECT_EQ(log.at_s, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 25, 35, 45, 55, 65, 75}));

    // A line at 0 s, then only when at least 5 s have passed: 7, 15, 25, ..., 75 s. No job: never dropped.
    const std::string text = out.text();
    std::vector<std::string> retries;
    std::size_t pos = 0;
    while ((pos = text.find("[pool] getBlockTemplate: réseau: ", pos)) != std::string::npos) {
        const auto end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        // rfind takes the last separator, so a separator inside the error text does not cut the
        // parse short.
        const auto r = line.rfind(" — retry in ");
        ASSERT_NE(r, std::string::npos) << line;
        retries.push_back(line.substr(r + std::string(" — retry in ").size()));
        pos = end;
    }
    EXPECT_EQ(retries, (std::vector<std::string>{"1 s", "8 s", "10 s", "10 s", "10 s", "10 s", "10 s", "10 s", "10 s"}));
    // Every output line is a failure line, so nothing else was printed.
    EXPECT_EQ(out.count("\n"), retries.size());
    EXPECT_EQ(out.count("unreachable"), 0u);
    EXPECT_EQ(h.stats->net_errors.load(), 11u);
}

TEST_F(GetworkLoop, UnreachableForAMinuteDropsTheJobOnce) {
    OutputCapture out(false);
    Harness h(pool->url());
    const JobPtr old = job_of(tmpl("J#1"));
    h.slot->publish(old);
    h.queue_old_work(old);
    // Thirteen queued faults cover every request up to the stop.
    for (int i = 0; i < 13; ++i) pool->push_fault(Fault::http(METHOD, 500, "down"));
    FailureLog log;
    h.run([&] {
        log.note(*h.stats, h.clock.at());
        return h.stats->net_errors.load() >= 13;
    });
    EXPECT_EQ(log.at_s, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 25, 35, 45, 55, 65, 75, 85, 95}));

    const auto fail = [](int backoff) {
        return fmt::format("[pool] getBlockTemplate: réseau: HTTP 500: down — retry in {} s\n", backoff);
    };
    // The job is dropped once more than 60 s have passed since the last contact. The failure at 65
    // s triggers the drop, and it is not repeated at 75, 85 or 95 s.
    std::string expected = fail(1) + fail(8);
    for (int i = 0; i < 6; ++i) expected += fail(10);  // 15 .. 65 s
    expected += "[pool] unreachable for 60 s: job dropped, workers paused\n";
    for (int i = 0; i < 3; ++i) expected += fail(10);  // 75 .. 95 s
    EXPECT_EQ(out.text(), expected);
    const auto [generation, job] = h.slot->snapshot();
    // The generation counts two changes: the test's publish, then the drop's clear.
    EXPECT_EQ(generation, 2u);
    EXPECT_FALSE(job);
    // The drop abandons the two shares, and the block stays queued.
    EXPECT_EQ(h.queue->len(), 1u);
    EXPECT_EQ(h.stats->abandoned.load(), 2u);
}

TEST_F(GetworkLoop, ExactlySixtySecondsIsNotYetUnreachable) {
    OutputCapture out(false);
    Harness h(pool->url());
    h.slot->publish(job_of(tmpl("J#1")));
    for (int i = 0; i < 10; ++i) pool->push_fault(Fault::http(METHOD, 500, "down"));
    FailureLog log;
    bool shifted = false;
    h.run([&] {
        // Contact is taken at the thread's start; the first request goes out 5 s later.
        if (!shifted) {
            shifted = true;
            // Shifts every failure 5 s after the contact time. The failure at 60 s is then exactly
            // 60 s after contact and must not drop the job; the one at 70 s does.
            h.clock.advance(5s);
        }
        log.note(*h.stats, h.clock.at());
        return h.stats->net_errors.load() >= 10;
    });
    EXPECT_EQ(log.at_s, (std::vector<std::int64_t>{5, 6, 8, 12, 20, 30, 40, 50, 60, 70}));
    const auto fail = [](int backoff) {
        return fmt::format("[pool] getBlockTemplate: réseau: HTTP 500: down — retry in {} s\n", backoff);
    };
    std::string expected = fail(1) + fail(8);
    for (int i = 0; i < 6; ++i) expected += fail(10);  // 20 .. 70 s
    expected += "[pool] unreachable for 60 s: job dropped, workers paused\n";
    EXPECT_EQ(out.text(), expected);
}

TEST_F(GetworkLoop, ValidTemplateResetsBackOffAndContact) {
    OutputCapture out(false);
    Harness h(pool->url());
    for (int i = 0; i < 3; ++i) pool->push_fault(Fault::http(METHOD, 500, "down"));
    pool->push_fault(Fault::raw_result(METHOD, tmpl("K#1")));
    for (int i = 0; i < 3; ++i) pool->push_fault(Fault::http(METHOD, 500, "down"));
    FailureLog log;
    h.run([&] {
        log.note(*h.stats, h.clock.at());
        return h.stats->net_errors.load() >= 6;
    });
    // 1, 2, 4 s; the template at 7 s; then 1, 2 s again.
    EXPECT_EQ(log.at_s, (std::vector<std::int64_t>{0, 1, 3, 7, 8, 10}));
    const std::string fail = "[pool] getBlockTemplate: réseau: HTTP 500: down — retry in 1 s\n";
    // The failure at 8 s prints "retry in 1 s", so the back-off restarted after the template. The
    // failures at 1, 3 and 10 s fall within 5 s of a printed line and stay silent.
    EXPECT_EQ(out.text(), fail + line_of(tmpl("K#1"), "user", "new") + fail);
}

TEST_F(GetworkLoop, ShutdownDuringBackOffReturnsWithinOneSlice) {
    Harness h(dead_url());
    std::optional<FakeClock::time_point> fifth;
    h.run([&] {
        // After the fifth failure the loop is backing off 10 s. Shutdown is raised 2 s in, and the
        // loop must return within 50 ms of that without sending a sixth request.
        if (!fifth && h.stats->net_errors.load() == 5) fifth = h.clock.at();  // now backing off 10 s
        return fifth && h.clock.at() - *fifth >= 2s;
    });
    ASSERT_TRUE(fifth);
    EXPECT_EQ(h.stats->net_errors.load(), 5u);
    EXPECT_LE(h.clock.at() - *fifth, 2s + 50ms);
}

TEST_F(GetworkLoop, ShutdownBeforeStartSendsNothing) {
    Harness h(pool->url());
    h.shutdown->store(true);
    // With shutdown already set the loop returns before its first request, so the stop condition
    // never needs to fire.
    h.run([] { return false; });
    EXPECT_TRUE(pool->raw_request_bodies().empty());
}

TEST_F(GetworkLoop, DeveloperSessionSwitchUsesDeveloperClientAndCutsTheBudget) {
    OutputCapture out(false);
    Harness h(pool->url());
    h.fee_on(100);
    h.wait_ms = 20000;
    h.slot->publish(job_of(tmpl("J#1")));
    // fee_on(100) gives 97 s of user session and 3 s of developer session. At 97 s the first
    // request goes through the developer client, and wait_ms is cut from 20000 to the 3000 ms that
    // remain.
    h.clock.advance(97s);  // the user phase of a 100 s period is complete
    pool->set_template(tmpl("D#1"));
    h.run(requests_done(1));

    // The user job J#1 is not named to the developer session.
    EXPECT_EQ(params_of(0), (json{{"address", "dev-addr"}, {"wait_ms", 3000}, {"worker", "dev"}}));
    EXPECT_EQ(out.text(), line_of(tmpl("D#1"), "dev", "dev fee session"));
    const auto job = h.slot->snapshot().second;
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->is_dev);
}

TEST_F(GetworkLoop, LongPollBudgetFollowsTheSchedule) {
    struct Case {
        const char* what;
        bool fee;
        std::chrono::nanoseconds elapsed;
        std::uint64_t wait_ms;
        bool dev_job_current;
        json expected;
    };
    // fee_on(1000) gives 970 s of user session and 30 s of developer session. With 10 s left the
    // budget is 10000 ms. With 20 ms left it is raised to 50 ms, unless wait_ms is smaller. At 970
    // s the 30 s left are capped to 20000, and at 985 s 15 s remain.
    const std::vector<Case> cases = {
        {"10 s left in the user session", true, 960s, 20000, false,
         {{"address", "user-addr"}, {"wait_ms", 10000}, {"worker", "rig1"}}},
        {"20 ms left: at least 50", true, 969980ms, 20000, false,
         {{"address", "user-addr"}, {"wait_ms", 50}, {"worker", "rig1"}}},
        {"a small --wait-ms stays", true, 969980ms, 30, false,
         {{"address", "user-addr"}, {"wait_ms", 30}, {"worker", "rig1"}}},
        {"developer window capped by --wait-ms", true, 970s, 20000, false,
         {{"address", "dev-addr"}, {"wait_ms", 20000}, {"worker", "dev"}}},
        {"developer job named in the developer session", true, 985s, 20000, true,
         {{"address", "dev-addr"}, {"current_job_id", "D#0"}, {"wait_ms", 15000}, {"worker", "dev"}}},
        {"fee off", false, 5000s, 20000, false, {{"address", "user-addr"}, {"wait_ms", 20000}, {"worker", "rig1"}}},
    };
    pool->set_template(tmpl("P#1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture out(false);
        Harness h(pool->url());
        if (c.fee) h.fee_on(1000);
        h.wait_ms = c.wait_ms;
        if (c.dev_job_current) {
            // Moving the schedule to 970 s puts it in the developer session before D#0 is
            // published.
            h.schedule->advance(FakeClock::START + 970s);  // into the developer session
            h.slot->publish(job_of(tmpl("D#0"), true));
        }
        h.clock.advance(c.elapsed);
        const std::size_t first = pool->raw_request_bodies().size();
        h.run(requests_done(first + 1));
        EXPECT_EQ(params_of(first), c.expected);
    }
}

}  // namespace
}  // namespace vzo
