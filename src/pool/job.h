// A validated work template and the rules around it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vzo {

struct Job {
    std::optional<std::uint64_t> height;
    std::string job_id;
    std::string share_difficulty;
    std::string net_difficulty;
    std::array<std::uint8_t, 32> mining_hash{};
    std::array<std::uint8_t, 64> share_target{};
    std::array<std::uint8_t, 64> block_target{};
    std::array<std::uint8_t, 4> nonce_prefix{};
    bool is_dev = false;

    std::string height_text() const;        // decimal, or "?"
    std::string prefix_text() const;        // 8 lowercase hex digits
    std::string hash_head() const;          // first 16 lowercase hex digits of mining_hash
    std::string_view session_word() const;  // "dev" or "user"
};

using JobPtr = std::shared_ptr<const Job>;

// Failure text: "template invalide: {message} ({compact sorted JSON of the template})".
tl::expected<Job, std::string> job_from_template(const nlohmann::json& tmpl, bool is_dev);

tl::expected<std::array<std::uint8_t, 32>, std::string> parse_hex32(std::string_view text);
tl::expected<std::string, std::string> template_mining_hash(const nlohmann::json& tmpl);
std::string json_value_text(const nlohmann::json& value);
std::string_view job_id_base(std::string_view job_id);

}  // namespace vzo
