// Fakes and helpers shared by the getwork and submission loop tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pool/clock.h"
#include "pool/job.h"
#include "ui/term.h"

namespace vzo::testing {

using namespace std::chrono_literals;

// Time moves only when someone sleeps, instantly; `observe` runs on every reading.
class FakeClock final : public Clock {
public:
    // Starts 1000 hours past the clock's epoch, so readings minus test offsets such as 15 ms or a
    // few seconds still land after the epoch.
    static constexpr time_point START = time_point{} + std::chrono::hours(1000);

    // Reads the fake time, then hands that same reading to the observer if one is set. A test can
    // therefore act at the exact moment the code under test reads the clock, as
    // NoRetryOnceShutdownIsSet does.
    time_point now() override {
        const time_point t = at();
        if (observe_) observe_(t);
        return t;
    }
    // Moves time forward by exactly `d` instead of waiting. It also records the total time slept
    // and the number of sleeps. The yield lets other threads run, so loops that sleep while
    // polling still make progress in real time.
    void sleep_for(std::chrono::nanoseconds d) override {
        ns_.fetch_add(d.count());
        slept_ns_.fetch_add(d.count());
        sleeps_.fetch_add(1);
        std::this_thread::yield();
    }

    // Reads the time without calling the observer, so checks made by the test never trigger it.
    time_point at() const { return START + std::chrono::nanoseconds(ns_.load()); }
    // Moves time without counting as a sleep, so `slept()` and `sleeps()` reflect only the sleeps
    // of the code under test.
    void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
    std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_ns_.load()); }
    std::uint64_t sleeps() const { return sleeps_.load(); }
    // Set before the clock is handed to a thread.
    void set_observer(std::function<void(time_point)> f) { observe_ = std::move(f); }

private:
    // Nanoseconds since START. All three counters are atomic because loop threads sleep while the
    // test thread reads them.
    std::atomic<std::int64_t> ns_{0};
    std::atomic<std::int64_t> slept_ns_{0};
    std::atomic<std::uint64_t> sleeps_{0};
    std::function<void(time_point)> observe_;
};

// Collects every line printed through print_out while alive.
class OutputCapture {
public:
    // The capture callback can run on loop threads while the test thread calls `text()`, hence the
    // mutex around the buffer.
    explicit OutputCapture(bool colors) {
        force_colors_for_tests(colors);
        set_output_capture([this](std::string_view s) {
            std::lock_guard lock(mutex_);
            text_.append(s);
        });
    }
    // Removes the capture before clearing the color override, so the next test starts with neither
    // in place.
    ~OutputCapture() {
        set_output_capture(nullptr);
        force_colors_for_tests(std::nullopt);
    }
    // The installed callback captures `this`, so a copy would keep writing into the original's
    // buffer.
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Counts non-overlapping matches, because each search resumes past the end of the previous
    // match; for example "aa" occurs twice in "aaaa".
    std::size_t count(std::string_view needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
    std::array<std::uint8_t, N> a{};
    a.fill(b);
    return a;
}

// Builds a baseline job that tests alter one field at a time. Its share target is all 0xff, its
// block target is 0x01 followed by zeros, and its height is 7.
inline Job make_job(std::string id, std::uint8_t hash_byte = 0x11, bool is_dev = false) {
    Job j;
    j.job_id = std::move(id);
    j.mining_hash = filled<32>(hash_byte);
    j.share_target = filled<64>(0xff);
    j.block_target = filled<64>(0x00);
    j.block_target[0] = 0x01;
    j.nonce_prefix = {0xde, 0xad, 0xbe, 0xef};
    j.share_difficulty = "1024";
    j.net_difficulty = "99";
    j.height = 7;
    j.is_dev = is_dev;
    return j;
}

// Moves the job into a shared const allocation, the form that slots publish and candidates carry.
inline JobPtr share(Job j) { return std::make_shared<const Job>(std::move(j)); }

// Polls `pred` until it holds or a generous bound passes (a hang, not a timing assertion).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
    // Uses the real steady clock, not FakeClock, so the bound counts wall time while the code
    // under test runs on fake time.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a predicate that became true during the final 2 ms
    // sleep still passes.
    return pred();
}

}  // namespace vzo::testing
