/*
 * Turns a pool's JSON work template into a validated Job, or into a failure text instead of an
 * exception. job_from_template runs the private validate, which checks the nonce prefix, the two
 * targets, the job id and the mining hash in that order and stops at the first fault; the compact
 * template is then added to the message. Height and difficulty fields are optional and never make
 * validation fail. The remaining helpers parse fixed-width hex and render Job fields as text.
 */
#include "pool/job.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/text.h"

namespace vzo {

namespace {

using json = nlohmann::json;

// Compact JSON that never throws: a string holding invalid UTF-8 (possible only in a value
// built in memory, never in a parsed one) is written with U+FFFD instead.
std::string compact_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The member as a string, or none when the template is not an object or lacks a string there.
const std::string* string_member(const json& tmpl, const char* key) {
    // The returned pointer aims into tmpl, so it stays valid only while tmpl is alive and
    // unchanged.
    if (!tmpl.is_object()) return nullptr;
    const auto it = tmpl.find(key);
    if (it == tmpl.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string missing(const char* key) {
    return fmt::format("champ {} absent", key);
}

tl::expected<std::array<std::uint8_t, 64>, std::string> parse_target(const json& tmpl, const char* key) {
    const std::string* text = string_member(tmpl, key);
    if (text == nullptr) return tl::unexpected(missing(key));
    // Blanks are trimmed before the 0x prefix is stripped; 64 bytes need exactly 128 hex digits,
    // so "0x" followed by 128 digits passes and 127 digits fails with the count.
    const std::string_view digits = strip_0x(trim_ws(*text));
    if (digits.size() != 128) return tl::unexpected(fmt::format("attendu 128 chiffres hex, reçu {}", digits.size()));
    auto bytes = hex_decode(digits);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    std::array<std::uint8_t, 64> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Only a non-negative integer counts: -1, 3.5 or "12" all give none, which height_text shows as
// "?".
std::optional<std::uint64_t> height_of(const json& tmpl) {
    const auto it = tmpl.find("height");
    if (it == tmpl.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// An absent key gives an empty string; a number keeps its JSON text, and a string loses its
// surrounding quotes through json_value_text.
std::string difficulty_text(const json& tmpl, const char* key) {
    const auto it = tmpl.find(key);
    return it == tmpl.end() ? std::string() : json_value_text(*it);
}

tl::expected<Job, std::string> validate(const json& tmpl, bool is_dev) {
    Job job;

    // Unlike the targets, the prefix is not trimmed of blanks; it must decode to exactly four
    // bytes, that is eight hex digits.
    const std::string* prefix = string_member(tmpl, "nonce_prefix");
    if (prefix == nullptr) return tl::unexpected(missing("nonce_prefix"));
    auto prefix_bytes = hex_decode(strip_0x(*prefix));
    if (!prefix_bytes) return tl::unexpected(std::move(prefix_bytes.error()));
    if (prefix_bytes->size() != job.nonce_prefix.size()) {
        return tl::unexpected(std::string("nonce_prefix: 4 octets attendus"));
    }
    std::copy(prefix_bytes->begin(), prefix_bytes->end(), job.nonce_prefix.begin());

    // Both targets are parsed before they are compared, so a malformed block_target is reported
    // even when share_target is fine.
    auto share = parse_target(tmpl, "share_target");
    if (!share) return tl::unexpected(std::move(share.error()));
    auto block = parse_target(tmpl, "block_target");
    if (!block) return tl::unexpected(std::move(block.error()));
    // Arrays of bytes compare lexicographically, which is the big-endian numeric order.
    if (*share < *block) return tl::unexpected(std::string("share_target < block_target"));
    job.share_target = *share;
    job.block_target = *block;

    const std::string* id = string_member(tmpl, "job_id");
    if (id == nullptr) return tl::unexpected(missing("job_id"));
    job.job_id = *id;

    // The hash must be a string member of 64 hex digits; parse_hex32 trims and strips 0x as
    // parse_target does.
    auto hash_text = template_mining_hash(tmpl);
    if (!hash_text) return tl::unexpected(std::move(hash_text.error()));
    auto hash = parse_hex32(*hash_text);
    if (!hash) return tl::unexpected(std::move(hash.error()));
    job.mining_hash = *hash;

    job.height = height_of(tmpl);
    job.share_difficulty = difficulty_text(tmpl, "share_difficulty");
    job.net_difficulty = difficulty_text(tmpl, "net_difficulty");
    job.is_dev = is_dev;
    return job;
}

}  // namespace

std::string Job::height_text() const {
    return height ? std::to_string(*height) : std::string("?");
}

std::string Job::prefix_text() const {
    return hex_encode(nonce_prefix);
}

std::string Job::hash_head() const {
    return hex_encode(std::span(mining_hash).first(8));
}

std::string_view Job::session_word() const {
    return is_dev ? "dev" : "user";
}

tl::expected<Job, std::string> job_from_template(const json& tmpl, bool is_dev) {
    auto job = validate(tmpl, is_dev);
    // Every validation fault gets the same prefix and the template's JSON, so the log shows what
    // the pool sent.
    if (!job) return tl::unexpected(fmt::format("template invalide: {} ({})", job.error(), compact_json(tmpl)));
    return job;
}

tl::expected<std::array<std::uint8_t, 32>, std::string> parse_hex32(std::string_view text) {
    const std::string_view digits = strip_0x(trim_ws(text));
    if (digits.size() != 64) return tl::unexpected(fmt::format("attendu 64 chiffres hex, reçu {}", digits.size()));
    auto bytes = hex_decode(digits);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

tl::expected<std::string, std::string> template_mining_hash(const json& tmpl) {
    const std::string* text = string_member(tmpl, "mining_hash");
    if (text == nullptr) return tl::unexpected(missing("mining_hash"));
    return *text;
}

std::string json_value_text(const json& value) {
    const std::string text = compact_json(value);
    // All leading and trailing quote characters are removed, so the string "abc" gives abc and the
    // number 12 gives 12.
    std::string_view view = text;
    while (view.starts_with('"')) view.remove_prefix(1);
    while (view.ends_with('"')) view.remove_suffix(1);
    return std::string(view);
}

std::string_view job_id_base(std::string_view job_id) {
    // The part before the first '#', or the whole id when it has none: "abc#2" gives "abc".
    return job_id.substr(0, job_id.find('#'));
}

}  // namespace vzo
