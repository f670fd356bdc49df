// Builders for jobs and candidates shared by the queue tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pool/job.h"
#include "pool/share_queue.h"

namespace vzo::test {

inline JobPtr make_job(std::string id) {
    auto job = std::make_shared<Job>();
    job->job_id = std::move(id);
    return job;
}

// A 512-bit big-endian number holding v in its low 8 bytes.
inline std::array<std::uint8_t, 64> low_hash(std::uint64_t v) {
    std::array<std::uint8_t, 64> h{};
    for (int i = 0; i < 8; ++i) h[63 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return h;
}

// The nonce carries an identity in its last 8 bytes, so each test controls its keys.
inline std::array<std::uint8_t, 64> nonce_of(std::uint64_t id) {
    return low_hash(id);
}

inline std::uint64_t id_of(const std::array<std::uint8_t, 64>& nonce) {
    std::uint64_t v = 0;
    for (int i = 56; i < 64; ++i) v = v << 8 | nonce[i];
    return v;
}

inline Candidate make_candidate(JobPtr job, std::uint64_t nonce_id, std::uint64_t hash, bool is_block = false,
                                std::uint64_t worker = 0) {
    Candidate c;
    c.found_at = std::chrono::steady_clock::now();
    c.job = std::move(job);
    c.nonce = nonce_of(nonce_id);
    c.hash = low_hash(hash);
    c.worker = worker;
    c.is_block = is_block;
    return c;
}

// Until n takers are blocked in the queue's wait at once; false after a bound that only catches
// hangs.
inline bool takers_wait(const ShareQueue& queue, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.waiting_takers() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace vzo::test
