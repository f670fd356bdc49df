/*
 * Checks the hash kernels against a known-answer file. The file is read whole, refused above 64
 * MiB or when it is not valid UTF-8, and split into lines; each non-blank line gives a header, a
 * nonce and an expected hash in hex. The midstates and tails built from these are hashed in one
 * call to hash_batch on the chosen path and compared entry by entry. The result is printed as
 * counts plus the first mismatch, and the exit code is 0 only when nothing differs.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "main/commands.h"
#include "main/entry.h"
#include "text/text.h"
#include "ui/term.h"

namespace vzo {
namespace {

// The first `max` fields separated by runs of white space.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t max) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Stops once `max` fields are collected, so any text after them is never scanned.
    while (i < line.size() && fields.size() < max) {
        if (std::size_t w = white_space_len(line.substr(i)); w > 0) {
            i += w;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && white_space_len(line.substr(i)) == 0) ++i;
        fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// A vectors line takes 322 bytes at least, so 64 MiB is some 200 000 vectors: far more than a
// known-answer file needs, and with the working lists (288 bytes a vector) still a modest peak.
// Anything larger, /dev/zero included, is not a vectors file.
constexpr std::size_t VECTORS_FILE_MAX = std::size_t{64} << 20;

tl::expected<std::string, std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
    std::string text;
    char buf[65536];
    try {
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                // Written as a subtraction so that size + n cannot overflow; text.size() never
                // exceeds the limit, so the subtraction cannot wrap. With 100 bytes below the
                // limit already held, a 65536-byte read is refused.
                if (static_cast<std::size_t>(n) > VECTORS_FILE_MAX - text.size()) {
                    ::close(fd);
                    return tl::unexpected(fmt::format("{}: larger than {} MiB", path, VECTORS_FILE_MAX >> 20));
                }
                text.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                // errno is saved before close, which may overwrite it.
                int err = errno;
                ::close(fd);
                return tl::unexpected(fmt::format("{}: {}", path, std::strerror(err)));
            }
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return tl::unexpected(fmt::format("{}: {}", path, std::strerror(ENOMEM)));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return tl::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path));
    return text;
}

}  // namespace

tl::expected<VerifyInputs, std::string> parse_vectors(std::string_view text) {
    struct Field {
        const char* name;
        std::size_t bytes;
    };
    static constexpr Field FIELDS[3] = {{"header", 32}, {"nonce", 64}, {"expected hash", 64}};

    VerifyInputs in;
    std::size_t file_line = 0;
    std::size_t vector_no = 0;
    std::size_t pos = 0;
    // The `<=` test and the size() + 1 sentinel let a last line with no newline be parsed. A final
    // '\n' yields one empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++file_line;
        std::string_view line = trim_ws(raw);
        if (line.empty()) continue;
        // file_line counts every line, but vector_no counts only non-blank ones, so errors can
        // give both numbers.
        ++vector_no;

        auto fail = [&](std::string problem) {
            return tl::unexpected(fmt::format("vector {} (file line {}): {}", vector_no, file_line, problem));
        };
        std::vector<std::string_view> fields = split_fields(line, 3);
        // Fields past the third are ignored, not rejected.
        if (fields.size() < 3) return fail(fmt::format("expected 3 hex fields, found {}", fields.size()));

        std::array<std::vector<std::uint8_t>, 3> bytes;
        for (std::size_t f = 0; f < 3; ++f) {
            auto decoded = hex_decode(fields[f]);
            if (!decoded) return fail(fmt::format("{}: {}", FIELDS[f].name, decoded.error()));
            if (decoded->size() != FIELDS[f].bytes)
                return fail(fmt::format("{}: expected {} bytes ({} hex digits), got {} bytes", FIELDS[f].name,
                                        FIELDS[f].bytes, FIELDS[f].bytes * 2, decoded->size()));
            bytes[f] = std::move(*decoded);
        }
        in.midstates.push_back(zvv::compute_midstate(bytes[0].data(), bytes[1].data()));
        // The tail is built from nonce bytes 32 to 63.
        in.tails.push_back(zvv::tail_block(bytes[1].data() + 32));
        std::array<std::uint8_t, 64> expected{};
        // Copying 64 bytes is safe because the size check above required exactly 64.
        std::memcpy(expected.data(), bytes[2].data(), 64);
        in.expected.push_back(expected);
    }
    return in;
}

int run_verify(const std::vector<std::string>& command_args, VectorPath path) {
    const std::string file = command_args.size() >= 2 ? command_args[1] : std::string(VERIFY_DEFAULT_FILE);
    auto text = read_text_file(file);
    if (!text) {
        print_err(fmt::format("lecture vectors: {}\n", text.error()));
        return 1;
    }

    // The clock starts after the file is read, so the time covers parsing (with its scalar
    // midstate work) and hashing, but not I/O.
    const auto start = std::chrono::steady_clock::now();
    auto inputs = parse_vectors(*text);
    if (!inputs) {
        print_err(fmt::format("verify: {}\n", inputs.error()));
        return 1;
    }
    const std::size_t n = inputs->midstates.size();
    // Sized to n so the results can be compared index by index with in.expected.
    std::vector<std::array<std::uint8_t, 64>> computed(n, std::array<std::uint8_t, 64>{});
    hash_batch(path, inputs->midstates, inputs->tails, computed);

    std::uint64_t exact = 0, wrong = 0;
    std::string first_mismatch;
    for (std::size_t k = 0; k < n; ++k) {
        if (computed[k] == inputs->expected[k]) {
            ++exact;
            continue;
        }
        if (wrong == 0) {
            // k + 1 is the 1-based vector number among non-blank lines, not the file line.
            first_mismatch = fmt::format("ligne {} : attendu {} obtenu {}", k + 1, hex_encode(inputs->expected[k]),
                                         hex_encode(computed[k]));
        }
        ++wrong;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    print_out(
        fmt::format("verify [{}, {} lanes]: {}/{} exact, {} wrong, {:.1f} ms (1 thread, scalar midstate included)\n",
                    path_name(path), path_lanes(path), exact, n, wrong, ms));
    // An empty file gives "0/0 exact, 0 wrong" and returns 0.
    if (wrong > 0) {
        print_out(fmt::format("first mismatch: {}\n", first_mismatch));
        return 1;
    }
    return 0;
}

}  // namespace vzo
