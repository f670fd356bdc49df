// Reading the miner's own output lines in end-to-end tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vzo::e2e {

// The fields follow the order of the numbers in the summary line, because parse_summary fills them
// by position.
struct Summary {
    std::uint64_t hashes = 0, seconds = 0, accepted = 0, rejected = 0, stale = 0, duplicates = 0, dedup = 0,
                  abandoned = 0, queue_full = 0, blocks = 0, mismatches = 0;
};

// Every line (without its line feed) that contains `needle`.
inline std::vector<std::string> lines_with(const std::string& out, const std::string& needle) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        // The line feed is excluded. Unlike lines_starting, a last line without a line feed is
        // still returned.
        const std::size_t end = nl == std::string::npos ? out.size() : nl;
        const std::string line = out.substr(pos, end - pos);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

inline std::optional<Summary> parse_summary(const std::string& out) {
    const auto lines = lines_with(out, "summary: ");
    // Exactly one line may contain "summary: ", and it must begin with it; otherwise no summary is
    // returned.
    if (lines.size() != 1 || !lines[0].starts_with("summary: ")) return std::nullopt;
    Summary s;
    unsigned long v[11];
    double avg = 0;
    int tail = -1;
    // Twelve conversions: ten counters before the host≠vec field, the average rate, and the
    // host≠vec count. %n then records how far the match reached.
    const int n = std::sscanf(lines[0].c_str(),
                              "summary: %lu hashes in %lu s (%lf MH/s avg) | accepted %lu rejected %lu stale %lu "
                              "duplicates %lu (dedup %lu) abandoned %lu (queue full %lu) | blocks %lu | host≠vec "
                              "%lu%n",
                              &v[0], &v[1], &avg, &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                              &tail);
    // tail must equal the line length, so any trailing text makes the line unreadable.
    if (n != 12 || tail < 0 || static_cast<std::size_t>(tail) != lines[0].size()) return std::nullopt;
    // The average rate is dropped, and the host≠vec count becomes `mismatches`.
    s = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    return s;
}

}  // namespace vzo::e2e
