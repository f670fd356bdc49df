// The bundled test pool, driven through the real client.
#include "test-pool/test_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pool/job.h"
#include "pool/rpc.h"
#include "rpc/raw_server.h"
#include "zvv/sponge.h"

namespace vzo {
namespace {

using nlohmann::json;
using testpool::Fault;
using testpool::TestPool;
using namespace std::chrono_literals;

// Lowercase hex, two digits per byte with the high nibble first. For example, bytes {0xab, 0x01}
// give "ab01".
std::string hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class TestPoolTest : public ::testing::Test {
protected:
    // Always forces port 0 and loopback, whatever the caller passes. Calling it again replaces the
    // pool, which destroys the previous one, and gives the new pool a fresh client with a 20 s
    // timeout.
    void start(testpool::Options opt = {}) {
        opt.port = 0;
        opt.host = "127.0.0.1";
        pool = std::make_unique<TestPool>(opt);
        pool->start();
        client = std::make_shared<PoolClient>(pool->url(), "addr", "rig", 20000ms, false);
    }

    tl::expected<json, RpcError> getwork(json extra = json::object()) {
        // wait_ms 0 means a call returns at once unless extra overrides it. update() replaces any
        // key that extra also holds.
        json params = {{"address", "addr"}, {"worker", "rig"}, {"wait_ms", 0}};
        params.update(extra);
        return rpc_call(*client, "zelmora_getBlockTemplate", params);
    }

    tl::expected<json, RpcError> submit(const std::string& job_id, const std::string& nonce) {
        return rpc_call(*client, "zelmora_submitWork",
                        {{"address", "addr"}, {"worker", "rig"}, {"job_id", job_id}, {"nonce", nonce}});
    }

    // Fetches the current template and parses it with job_from_template.
    Job current_job() {
        const auto r = getwork();
        EXPECT_TRUE(r.has_value());
        auto job = job_from_template(*r, false);
        EXPECT_TRUE(job.has_value()) << job.error();
        return *job;
    }

    // First nonce (prefix, then a counter) whose hash is below / not below the share target.
    std::string find_nonce(const Job& job, bool below) {
        // Hash input layout: the 32-byte mining hash at offset 0, the nonce prefix from offset 32,
        // and a big-endian counter in bytes 88 to 95. Bytes in between stay zero. The returned
        // nonce is bytes 32 to 95, which is 64 bytes or 128 hex digits.
        std::array<std::uint8_t, 96> pre{};
        std::copy(job.mining_hash.begin(), job.mining_hash.end(), pre.begin());
        std::copy(job.nonce_prefix.begin(), job.nonce_prefix.end(), pre.begin() + 32);
        for (std::uint64_t k = 0; k < 100000; ++k) {
            // b = 0 takes k >> 56 and b = 7 takes k >> 0, so k = 1 sets only pre[95] to 1.
            for (int b = 0; b < 8; ++b) pre[96 - 8 + b] = static_cast<std::uint8_t>(k >> (56 - 8 * b));
            std::array<std::uint8_t, 64> h{};
            zvv::poseidon2_sponge_hash(h.data(), pre.data());
            // Comparing with below lets one loop search for either kind of nonce. The search gives
            // up after 100000 counters.
            if (zvv::meets_target(h.data(), job.share_target.data()) == below) return hex(pre.data() + 32, 64);
        }
        ADD_FAILURE() << "no nonce found";
        return {};
    }

    // Until the pool has recorded n getBlockTemplate requests: a long poll it records is held.
    bool wait_getworks(std::size_t n) {
        // The count covers every request recorded since start, so n is cumulative. For example,
        // after two earlier getworks, n = 3 waits for the next one.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (pool->getwork_requests().size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::unique_ptr<TestPool> pool;
    std::shared_ptr<PoolClient> client;
};

// stop() at any moment after start(): at once (before the listener thread may have run), twice,
// and left to the destructor. A stop that misses the listener blocks for ever, so it runs on its
// own thread and a hang fails the round instead of the whole run.
TEST(TestPoolLifecycle, StopRightAfterStartAlwaysReturns) {
    testpool::Options opt;
    opt.port = 0;
    // round % 3 chooses the case: 0 stops once, 1 stops twice, and 2 leaves the stop to the
    // destructor alone.
    for (int round = 0; round < 100; ++round) {
        auto pool = std::make_shared<TestPool>(opt);
        pool->start();
        // The thread is detached and reports through a promise, so a hung stop leaves the wait_for
        // below to time out rather than a join that never returns.
        auto stopped = std::make_shared<std::promise<void>>();
        auto done = stopped->get_future();
        // The thread owns the pool, so its destructor never runs here.
        std::thread([pool = std::move(pool), stopped, twice = round % 3 == 1,
                     destructor_only = round % 3 == 2]() mutable {
            if (!destructor_only) pool->stop();
            if (twice) pool->stop();
            pool.reset();
            stopped->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "stop hung in round " << round;
    }
}

TEST_F(TestPoolTest, ServesAValidTemplateWithExactTargets) {
    testpool::Options opt;
    opt.share_difficulty = 1 << 16;
    // With 2^16 the share target is (2^512 - 1) / 2^16. The job id is the template base followed
    // by "#1".
    opt.block_difficulty = 3;  // below the share difficulty: the block target follows the share target
    start(opt);
    const auto r = getwork();
    ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
    const auto job = job_from_template(*r, false);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->job_id, *pool->current_job_id());
    EXPECT_EQ(std::string(job_id_base(job->job_id)) + "#1", job->job_id);
    // (2^512 - 1) / 2^16 = 2^496 - 1.
    EXPECT_EQ((*r)["share_target"], "0000" + std::string(124, 'f'));
    EXPECT_EQ((*r)["share_target"], (*r)["block_target"]);
    EXPECT_EQ((*r)["share_difficulty"], 65536);

    testpool::Options three;
    three.share_difficulty = 3;
    // This replaces the first pool, so only this pool's single getwork is recorded below.
    start(three);
    const auto t = getwork();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)["share_target"], std::string(128, '5'));  // (2^512 - 1) / 3 = 0x5555...
    EXPECT_EQ(pool->getwork_requests().size(), 1u);
    EXPECT_EQ(pool->getwork_requests()[0]["worker"], "rig");
}

TEST_F(TestPoolTest, LongPollHoldsUntilANewJob) {
    start();
    const std::string first = *pool->current_job_id();
    // Same job known: held for the budget, then the same template.
    const auto same = getwork({{"current_job_id", first}, {"wait_ms", 150}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ((*same)["job_id"], first);
    // Another id (or none): answered at once with the current one.
    const auto other = getwork({{"current_job_id", "old#1"}, {"wait_ms", 60000}});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ((*other)["job_id"], first);

    // A 60 s budget that a new job cuts short; the client would time out long before the budget.
    auto quick = std::make_shared<PoolClient>(pool->url(), "addr", "rig", 8000ms, false);
    auto poll = std::async(std::launch::async, [&] {
        return rpc_call(*quick, "zelmora_getBlockTemplate",
                        {{"address", "a"}, {"worker", "w"}, {"wait_ms", 60000}, {"current_job_id", first}});
    });
    // Request 3 is the async poll. Waiting for it to be recorded ensures the poll is already held
    // when new_job runs, rather than arriving after the job changed and being answered at once.
    ASSERT_TRUE(wait_getworks(3));
    const std::string second = pool->new_job();
    const auto r = poll.get();
    ASSERT_TRUE(r.has_value()) << fmt_rpc_error(r.error());
    EXPECT_EQ((*r)["job_id"], second);
    EXPECT_NE(job_id_base(second), job_id_base(first));

    // A re-issue keeps base and mining hash under a new suffix.
    const std::string third = pool->reissue_job(256);
    const auto re = getwork();
    ASSERT_TRUE(re.has_value());
    EXPECT_EQ((*re)["job_id"], third);
    EXPECT_EQ(job_id_base(third), job_id_base(second));
    EXPECT_EQ((*re)["mining_hash"], (*r)["mining_hash"]);
    EXPECT_EQ((*re)["share_difficulty"], 256);
}

// Four clients, each with a 30 s timeout, each hold a poll against the current id.
TEST_F(TestPoolTest, StopReturnsWithPollsPending) {
    start();
    const std::string id = *pool->current_job_id();
    std::vector<std::future<tl::expected<json, RpcError>>> polls;
    std::vector<std::shared_ptr<PoolClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_shared<PoolClient>(pool->url(), "a", "w", 30000ms, false));
        polls.push_back(std::async(std::launch::async, [c = clients.back(), id] {
            return rpc_call(*c, "zelmora_getBlockTemplate", {{"wait_ms", 60000}, {"current_job_id", id}});
        }));
    }
    // All four polls must be recorded, and so held, before stop is called.
    ASSERT_TRUE(wait_getworks(4));
    auto stopped = std::async(std::launch::async, [&] { pool->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // Only completion is checked: a poll may end with a reply or an error, but it must not hang.
    for (auto& p : polls) ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
}

TEST_F(TestPoolTest, NoJobAnswersRetryHint) {
    testpool::Options opt;
    opt.start_with_job = false;
    opt.no_job_retry_ms = 1234;
    start(opt);
    auto r = getwork();
    // With no job, the pool answers -32011 and passes the configured retry delay as data.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -32011);
    EXPECT_EQ(r.error().data, json({{"retry_in_ms", 1234}}));
    pool->new_job();
    EXPECT_TRUE(getwork().has_value());
    pool->clear_job();
    // clear_job puts the pool back into the no-job state.
    EXPECT_EQ(getwork().error().code, -32011);
    EXPECT_FALSE(pool->current_job_id().has_value());
}

TEST_F(TestPoolTest, SharesAreCheckedAndClassified) {
    testpool::Options opt;
    opt.share_difficulty = 16;
    // The block target here is far harder than the share target, and the reply below shows the
    // found nonce counts as a plain share.
    opt.block_difficulty = 1ull << 40;
    start(opt);
    const Job job = current_job();
    const std::string good = find_nonce(job, true);
    const std::string bad = find_nonce(job, false);

    auto ok = submit(job.job_id, good);
    ASSERT_TRUE(ok.has_value()) << fmt_rpc_error(ok.error());
    EXPECT_EQ(*ok, json({{"status", "share"}, {"share_difficulty", 16}}));
    // Sending the same nonce again for the same job gives -32012.
    EXPECT_EQ(submit(job.job_id, good).error().code, -32012);
    // Same base under another suffix is still the same template: duplicate.
    const std::string reissued = pool->reissue_job(16);
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The uppercase hex of the same nonce, under a new suffix of the same base, is still rejected
    // as a duplicate.
    EXPECT_EQ(submit(reissued, upper).error().code, -32012);

    const auto above = submit(job.job_id, bad);
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(above.error().code, -32000);
    std::string wrong_prefix = good;
    // Flipping the first hex digit changes the nonce's leading byte, and the pool rejects the
    // result as invalid (-32000), as it does the too-short "abc".
    wrong_prefix[0] = wrong_prefix[0] == '0' ? '1' : '0';
    EXPECT_EQ(submit(job.job_id, wrong_prefix).error().code, -32000);
    EXPECT_EQ(submit(job.job_id, "abc").error().code, -32000);
    // An id never issued and a non-string nonce both give -32602.
    EXPECT_EQ(submit("never-issued#1", good).error().code, -32602);
    const auto typed = rpc_call(*client, "zelmora_submitWork", {{"job_id", job.job_id}, {"nonce", 5}});
    EXPECT_EQ(typed.error().code, -32602);

    pool->new_job();
    // Once a new job exists, a correct share for the old job gets -32010.
    EXPECT_EQ(submit(job.job_id, good).error().code, -32010);

    const auto subs = pool->submissions();
    std::vector<std::string> outcomes;
    for (const auto& s : subs) outcomes.push_back(s.outcome);
    // Nine submissions were sent but eight outcomes are listed, so one of the two -32602
    // rejections is not recorded.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"share", "duplicate", "duplicate", "invalid", "invalid", "invalid",
                                                  "invalid", "stale"}));
    EXPECT_TRUE(subs[0].valid);
    EXPECT_FALSE(subs[3].valid);
    EXPECT_TRUE(subs.back().valid);  // stale, but a correct share
    EXPECT_EQ(subs[0].worker, "rig");
    EXPECT_EQ(subs[0].nonce, good);
}

TEST_F(TestPoolTest, BlocksAreReported) {
    testpool::Options opt;
    opt.share_difficulty = 4;
    // Equal share and block difficulties mean any nonce under the share target also meets the
    // block target.
    opt.block_difficulty = 4;
    start(opt);
    const Job job = current_job();
    const auto r = submit(job.job_id, find_nonce(job, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["status"], "block");
    EXPECT_EQ(pool->submissions().at(0).outcome, "block");
}

TEST_F(TestPoolTest, FaultsApplyOnceInOrderPerMethod) {
    start();
    // Faults queue in push order, and each is used once by the first later call its method
    // matches. garbage has no method, so it matches any call.
    Fault down;
    down.method = "zelmora_getBlockTemplate";
    down.kind = Fault::Kind::HttpStatus;
    down.http_status = 503;
    down.body = "down";
    Fault refuse;
    refuse.method = "zelmora_submitWork";
    refuse.kind = Fault::Kind::RpcError;
    refuse.code = -32099;
    refuse.message = "nope";
    refuse.data = json{{"why", 1}};
    Fault garbage;
    garbage.kind = Fault::Kind::RawBody;  // any method
    garbage.body = "{oops";
    Fault forced;
    forced.method = "zelmora_submitWork";
    forced.kind = Fault::Kind::SubmitStatus;
    forced.status = "late";
    for (const auto& f : {down, refuse, garbage, forced}) pool->push_fault(f);

    // The submit skips down, which matches only getBlockTemplate, and takes refuse.
    const auto s1 = submit("x#1", "00");
    ASSERT_FALSE(s1.has_value());
    EXPECT_EQ(s1.error().code, -32099);
    EXPECT_EQ(s1.error().data, json({{"why", 1}}));
    // The getworks then take down, then garbage, then nothing, so the third one succeeds.
    EXPECT_EQ(getwork().error().text, "HTTP 503: down");
    EXPECT_EQ(getwork().error().text.rfind("JSON illisible: Failed to read JSON: ", 0), 0u);
    EXPECT_TRUE(getwork().has_value());
    // forced is the last queued fault, so this submit takes it.
    EXPECT_EQ(*submit("x#1", "00"), json({{"status", "late"}}));
    // With the queue empty, "x#1" is checked normally and rejected as never issued.
    EXPECT_EQ(submit("x#1", "00").error().code, -32602);  // faults used up: checked normally

    Fault slow;
    slow.kind = Fault::Kind::Delay;
    slow.delay = 2000ms;
    pool->push_fault(slow);
    // The 2 s delay is longer than this client's 300 ms timeout, so the call fails as a network
    // error. The next getwork succeeds because the delay fault has been used.
    auto impatient = std::make_shared<PoolClient>(pool->url(), "a", "w", 300ms, false);
    const auto timed_out = rpc_call(*impatient, "zelmora_getBlockTemplate", {{"wait_ms", 0}});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().is_network());
    EXPECT_TRUE(getwork().has_value());
}

TEST_F(TestPoolTest, RecordsRequestsAndSurvivesBadInput) {
    start();
    ASSERT_TRUE(getwork().has_value());
    // Exactly one head was recorded because only one request has been sent to this pool.
    const auto heads = pool->raw_request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("POST / HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("Content-Type: application/json\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("User-Agent: ureq/2.12.1\r\n"), std::string::npos) << heads[0];
    EXPECT_EQ(json::parse(pool->raw_request_bodies().at(0))["method"], "zelmora_getBlockTemplate");

    // Raw bodies no miner should send: each gets a JSON-RPC error, and the pool keeps serving.
    struct Bad {
        std::string body;
        std::int64_t code;
    };
    // Expected codes: malformed, empty or 200000-deep nested bodies give -32700; a non-object or a
    // non-string method gives -32600; an unknown method gives -32601; array params give -32602; a
    // 0xFF byte inside a JSON string gives -32700. Code 0 marks the wrongly typed getBlockTemplate
    // params, which must still succeed.
    const Bad bads[] = {
        {"", -32700},
        {"{not json", -32700},
        {std::string(200000, '['), -32700},
        {"[1,2]", -32600},
        {R"({"method":5})", -32600},
        {R"({"id":1,"method":"nope"})", -32601},
        {R"({"id":1,"method":"zelmora_getBlockTemplate","params":{"wait_ms":"soon","current_job_id":7}})", 0},
        {R"({"id":1,"method":"zelmora_submitWork","params":[1]})", -32602},
        {"{\"id\":1,\"method\":\"zelmora_submitWork\",\"params\":{\"job_id\":\"\xff\",\"nonce\":\"\",\"worker\":\"\","
         "\"address\":\"\"}}",
         -32700},
    };
    for (const auto& b : bads) {
        // The port is the text after the last ':' in the pool URL.
        const int port = std::stoi(pool->url().substr(pool->url().rfind(':') + 1));
        // Post raw bytes through a throwaway connection.
        const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(b.body.size()) + "\r\nConnection: close\r\n\r\n" + b.body;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        // Every case, errors included, must come back as HTTP 200, with the JSON-RPC result or
        // error in the body after the blank line.
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        const auto answer = decode_rpc_reply(200, reply.substr(reply.find("\r\n\r\n") + 4));
        if (b.code == 0) {
            EXPECT_TRUE(answer.has_value()) << b.body.substr(0, 80);
        } else {
            ASSERT_FALSE(answer.has_value()) << b.body.substr(0, 80);
            EXPECT_EQ(answer.error().code, b.code) << b.body.substr(0, 80);
        }
    }
    // The pool must still serve normally after all the bad bodies.
    EXPECT_TRUE(getwork().has_value());
}

TEST_F(TestPoolTest, ConcurrentCallsOnOneClientGetDistinctIds) {
    start();
    // Six threads share one client, making sixty calls in all.
    constexpr int threads = 6, calls = 10;
    std::vector<std::thread> pool_threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < threads; ++t) {
        pool_threads.emplace_back([&] {
            for (int i = 0; i < calls; ++i) ok += getwork().has_value() ? 1 : 0;
        });
    }
    for (auto& t : pool_threads) t.join();
    EXPECT_EQ(ok.load(), threads * calls);
    std::set<std::uint64_t> ids;
    for (const auto& body : pool->raw_request_bodies()) ids.insert(json::parse(body)["id"].get<std::uint64_t>());
    // Sixty distinct ids with minimum 1 and maximum 60 means the ids are exactly 1 to 60, each
    // used once.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * calls));
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(threads * calls));
}

TEST_F(TestPoolTest, OneClientKeepsOneConnectionAlive) {
    start();
    ASSERT_TRUE(getwork().has_value());
    ASSERT_TRUE(getwork().has_value());
    // Two calls in flight at once need two connections; afterwards one of them is reused.
    const std::string id = *pool->current_job_id();
    // The held poll is request 3. Waiting for it to be recorded ensures its connection is busy
    // when request 4 runs, which forces a second connection.
    auto held = std::async(std::launch::async, [&] { return getwork({{"current_job_id", id}, {"wait_ms", 30000}}); });
    ASSERT_TRUE(wait_getworks(3));
    ASSERT_TRUE(getwork().has_value());
    pool->new_job();  // releases the held poll
    ASSERT_TRUE(held.get().has_value());
    ASSERT_TRUE(getwork().has_value());
    const auto ports = pool->client_ports();
    // Five requests in all: two in sequence, the held poll, the concurrent getwork, and one after
    // the release. ports[0] equal to ports[1] shows the first connection was reused.
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 2u);
    // The last call must reuse one of the two connections opened for requests 3 and 4.
    EXPECT_TRUE(ports[4] == ports[2] || ports[4] == ports[3]);
}

TEST_F(TestPoolTest, RotationPublishesNewJobs) {
    testpool::Options opt;
    opt.rotate_every = 50ms;
    start(opt);
    const std::string first = *pool->current_job_id();
    // The client already knows the first job and gives a 10 s budget, so only a job published by
    // the 50 ms rotation can make the reply carry another id.
    const auto r = getwork({{"current_job_id", first}, {"wait_ms", 10000}});
    ASSERT_TRUE(r.has_value());
    EXPECT_NE((*r)["job_id"], first);
}

}  // namespace
}  // namespace vzo
