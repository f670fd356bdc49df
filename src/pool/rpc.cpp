#include "pool/rpc.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "text/text.h"

namespace vzo {

using nlohmann::json;

RpcError RpcError::network(std::string text) {
    RpcError e;
    e.kind = Kind::Network;
    e.text = std::move(text);
    return e;
}

RpcError RpcError::rpc(std::int64_t code, std::string message, nlohmann::json data) {
    RpcError e;
    e.kind = Kind::Rpc;
    e.code = code;
    e.message = std::move(message);
    e.data = std::move(data);
    return e;
}

std::string fmt_rpc_error(const RpcError& err) {
    // Both texts may come from the pool (an error body, a template, a message).
    if (err.kind == RpcError::Kind::Network) return fmt::format("réseau: {}", escape_controls(err.text));
    return fmt::format("RPC {}: {}", err.code, escape_controls(err.message));
}

// ---------------------------------------------------------------------------------------------
// Bounded JSON reading

namespace {

// Line (1-based) and column (characters read on that line) after `consumed` bytes.
std::pair<std::size_t, std::size_t> text_position(std::string_view text, std::size_t consumed) {
    const std::string_view read = text.substr(0, std::min(consumed, text.size()));
    const std::size_t last_nl = read.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    return {line, char_count(last_nl == std::string_view::npos ? read : read.substr(last_nl + 1))};
}

std::string read_failure(std::string_view text, std::string_view fault, std::size_t consumed) {
    const auto [line, column] = text_position(text, consumed);
    return fmt::format("Failed to read JSON: {} at line {} column {}", fault, line, column);
}

// Bytes read up to and including the first bracket that opens level JSON_MAX_DEPTH + 1.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_MAX_DEPTH) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// The parser's own wording translated into short fault names; user data quoted by the
// parser ("last read: '...'") is removed first so it cannot steer the classification.
std::string fault_name(int id, std::string what, const std::string& last_token) {
    if (id == 406) return "number out of range";
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
    const auto has = [&](const char* needle) { return what.find(needle) != std::string::npos; };
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("unexpected end of input")) {
        if (has("while parsing array")) return "EOF while parsing a list";
        if (has("while parsing object")) return "EOF while parsing an object";
        return "EOF while parsing a value";
    }
    if (has("expected end of input")) return "trailing characters";
    if (has("ill-formed UTF-8") || has("surrogate")) return "invalid unicode code point";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) {
        return "invalid escape";
    }
    if (has("invalid number")) return "invalid number";
    if (has("while parsing object key")) return "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("while parsing object")) return "expected `,` or `}`";
    return "expected value";
}

// Builds the value through the library's own DOM builder, refusing to open a container
// beyond JSON_MAX_DEPTH or to build more than JSON_MAX_VALUES values, and keeping the first
// error instead of throwing.
class BoundedSax {
public:
    explicit BoundedSax(json& root) : dom_(root, false) {}

    bool null() { return add() && dom_.null(); }
    bool boolean(bool v) { return add() && dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return add() && dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return add() && dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return add() && dom_.number_float(v, s); }
    bool string(json::string_t& v) { return add() && dom_.string(v); }
    bool binary(json::binary_t& v) { return add() && dom_.binary(v); }
    bool key(json::string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        failed_ = true;
        position_ = position;
        fault_ = fault_name(ex.id, ex.what(), last_token);
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool too_many() const { return too_many_; }
    bool failed() const { return failed_; }
    std::size_t position() const { return position_; }
    const std::string& fault() const { return fault_; }

private:
    bool add() {
        if (++values_ > JSON_MAX_VALUES) {
            too_many_ = true;
            return false;
        }
        return true;
    }
    bool open() {
        if (++depth_ > JSON_MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        return add();
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool too_deep_ = false;
    bool too_many_ = false;
    bool failed_ = false;
    std::size_t position_ = 0;
    std::string fault_;
};

}  // namespace

tl::expected<json, std::string> parse_json_text(std::string_view text) {
    // The library would skip a byte-order mark; JSON allows none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return tl::unexpected(read_failure(text, "expected value", 1));
    json root;
    BoundedSax sax(root);
    bool ok = false;
    try {
        ok = json::sax_parse(text.data(), text.data() + text.size(), &sax, json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return tl::unexpected(fmt::format("Failed to read JSON: {}", ex.what()));
    }
    if (ok && !sax.failed() && !sax.too_deep() && !sax.too_many()) return root;
    if (sax.too_many()) return tl::unexpected(std::string("Failed to read JSON: too many values"));
    if (sax.too_deep()) {
        return tl::unexpected(read_failure(text, "recursion limit exceeded", too_deep_offset(text)));
    }
    if (sax.failed()) return tl::unexpected(read_failure(text, sax.fault(), sax.position()));
    return tl::unexpected(read_failure(text, "expected value", text.size()));
}

// ---------------------------------------------------------------------------------------------
// Envelope and reply

std::string encode_rpc_request(std::uint64_t id, std::string_view method, const json& params) {
    // std::map objects keep the keys sorted; invalid UTF-8 from a caller is replaced, never thrown.
    json request = json::object();
    request["id"] = id;
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = params;
    return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

tl::expected<json, RpcError> decode_rpc_reply(int status, std::string_view body) {
    if (status >= 400) {
        if (body.size() > ERROR_BODY_MAX_BYTES) body = {};
        return tl::unexpected(
            RpcError::network(fmt::format("HTTP {}: {}", status, utf8_lossy_prefix(body, HTTP_ERROR_BODY_CHARS))));
    }
    if (body.size() > REPLY_BODY_MAX_BYTES) {
        return tl::unexpected(RpcError::network("JSON illisible: Failed to read JSON: response too big"));
    }
    auto parsed = parse_json_text(body);
    if (!parsed) return tl::unexpected(RpcError::network("JSON illisible: " + parsed.error()));
    json& reply = *parsed;
    if (reply.is_object()) {
        if (const auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
            std::int64_t code = 0;
            std::string message;
            json data;
            if (err->is_object()) {
                if (const auto c = err->find("code"); c != err->end()) {
                    if (c->is_number_unsigned()) {
                        const auto u = c->get<std::uint64_t>();
                        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                            code = static_cast<std::int64_t>(u);
                        }
                    } else if (c->is_number_integer()) {
                        code = c->get<std::int64_t>();
                    }
                }
                if (const auto m = err->find("message"); m != err->end() && m->is_string()) {
                    message = m->get<std::string>();
                }
                if (const auto d = err->find("data"); d != err->end()) data = std::move(*d);
            }
            return tl::unexpected(RpcError::rpc(code, std::move(message), std::move(data)));
        }
        if (const auto res = reply.find("result"); res != reply.end()) return std::move(*res);
    }
    return tl::unexpected(RpcError::network("réponse sans result"));
}

// ---------------------------------------------------------------------------------------------
// HTTP transport

void rpc_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle easy handles of one client. At most one is kept (with its kept-alive connection);
// concurrent calls each take their own handle, and the surplus is closed when they finish.
class HttpAgent {
public:
    ~HttpAgent() {
        for (CURL* h : idle_) curl_easy_cleanup(h);
    }

    CURL* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.empty()) {
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

private:
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

PoolClient::PoolClient(std::string url, std::string address, std::string worker,
                       std::chrono::milliseconds overall_timeout, bool is_dev)
    : url_(std::move(url)),
      address_(std::move(address)),
      worker_(std::move(worker)),
      is_dev_(is_dev),
      agent_(std::make_unique<HttpAgent>()) {
    rpc_global_init();
    timeout_ms_ = std::max<std::int64_t>(overall_timeout.count(), 1);
}

PoolClient::~PoolClient() = default;

namespace {

constexpr const char* NO_TLS_TEXT = "cannot make HTTPS request because no TLS backend is configured";
constexpr const char* NO_REPLY_TEXT = "Empty reply from server";
constexpr int MAX_REDIRECTS = 5;
// Library versions differ in the width of their time-out field; an int fits all (about 24.8 days).
constexpr std::int64_t CURL_TIMEOUT_MAX_MS = INT_MAX;

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Only an absolute http:// URL is used as given; the library would otherwise guess a scheme for
// "host:port". Leading and trailing blanks and control characters are ignored, as URL parsers do.
tl::expected<std::string, std::string> checked_url(std::string_view url) {
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    if (starts_with_nocase(url, "https:")) return tl::unexpected(std::string(NO_TLS_TEXT));
    const auto colon = url.find("://");
    const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
    const bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
    if (!scheme_ok) return tl::unexpected(std::string("invalid URL: it must begin with http://"));
    if (!starts_with_nocase(scheme, "http") || scheme.size() != 4) {
        return tl::unexpected(fmt::format("unsupported URL scheme \"{}\": only http is supported", scheme));
    }
    std::string text(url);
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return tl::unexpected(std::string("invalid URL: out of memory"));
    const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0);
    curl_url_cleanup(parsed);
    if (rc != CURLUE_OK) return tl::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    return text;
}

// Milliseconds from now to `deadline`, none left as 0, saturating instead of overflowing.
std::int64_t ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
}

struct Exchange {
    std::string body;            // of an error status, only its first ERROR_BODY_KEPT_BYTES
    std::size_t body_bytes = 0;  // received of the current response's body
    std::size_t head_bytes = 0;  // header lines of every response of the exchange
    long status = 0;             // of the response whose head is being or was read
    bool head_done = false;
    bool too_big = false;
    bool head_too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::string_view line(data, size * n);
    x->head_bytes += line.size();
    if (x->head_bytes > REPLY_HEAD_MAX_BYTES) {
        x->head_too_big = true;
        return 0;  // aborts the transfer
    }
    if (line.substr(0, 5) == "HTTP/") {
        x->head_done = false;
        x->body.clear();
        x->body_bytes = 0;
        const auto sp = line.find(' ');
        x->status = 0;
        for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9' && x->status < 1000; ++i) {
            x->status = x->status * 10 + (line[i] - '0');
        }
    } else if (line == "\r\n" || line == "\n") {
        x->head_done = true;
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    const bool error = x->status >= 400;
    if (x->body_bytes + len > (error ? ERROR_BODY_MAX_BYTES : REPLY_BODY_MAX_BYTES)) {
        x->too_big = true;
        return 0;  // aborts the transfer
    }
    x->body_bytes += len;
    const std::size_t keep =
        error ? std::min(len, ERROR_BODY_KEPT_BYTES - std::min(x->body.size(), ERROR_BODY_KEPT_BYTES)) : len;
    x->body.append(data, keep);
    return len;
}

// The request body, handed to the library piece by piece. The library goes again on a fresh
// connection when a reused one dies without a reply byte; it then asks to rewind the body only
// when body bytes were already written, and that rewind is refused: a request the pool may have
// received is never sent twice by the transport. A request found unwritable on a dead kept-alive
// connection is still sent on the new one.
struct BodySource {
    std::string_view data;
    std::size_t offset = 0;
    bool handed_out = false;  // some bytes went to the library during this transfer
    bool refused_rewind = false;
};

size_t read_body(char* buffer, size_t size, size_t n, void* user) {
    auto* b = static_cast<BodySource*>(user);
    const std::size_t take = std::min(size * n, b->data.size() - b->offset);
    std::memcpy(buffer, b->data.data() + b->offset, take);
    b->offset += take;
    b->handed_out = b->handed_out || take > 0;
    return take;
}

int seek_body(void* user, curl_off_t offset, int origin) {
    auto* b = static_cast<BodySource*>(user);
    if (origin == SEEK_SET && offset == 0 && !b->handed_out) return CURL_SEEKFUNC_OK;
    b->refused_rewind = true;
    return CURL_SEEKFUNC_CANTSEEK;
}

// Called before every request the library makes within one transfer: a retry that did not ask
// for a rewind wrote no body byte, so whatever was read into its buffer is read again.
int before_request(void* user, char*, char*, int, int) {
    static_cast<BodySource*>(user)->offset = 0;
    return CURL_PREREQFUNC_OK;
}

// Failures that can only happen after a complete response head, while its body is read.
bool is_body_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// One HTTP exchange on `h`: a POST of `body`, or a body-less GET after a 301/302/303.
tl::expected<json, RpcError> exchange_once(CURL* h, const std::string& url, const std::string* body, long timeout_ms,
                                           Exchange& x, char* errbuf) {
    curl_easy_reset(h);
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, see rpc_call
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "ureq/2.12.1");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

    BodySource source;
    if (body != nullptr) source.data = *body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: */*");
    if (body != nullptr) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &source);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &source);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (rc == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        x.status = code;
        return json();  // the caller decodes
    }
    if (source.refused_rewind) {
        // The same words as for a fresh connection closed after the request.
        return tl::unexpected(RpcError::network(NO_REPLY_TEXT));
    }
    const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (x.head_too_big) {
        return tl::unexpected(
            RpcError::network(fmt::format("Too large response headers: over {} bytes", REPLY_HEAD_MAX_BYTES)));
    }
    if (x.too_big) {
        if (x.status >= 400) return tl::unexpected(RpcError::network(fmt::format("HTTP {}: ", x.status)));
        return tl::unexpected(RpcError::network("JSON illisible: Failed to read JSON: response too big"));
    }
    if (x.head_done && is_body_failure(rc)) {
        // The head arrived: an error status keeps its meaning with an empty body; a broken
        // success body is an unreadable reply.
        if (x.status >= 400) return tl::unexpected(RpcError::network(fmt::format("HTTP {}: ", x.status)));
        if (rc == CURLE_OPERATION_TIMEDOUT) return tl::unexpected(RpcError::network("JSON illisible: " + text));
        return tl::unexpected(RpcError::network("JSON illisible: Failed to read JSON: " + text));
    }
    return tl::unexpected(RpcError::network(text));
}

}  // namespace

// Redirects: a POST answered 301, 302 or 303 is repeated as a body-less GET to the new
// location (as is any redirect of that GET), at most MAX_REDIRECTS times; a 307 or 308 to a
// POST is not followed, so a share is never posted twice, and its body is decoded as the reply.
tl::expected<json, RpcError> rpc_call(PoolClient& client, std::string_view method, const json& params) {
    const std::uint64_t id = client.next_id_.fetch_add(1);
    const std::string body = encode_rpc_request(id, method, params);

    std::string url = client.url_;
    // A time-out too long for the clock means no deadline before the clock's end.
    const auto start = std::chrono::steady_clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
    const auto deadline = client.timeout_ms_ >= room.count() ? std::chrono::steady_clock::time_point::max()
                                                             : start + std::chrono::milliseconds(client.timeout_ms_);
    CURL* h = client.agent_->take();
    if (h == nullptr) return tl::unexpected(RpcError::network("failed to create an HTTP handle"));
    char errbuf[CURL_ERROR_SIZE];

    tl::expected<json, RpcError> outcome = tl::unexpected(RpcError::network("too many redirects"));
    bool post = true;
    for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
        auto target = checked_url(url);
        if (!target) {
            outcome = tl::unexpected(RpcError::network(std::move(target.error())));
            break;
        }
        const std::int64_t left = ms_until(deadline);
        if (left <= 0) {
            outcome = tl::unexpected(RpcError::network("timed out following redirects"));
            break;
        }
        Exchange x;
        auto done = exchange_once(h, *target, post ? &body : nullptr, std::min<std::int64_t>(left, CURL_TIMEOUT_MAX_MS),
                                  x, errbuf);
        if (!done) {
            outcome = std::move(done);
            break;
        }
        const long st = x.status;
        const bool follow = st == 301 || st == 302 || st == 303 || (!post && (st == 307 || st == 308));
        char* location = nullptr;
        if (follow) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!follow || location == nullptr) {
            outcome = decode_rpc_reply(static_cast<int>(st), x.body);
            break;
        }
        url = location;
        post = false;
    }
    client.agent_->give_back(h);
    return outcome;
}

}  // namespace vzo
