// Pure parts of the JSON-RPC client: envelope, reply decoding, bounded JSON reading, error texts.
#include <gtest/gtest.h>

#include <string>

#include "pool/rpc.h"

namespace vzo {
namespace {

using nlohmann::json;

TEST(RpcEnvelope, CompactSortedAndNumbersRoundTrip) {
    const json params = {{"worker", "rig-é"}, {"address", "addr"}, {"wait_ms", 20000},
                         {"hashrate", 1000.0},  {"z", {{"b", 12345.678}, {"a", -1}}},
                         {"ctl", "a\"b\\c\n\x01"}};
    EXPECT_EQ(encode_rpc_request(7, "zelmora_getBlockTemplate", params),
              R"({"id":7,"jsonrpc":"2.0","method":"zelmora_getBlockTemplate","params":{"address":"addr",)"
              R"("ctl":"a\"b\\c\n\u0001","hashrate":1000.0,"wait_ms":20000,"worker":"rig-é",)"
              R"("z":{"a":-1,"b":12345.678}}})");
    // Shortest text that reads back to the same double.
    for (double v : {0.1, 1.0 / 3.0, 1e21, 123456789.125, 5e-324}) {
        const std::string body = encode_rpc_request(1, "m", json{{"x", v}});
        EXPECT_EQ(json::parse(body)["params"]["x"].get<double>(), v) << body;
    }
    // The largest id is written as a bare unsigned integer.
    EXPECT_EQ(encode_rpc_request(18446744073709551615ull, "m", json::object()),
              R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"m","params":{}})");
    // Bad UTF-8 from a caller never makes the envelope fail.
    EXPECT_NO_THROW(encode_rpc_request(1, "m", json{{"w", std::string("\xff")}}));
}

TEST(RpcErrorText, BothKinds) {
    EXPECT_EQ(fmt_rpc_error(RpcError::network("HTTP 503: busy")), "réseau: HTTP 503: busy");
    EXPECT_EQ(fmt_rpc_error(RpcError::rpc(-32012, "duplicate share", json())), "RPC -32012: duplicate share");
    EXPECT_EQ(fmt_rpc_error(RpcError::rpc(0, "", json())), "RPC 0: ");
    EXPECT_TRUE(RpcError::network("x").is_network());
    EXPECT_FALSE(RpcError::rpc(1, "", json()).is_network());
}

TEST(JsonReading, FaultsAndPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n", "EOF while parsing a value at line 2 column 0"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"hello", "expected value at line 1 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"result\":1} x", "trailing characters at line 1 column 14"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-", "invalid number at line 1 column 1"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
        // User text that echoes the parser's own wording does not change the verdict.
        {"\"expected end of input", "EOF while parsing a string at line 1 column 22"},
    };
    for (const auto& c : cases) {
        const auto r = parse_json_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), "Failed to read JSON: " + c.error) << c.text;
    }
    for (const char* ok : {"{} \t\r\n", "null", "[1,{\"a\":[]}]", "\"\xC3\xA9\""}) {
        EXPECT_TRUE(parse_json_text(ok).has_value()) << ok;
    }
}

TEST(JsonReading, NestingIsBoundedBeforeAnythingIsBuilt) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_text(nested(JSON_MAX_DEPTH)).has_value());
    EXPECT_EQ(parse_json_text(nested(JSON_MAX_DEPTH + 1)).error(),
              "Failed to read JSON: recursion limit exceeded at line 1 column 129");
    // Brackets inside strings do not count; objects count like arrays.
    EXPECT_TRUE(parse_json_text("[\"" + std::string(1000, '[') + "\"]").has_value());
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"k\":";
    EXPECT_EQ(parse_json_text(objects).error(), "Failed to read JSON: recursion limit exceeded at line 1 column 641");
    // A syntax error before the limit is reported as such.
    EXPECT_EQ(parse_json_text("[x" + std::string(500, '[')).error(), "Failed to read JSON: expected value at line 1 column 2");
    const std::string huge(1'000'000, '[');
    EXPECT_EQ(parse_json_text(huge).error(), "Failed to read JSON: recursion limit exceeded at line 1 column 129");
}

TEST(JsonReading, ValueCountIsBoundedBeforeAnythingIsBuilt) {
    // Every value counts: the containers, their elements and member values (not the keys).
    const auto zeros = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "0" : ",0";
        return s + "]";
    };
    EXPECT_TRUE(parse_json_text(zeros(JSON_MAX_VALUES - 1)).has_value());
    EXPECT_EQ(parse_json_text(zeros(JSON_MAX_VALUES)).error(), "Failed to read JSON: too many values");
    const auto members = [](std::size_t n) {
        std::string s = "{";
        for (std::size_t i = 0; i < n; ++i) s += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":{}";
        return s + "}";
    };
    EXPECT_TRUE(parse_json_text(members(JSON_MAX_VALUES - 1)).has_value());
    EXPECT_EQ(parse_json_text(members(JSON_MAX_VALUES)).error(), "Failed to read JSON: too many values");
    EXPECT_EQ(decode_rpc_reply(200, "{\"result\":" + zeros(JSON_MAX_VALUES) + "}").error().text,
              "JSON illisible: Failed to read JSON: too many values");
    // A syntax error met before the bound keeps its own text.
    EXPECT_EQ(parse_json_text("[0,x," + zeros(JSON_MAX_VALUES)).error(),
              "Failed to read JSON: expected value at line 1 column 4");
}

TEST(RpcReply, DecodeSizeLimits) {
    EXPECT_EQ(decode_rpc_reply(500, std::string(ERROR_BODY_MAX_BYTES, 'a')).error().text,
              "HTTP 500: " + std::string(HTTP_ERROR_BODY_CHARS, 'a'));
    EXPECT_EQ(decode_rpc_reply(500, std::string(ERROR_BODY_MAX_BYTES + 1, 'a')).error().text, "HTTP 500: ");
    std::string big = "{\"result\":\"" + std::string(REPLY_BODY_MAX_BYTES, 'x') + "\"}";
    EXPECT_EQ(decode_rpc_reply(200, big).error().text, "JSON illisible: Failed to read JSON: response too big");
}

}  // namespace
}  // namespace vzo
