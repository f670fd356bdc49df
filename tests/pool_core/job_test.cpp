/*
 * Exercises job_from_template, which turns a pool's JSON template into a Job or an error string,
 * together with the helpers parse_hex32, template_mining_hash, json_value_text and job_id_base.
 * Nearly every test starts from one valid template and edits one or a few members, so each case
 * shows which written form is accepted and which message a rejection carries. Checks run in a
 * fixed order: nonce_prefix, share_target, block_target, the comparison of the two targets,
 * job_id, then mining_hash. Every rejection ends with the template dumped as compact JSON in
 * parentheses.
 */
#include "pool/job.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "text/text.h"

namespace vzo {
namespace {

using json = nlohmann::json;

// A 64-digit mining hash in lower case, so hex_encode of the decoded bytes must give back this
// exact text.
const std::string HASH_HEX = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
// Both targets are 128 hex digits (64 bytes), and SHARE_HEX is numerically larger than BLOCK_HEX,
// so the valid template passes the share_target < block_target check.
const std::string SHARE_HEX = std::string(2, '0') + std::string(126, 'f');  // 00ff..ff
const std::string BLOCK_HEX = std::string(8, '0') + std::string(120, 'f');  // 00000000ff..ff

// Every member job_from_template reads, each in a form it accepts. share_difficulty is a number
// and net_difficulty a string, so both paths to their display text are covered.
json valid_template() {
    return json{
        {"nonce_prefix", "0a0b0c0d"},  {"share_target", SHARE_HEX}, {"block_target", BLOCK_HEX},
        {"job_id", "J#1"},             {"mining_hash", HASH_HEX},   {"height", 7},
        {"share_difficulty", 1024},    {"net_difficulty", "5e9"},
    };
}

// Decodes a hex string of at most 64 bytes into a zero-filled array, so it can be compared with
// the job's targets. Callers pass only valid hex, since the decode result is used without a check.
std::array<std::uint8_t, 64> bytes64(const std::string& hex) {
    auto v = hex_decode(hex);
    std::array<std::uint8_t, 64> out{};
    std::copy(v->begin(), v->end(), out.begin());
    return out;
}

TEST(JobFromTemplate, ValidTemplateFillsEveryField) {
    // The second argument becomes is_dev; nothing in the template decides it.
    auto job = job_from_template(valid_template(), true);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->job_id, "J#1");
    EXPECT_EQ(job->nonce_prefix, (std::array<std::uint8_t, 4>{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(hex_encode(job->mining_hash), HASH_HEX);
    EXPECT_EQ(job->share_target, bytes64(SHARE_HEX));
    EXPECT_EQ(job->block_target, bytes64(BLOCK_HEX));
    EXPECT_EQ(job->height, 7u);
    // The number 1024 comes out as the text "1024", just as the string "5e9" comes out unchanged.
    EXPECT_EQ(job->share_difficulty, "1024");
    EXPECT_EQ(job->net_difficulty, "5e9");
    EXPECT_TRUE(job->is_dev);
    EXPECT_FALSE(job_from_template(valid_template(), false)->is_dev);
}

TEST(JobFromTemplate, DisplayTexts) {
    auto job = job_from_template(valid_template(), false);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->height_text(), "7");
    EXPECT_EQ(job->prefix_text(), "0a0b0c0d");
    // hash_head is the first 8 bytes of the mining hash as 16 hex digits.
    EXPECT_EQ(job->hash_head(), "0011223344556677");
    // session_word follows is_dev alone. height_text shows ? once the height is empty.
    EXPECT_EQ(job->session_word(), "user");
    job->is_dev = true;
    job->height.reset();
    EXPECT_EQ(job->session_word(), "dev");
    EXPECT_EQ(job->height_text(), "?");
}

// A change to the valid template and the message it must fail with (empty: accepted).
struct TemplateCase {
    const char* name;
    // Applied to a fresh copy of valid_template before parsing, so each case changes only what it
    // names.
    std::function<void(json&)> edit;
    std::string message;
};

TEST(JobFromTemplate, FailureMessagesInCheckOrder) {
    // 127 digits: one short of a 64-byte target.
    const std::string hash_127 = std::string(127, 'f');
    // BLOCK_HEX with its last digit lowered by one, so as a share target it lies just below the
    // block target.
    std::string share_minus_one = BLOCK_HEX;
    share_minus_one.back() = 'e';
    // nonce_prefix is never trimmed. Any run of lowercase 0x is stripped, and the rest is decoded
    // as hex: an odd digit count fails, and so does the first bad character, its position counted
    // after the stripped prefix. Only then must exactly 4 bytes remain. 0X is never a prefix, so
    // its X is a bad character for the prefix and adds two to the length for targets and the hash.
    // A member that is missing or not a string reads as absent.
    const std::vector<TemplateCase> cases = {
        // nonce prefix
        {"prefix_double_0x", [](json& t) { t["nonce_prefix"] = "0x0x01020304"; }, ""},
        {"prefix_upper_hex", [](json& t) { t["nonce_prefix"] = "0A0B0C0D"; }, ""},
        {"prefix_leading_space", [](json& t) { t["nonce_prefix"] = " 01020304"; }, "Odd number of digits"},
        {"prefix_even_space", [](json& t) { t["nonce_prefix"] = "01020304 \t"; }, "Invalid character ' ' at position 8"},
        {"prefix_five_bytes", [](json& t) { t["nonce_prefix"] = "0102030405"; }, "nonce_prefix: 4 octets attendus"},
        {"prefix_three_bytes", [](json& t) { t["nonce_prefix"] = "0x010203"; }, "nonce_prefix: 4 octets attendus"},
        {"prefix_empty", [](json& t) { t["nonce_prefix"] = ""; }, "nonce_prefix: 4 octets attendus"},
        {"prefix_bad_char", [](json& t) { t["nonce_prefix"] = "0102030g"; }, "Invalid character 'g' at position 7"},
        {"prefix_bad_char_after_0x", [](json& t) { t["nonce_prefix"] = "0x0g020304"; }, "Invalid character 'g' at position 1"},
        {"prefix_upper_0X", [](json& t) { t["nonce_prefix"] = "0X010203"; }, "Invalid character 'X' at position 1"},
        {"prefix_missing", [](json& t) { t.erase("nonce_prefix"); }, "champ nonce_prefix absent"},
        {"prefix_number", [](json& t) { t["nonce_prefix"] = 16909060; }, "champ nonce_prefix absent"},
        // targets
        {"targets_equal", [](json& t) { t["share_target"] = BLOCK_HEX; }, ""},
        {"share_below_block", [&](json& t) { t["share_target"] = share_minus_one; }, "share_target < block_target"},
        {"target_trimmed_and_0x", [](json& t) { t["share_target"] = "\u3000 0x0x" + SHARE_HEX + "\n"; }, ""},
        {"target_upper_hex", [](json& t) { t["block_target"] = "00000000" + std::string(120, 'F'); }, ""},
        {"target_127_digits", [&](json& t) { t["share_target"] = hash_127; }, "attendu 128 chiffres hex, reçu 127"},
        {"target_upper_0X", [](json& t) { t["block_target"] = "0X" + BLOCK_HEX; }, "attendu 128 chiffres hex, reçu 130"},
        {"target_bad_char", [](json& t) { t["block_target"] = std::string(100, '0') + "z" + std::string(27, '0'); },
         "Invalid character 'z' at position 100"},
        {"share_missing", [](json& t) { t.erase("share_target"); }, "champ share_target absent"},
        {"block_not_string", [](json& t) { t["block_target"] = json::array(); }, "champ block_target absent"},
        // job id
        {"job_id_empty", [](json& t) { t["job_id"] = ""; }, ""},
        {"job_id_missing", [](json& t) { t.erase("job_id"); }, "champ job_id absent"},
        {"job_id_number", [](json& t) { t["job_id"] = 12; }, "champ job_id absent"},
        // mining hash
        {"hash_spaces_0x_mixed", [](json& t) { t["mining_hash"] = "  0x00112233445566778899AaBbCcDdEeFf0123456789abcdefFEDCBA9876543210  "; }, ""},
        {"hash_upper_0X", [](json& t) { t["mining_hash"] = "  0X00112233445566778899AaBbCcDdEeFf0123456789abcdefFEDCBA9876543210  "; },
         "attendu 64 chiffres hex, reçu 66"},
        {"hash_unicode_space", [](json& t) { t["mining_hash"] = "\u3000\u0085\u00A0" + HASH_HEX + "\u00A0\u0085\u3000"; }, ""},
        {"hash_zero_width_space", [](json& t) { t["mining_hash"] = HASH_HEX + "\u200B"; }, "attendu 64 chiffres hex, reçu 67"},
        {"hash_short", [](json& t) { t["mining_hash"] = "abcd"; }, "attendu 64 chiffres hex, reçu 4"},
        {"hash_bad_char", [](json& t) { t["mining_hash"] = " 0x" + std::string(63, 'a') + "q"; }, "Invalid character 'q' at position 63"},
        {"hash_missing", [](json& t) { t.erase("mining_hash"); }, "champ mining_hash absent"},
        {"hash_null", [](json& t) { t["mining_hash"] = nullptr; }, "champ mining_hash absent"},
        // order: the earliest failing check decides
        {"prefix_before_target", [](json& t) { t["nonce_prefix"] = "zz"; t.erase("share_target"); }, "Invalid character 'z' at position 0"},
        {"share_before_block", [](json& t) { t["share_target"] = "1"; t["block_target"] = "2"; }, "attendu 128 chiffres hex, reçu 1"},
        {"block_before_compare", [](json& t) { t["share_target"] = BLOCK_HEX; t.erase("block_target"); }, "champ block_target absent"},
        {"compare_before_job_id", [&](json& t) { t["share_target"] = share_minus_one; t.erase("job_id"); }, "share_target < block_target"},
        {"job_id_before_hash", [](json& t) { t.erase("job_id"); t.erase("mining_hash"); }, "champ job_id absent"},
        // members that never fail
        {"extra_members", [](json& t) { t["extra"] = {{"nested", true}}; t["zz"] = 1; }, ""},
        {"height_string", [](json& t) { t["height"] = "7"; }, ""},
        {"difficulties_absent", [](json& t) { t.erase("share_difficulty"); t.erase("net_difficulty"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json t = valid_template();
        c.edit(t);
        // Targets and the mining hash are read unlike the prefix. Whitespace at both ends, Unicode
        // spaces included, is trimmed before the 0x run is stripped. The digit count is checked
        // before any character and is measured in bytes, so a trailing zero-width space (three
        // UTF-8 bytes) gives 67 rather than a bad character.
        auto job = job_from_template(t, false);
        // An empty message marks a form that must be accepted.
        if (c.message.empty()) {
            EXPECT_TRUE(job.has_value()) << job.error();
        } else {
            ASSERT_FALSE(job.has_value());
            // The dump is of the edited template, so the message quotes exactly what was parsed.
            EXPECT_EQ(job.error(), "template invalide: " + c.message + " (" + t.dump() + ")");
        }
    }
}

TEST(JobFromTemplate, AcceptedFormsDecodeToTheSameBytes) {
    json t = valid_template();
    // Each member is in another accepted form: a double 0x on the prefix, Unicode spaces and mixed
    // case around the hash, and a 0x on one target only.
    t["nonce_prefix"] = "0x0x01020304";
    t["mining_hash"] = "\u3000 0x00112233445566778899AaBbCcDdEeFf0123456789abcdefFEDCBA9876543210\u0085";
    t["share_target"] = "0x" + std::string(128, '0');
    t["block_target"] = std::string(128, '0');
    auto job = job_from_template(t, false);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->nonce_prefix, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(hex_encode(job->mining_hash), HASH_HEX);
    // Equal targets pass, because the target check fails only when the share target is strictly
    // below the block target.
    EXPECT_EQ(job->share_target, job->block_target);
}

TEST(JobFromTemplate, FailureTextIsCompactJsonWithSortedKeys) {
    // The template lacks nonce_prefix, the first member checked, so the error quotes it as dump()
    // writes it: no spaces, keys sorted, and the é kept as UTF-8 rather than escaped.
    const json t = json::parse(R"({"zeta": [1, 2], "job_id": "a b", "alpha": {"y": 1, "x": "\u00e9"}})");
    auto job = job_from_template(t, false);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error(),
              "template invalide: champ nonce_prefix absent "
              "({\"alpha\":{\"x\":\"\u00e9\",\"y\":1},\"job_id\":\"a b\",\"zeta\":[1,2]})");
}

TEST(JobFromTemplate, NonObjectTemplatesLackEveryMember) {
    struct Case {
        json value;
        std::string text;
    };
    // An array, null, a string, a number and the empty object all fail at nonce_prefix, even when
    // an array element holds that member.
    const std::vector<Case> cases = {
        {json::parse(R"([1,"a",{"nonce_prefix":"01020304"}])"), R"([1,"a",{"nonce_prefix":"01020304"}])"},
        {json(nullptr), "null"},
        {json("01020304"), R"("01020304")"},
        {json(5), "5"},
        {json::object(), "{}"},
    };
    for (const auto& c : cases) {
        auto job = job_from_template(c.value, false);
        ASSERT_FALSE(job.has_value());
        EXPECT_EQ(job.error(), "template invalide: champ nonce_prefix absent (" + c.text + ")");
    }
}

TEST(JobFromTemplate, HeightOnlyAsNonNegativeInteger) {
    struct Case {
        const char* json_text;
        std::string shown;
    };
    // Only a JSON integer from 0 to 2^64 - 1 sets the height; 2^64 no longer fits. Negative
    // numbers, floats, strings, null, arrays and booleans leave the height empty, shown as ?, and
    // none of them rejects the template.
    const std::vector<Case> cases = {
        {"7", "7"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "?"},  // beyond u64: a float to the parser
        {"-1", "?"},
        {"7.0", "?"},
        {"7e0", "?"},
        {"\"7\"", "?"},
        {"null", "?"},
        {"[7]", "?"},
        {"true", "?"},
    };
    for (const auto& c : cases) {
        json t = valid_template();
        t["height"] = json::parse(c.json_text);
        auto job = job_from_template(t, false);
        ASSERT_TRUE(job.has_value()) << c.json_text;
        EXPECT_EQ(job->height_text(), c.shown) << c.json_text;
    }
    json t = valid_template();
    t.erase("height");
    // An absent height is empty too.
    EXPECT_EQ(job_from_template(t, false)->height_text(), "?");
}

TEST(JobFromTemplate, DifficultyTexts) {
    struct Case {
        const char* json_text;  // nullptr: member absent
        std::string shown;
    };
    // Difficulties are read through json_value_text. Strings lose their quotes, and other values
    // are written as compact JSON with sorted keys, so JSON null becomes the text "null". An
    // absent member gives the empty string.
    const std::vector<Case> cases = {
        {nullptr, ""}, {"1024", "1024"}, {"\"1024\"", "1024"}, {"1.5", "1.5"}, {"null", "null"},
        {"true", "true"}, {"\"\"", ""}, {R"({"b":"x","a":1})", R"({"a":1,"b":"x"})"}, {R"(["q"])", R"(["q"])"},
    };
    for (const auto& c : cases) {
        json t = valid_template();
        t.erase("share_difficulty");
        t.erase("net_difficulty");
        if (c.json_text != nullptr) {
            t["share_difficulty"] = json::parse(c.json_text);
            t["net_difficulty"] = json::parse(c.json_text);
        }
        auto job = job_from_template(t, false);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->share_difficulty, c.shown) << (c.json_text ? c.json_text : "absent");
        EXPECT_EQ(job->net_difficulty, c.shown);
    }
}

TEST(JobFromTemplate, ExtraMembersChangeNothing) {
    json t = valid_template();
    t["share_difficulty_extra"] = 99;
    t["job_id2"] = "other";
    t["mining_hash_alt"] = std::string(64, '1');
    // Extra members whose names merely begin with a read member's name are ignored.
    auto plain = job_from_template(valid_template(), false);
    auto extra = job_from_template(t, false);
    ASSERT_TRUE(plain.has_value() && extra.has_value());
    EXPECT_EQ(extra->job_id, plain->job_id);
    EXPECT_EQ(extra->mining_hash, plain->mining_hash);
    EXPECT_EQ(extra->share_difficulty, plain->share_difficulty);
    EXPECT_EQ(extra->net_difficulty, plain->net_difficulty);
    EXPECT_EQ(extra->height, plain->height);
}

TEST(JobFromTemplate, NeverThrowsOnOddValues) {
    json bad_utf8 = valid_template();
    // Invalid UTF-8, both in the prefix and in an extra member: the error's JSON dump must still
    // be produced.
    bad_utf8["nonce_prefix"] = std::string("\xff\xfe");
    bad_utf8["note"] = std::string("\xc3");
    // Discarded, binary, extreme and signed-zero values, and members of the wrong kind: each must
    // yield an error value, never an exception, from job_from_template and from both helpers.
    std::vector<json> values = {
        json(json::value_t::discarded),
        json::binary({1, 2, 3}),
        json(1.0e308),
        json(-0.0),
        json::array({json::object(), nullptr}),
        json{{"nonce_prefix", json::binary({1})}},
        json{{"nonce_prefix", "01020304"}, {"share_target", 1.5}},
        bad_utf8,
    };
    for (const auto& v : values) {
        EXPECT_NO_THROW({
            auto job = job_from_template(v, false);
            EXPECT_FALSE(job.has_value());
        });
        EXPECT_NO_THROW((void)json_value_text(v));
        EXPECT_NO_THROW((void)template_mining_hash(v));
    }
    auto job = job_from_template(bad_utf8, false);
    ASSERT_FALSE(job.has_value());
    // The prefix is decoded before anything else, so the first bad byte is reported at position 0
    // and shown escaped as \xff.
    EXPECT_TRUE(job.error().starts_with("template invalide: Invalid character '\\xff' at position 0 ("));
    EXPECT_NE(job.error().find("\uFFFD"), std::string::npos);  // invalid bytes replaced in the JSON text
}

TEST(ParseHex32, TrimsStripsAndChecksLength) {
    // The tab and the trailing space are trimmed, then both 0x prefixes are stripped, leaving 64
    // digits.
    auto ok = parse_hex32("\t0x0x" + HASH_HEX + " ");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(hex_encode(*ok), HASH_HEX);
    struct Case {
        std::string in, error;
    };
    // The length counts bytes, so 62 zeros plus the two-byte é make 64 and reach the character
    // check, which names é at position 62. The '-' case likewise passes the length and fails on
    // its character.
    const std::vector<Case> cases = {
        {"", "attendu 64 chiffres hex, reçu 0"},
        {"0x  0x", "attendu 64 chiffres hex, reçu 4"},  // blanks behind a removed 0x are not trimmed
        {HASH_HEX + "0", "attendu 64 chiffres hex, reçu 65"},
        {"0X" + HASH_HEX, "attendu 64 chiffres hex, reçu 66"},
        {std::string(62, '0') + "\u00e9", "Invalid character '\u00e9' at position 62"},
        {std::string(10, '0') + "-" + std::string(53, '0'), "Invalid character '-' at position 10"},
    };
    for (const auto& c : cases) {
        auto v = parse_hex32(c.in);
        ASSERT_FALSE(v.has_value()) << c.in;
        EXPECT_EQ(v.error(), c.error);
    }
}

TEST(TemplateMiningHash, StringMemberOnly) {
    // The string comes back unchanged, spaces included. Only a string member counts, and anything
    // else, a non-object included, gives the same absent message.
    EXPECT_EQ(template_mining_hash(json{{"mining_hash", " ab "}}).value(), " ab ");
    for (const json& t : {json{{"mining_hash", 5}}, json::object(), json::array({"mining_hash"}), json(nullptr)}) {
        auto v = template_mining_hash(t);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), "champ mining_hash absent");
    }
}

TEST(JsonValueText, CompactWithOuterQuotesRemoved) {
    struct Case {
        json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {json("123"), "123"},
        {json(1.5), "1.5"},
        {json(1024), "1024"},
        {json(-3), "-3"},
        {json(true), "true"},
        {json(nullptr), "null"},
        {json("a\nb"), "a\\nb"},             // escapes stay in JSON form
        {json("\"quoted\""), "\\\"quoted\\"},  // every outer quote goes, escapes stay
        {json(""), ""},
        {json::parse(R"({"k": "v", "a": [1, 2]})"), R"({"a":[1,2],"k":"v"})"},
        {json::parse(R"(["x"])"), R"(["x"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_value_text(c.value), c.text) << c.value.dump();
}

TEST(JobIdBase, TextBeforeFirstHash) {
    struct Case {
        std::string id, base;
    };
    // The base is everything before the first '#', or the whole id when there is none; a leading
    // '#' gives an empty base.
    const std::vector<Case> cases = {
        {"abc#2", "abc"}, {"abc", "abc"}, {"#x", ""}, {"a#b#c", "a"}, {"", ""}, {"abc#", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(job_id_base(c.id), c.base) << c.id;
}

}  // namespace
}  // namespace vzo
