// The mining thread: adopts jobs from the slot, runs vector batches, re-checks every find on the
// host and hands confirmed shares to the queue.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "main/mine.h"
#include "main/vector_path.h"
#include "text/text.h"
#include "ui/term.h"

namespace vzo {

// The cast keeps only the low byte of each 64-bit output, one output per buffer byte.
void splitmix64_fill(std::uint64_t seed, std::uint8_t* buf, std::size_t n) {
    SplitMix64 rng{seed};
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(rng.next());
}

// Puts the pid in the high 32 bits, so two processes seeded in the same nanosecond still get
// different seeds.
std::uint64_t fallback_seed() {
    std::uint64_t t = FALLBACK_SEED_NO_CLOCK;
    timespec now{};
    // An unreadable clock is treated like one before the epoch.
    if (clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) {
        t = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
    }
    const auto pid = static_cast<std::uint32_t>(getpid());
    return t ^ (static_cast<std::uint64_t>(pid) << 32);
}

// Retries open and read on EINTR and loops over short reads. End of file or any other error sends
// the whole buffer to the fallback generator, which overwrites any bytes already read, and the
// function then returns false.
bool fill_random_region_from(const char* path, std::uint8_t* buf, std::size_t n) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    bool ok = fd >= 0;
    std::size_t filled = 0;
    while (ok && filled < n) {
        const ssize_t got = read(fd, buf + filled, n - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
    if (fd >= 0) close(fd);
    if (!ok) splitmix64_fill(fallback_seed(), buf, n);
    return ok;
}

void fill_random_region(std::uint8_t* buf, std::size_t n) { fill_random_region_from("/dev/urandom", buf, n); }

// Pads to at least two digits: index 3 gives "[T03]" and index 123 gives "[T123]".
std::string worker_tag(std::uint64_t index) { return fmt::format("[T{:02}]", index); }

std::string waiting_line(std::uint64_t index) {
    return paint(COLOR_DIM, fmt::format("{} waiting for a job", worker_tag(index))) + "\n";
}

std::string resume_line(std::uint64_t index, std::string_view job_id, std::uint64_t counter) {
    return paint(COLOR_MUTED, fmt::format("{} job {} : same template, target updated — nonce counter kept ({:#x})",
                                          worker_tag(index), escape_controls(job_id), counter)) +
           "\n";
}

std::string mismatch_line(std::uint64_t index, std::uint64_t counter, const std::array<std::uint8_t, 64>& hash) {
    // Only the first 24 hex characters, that is 12 bytes of the hash, go into the line.
    const std::string hex = hex_encode(hash).substr(0, MISMATCH_HASH_HEX_CHARS);
    return paint_bold(COLOR_ERROR,
                      fmt::format("{} VECTOR/HOST MISMATCH: candidate {:#x} host hash {}… ≥ target — NOT submitted",
                                  worker_tag(index), counter, hex)) +
           "\n";
}

// Rebuilds the 64-byte nonce (32-byte head, 24 bytes of region B, 8-byte counter) and hashes the
// 96-byte preimage of mining hash plus nonce. The block target is tested only when the share
// target is met.
HostCheck host_recheck(const Job& job, const std::uint8_t* nonce_head32, const std::uint8_t* region_b24,
                       std::uint64_t counter) {
    HostCheck check;
    std::memcpy(check.nonce.data(), nonce_head32, 32);
    std::memcpy(check.nonce.data() + 32, region_b24, RANDOM_REGION_B_BYTES);
    // Big-endian: byte 56 takes bits 56..63, so counter 0x0102 ends the nonce with 01 02 after six
    // zero bytes.
    for (int i = 0; i < 8; ++i) check.nonce[56 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    std::array<std::uint8_t, 96> preimage{};
    std::memcpy(preimage.data(), job.mining_hash.data(), 32);
    std::memcpy(preimage.data() + 32, check.nonce.data(), 64);
    zvv::poseidon2_sponge_hash(check.hash.data(), preimage.data());
    check.share = zvv::meets_target(check.hash.data(), job.share_target.data());
    check.block = check.share && zvv::meets_target(check.hash.data(), job.block_target.data());
    return check;
}

WorkerState::WorkerState(std::uint64_t index, const std::array<std::uint8_t, RANDOM_REGION_A_BYTES>& region_a,
                         const std::array<std::uint8_t, RANDOM_REGION_B_BYTES>& region_b)
    : index_(index), region_a_(region_a), region_b_(region_b) {}

// Several cases are handled here. When the generation is unchanged and there is a job, nothing
// happens. A new generation drops the current job and adopts the slot's job if there is one.
// Otherwise the generation is recorded and the waiting line is returned only once per wait,
// because adopt clears waiting_announced_.
std::optional<std::string> WorkerState::observe(std::uint64_t generation, JobPtr slot_job) {
    if (generation == last_generation_ && job_) return std::nullopt;
    if (generation != last_generation_) {
        job_.reset();
        if (slot_job) return adopt(generation, std::move(slot_job));
    }
    last_generation_ = generation;
    if (waiting_announced_) return std::nullopt;
    waiting_announced_ = true;
    return waiting_line(index_);
}

// The nonce head is the job's 4-byte prefix followed by region A, and the midstate is computed
// over the mining hash and this head before each batch. recent_ holds templates most recent first;
// its front is the template being mined.
std::optional<std::string> WorkerState::adopt(std::uint64_t generation, JobPtr job) {
    std::memcpy(nonce_head_.data(), job->nonce_prefix.data(), 4);
    std::memcpy(nonce_head_.data() + 4, region_a_.data(), RANDOM_REGION_A_BYTES);
    midstate_ = zvv::compute_midstate(job->mining_hash.data(), nonce_head_.data());
    target_hi_ = zvv::target_hi(job->share_target.data());

    std::uint32_t prefix = 0;
    // The prefix is copied in native byte order, which is fine because it is only compared for
    // equality.
    std::memcpy(&prefix, job->nonce_prefix.data(), 4);
    const auto same_key = [&](const RecentJob& r) { return r.header == job->mining_hash && r.nonce_prefix == prefix; };

    std::optional<std::string> line;
    if (recent_.empty()) {
        counter_ = 0;
        recent_.push_back(RecentJob{job->mining_hash, prefix, 0});
    } else if (same_key(recent_.front())) {
        line = resume_line(index_, job->job_id, counter_);
    } else {
        // Saves the current template's progress before leaving it, so that returning to it later
        // resumes instead of rehashing counters already done.
        recent_.front().counter = counter_;
        std::size_t found = recent_.size();
        for (std::size_t i = 0; i < recent_.size(); ++i) {
            if (same_key(recent_[i])) {
                found = i;
                break;
            }
        }
        if (found < recent_.size()) {
            const RecentJob entry = recent_[found];
            recent_.erase(recent_.begin() + static_cast<std::ptrdiff_t>(found));
            recent_.insert(recent_.begin(), entry);
            counter_ = entry.counter;
            line = resume_line(index_, job->job_id, counter_);
        } else {
            counter_ = 0;
            recent_.insert(recent_.begin(), RecentJob{job->mining_hash, prefix, 0});
            // Keeps at most RECENT_JOBS_MAX templates; the one used longest ago is forgotten and
            // would restart from 0.
            if (recent_.size() > RECENT_JOBS_MAX) recent_.pop_back();
        }
    }
    waiting_announced_ = false;
    job_ = std::move(job);
    last_generation_ = generation;
    return line;
}

namespace {

// Clearing ctx drops this thread's shared_ptr references to the slot, queue, statistics and
// counters before the thread ends.
void leave(WorkerContext& ctx, WorkerState* state) {
    if (state != nullptr) state->release();
    // A worker that saw the signal stops the other workers' batches without waiting for the
    // statistics loop to notice.
    if (SIGNAL_SHUTDOWN.load()) ctx.shutdown->exchange(true);
    ctx = WorkerContext{};
}

}  // namespace

// Each thread draws its own random regions A and B, so threads mining the same job hash different
// nonces even though every counter starts at 0.
void mining_worker_main(WorkerContext ctx) {
    std::array<std::uint8_t, RANDOM_REGION_A_BYTES> region_a{};
    std::array<std::uint8_t, RANDOM_REGION_B_BYTES> region_b{};
    fill_random_region(region_a.data(), region_a.size());
    fill_random_region(region_b.data(), region_b.size());
    WorkerState state(ctx.index, region_a, region_b);
    auto& hash_counter = (*ctx.counters)[ctx.index];
    std::vector<std::uint64_t> found;

    while (!ctx.shutdown->load()) {
        if (SIGNAL_SHUTDOWN.load()) break;
        auto [generation, slot_job] = ctx.slot->snapshot();
        if (auto line = state.observe(generation, std::move(slot_job))) print_out(*line);
        if (!state.job()) {
            std::this_thread::sleep_for(NO_JOB_SLEEP_MS);
            if (ctx.shutdown->load()) break;
            continue;
        }

        const JobPtr job = state.job();
        found.clear();
        const std::uint64_t before = hash_counter.load();
        mine_batch(ctx.use_avx2, job->mining_hash.data(), state.nonce_head().data(), state.region_b().data(),
                   state.midstate(), state.counter(), state.target_hi(), *ctx.shutdown, hash_counter, found);
        // The counter moves on by the growth of this thread's hash counter across the batch, so a
        // batch cut short by shutdown advances it only by what was actually counted.
        state.advance(hash_counter.load() - before);

        for (const std::uint64_t c : found) {
            const HostCheck check = host_recheck(*job, state.nonce_head().data(), state.region_b().data(), c);
            // A vector find that fails on the host is counted and printed but never queued.
            if (!check.share) {
                ctx.stats->host_vec_mismatch.fetch_add(1);
                print_out(mismatch_line(ctx.index, c, check.hash));
                continue;
            }
            Candidate candidate;
            candidate.found_at = std::chrono::steady_clock::now();
            // The candidate holds its own JobPtr, so the job stays alive while the share waits in
            // the queue.
            candidate.job = job;
            candidate.nonce = check.nonce;
            candidate.hash = check.hash;
            candidate.worker = ctx.index;
            candidate.is_block = check.block;
            enqueue_candidate(*ctx.queue, *ctx.slot, std::move(candidate));
        }
    }
    leave(ctx, &state);
}

}  // namespace vzo
