#include "main/entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "main/commands.h"
#include "main/mine.h"
#include "text/text.h"
#include "ui/term.h"
#include "zvv/constants.h"

namespace vzo {

tl::expected<ForcePathArgs, std::string> parse_force_path(const std::vector<std::string>& args) {
    ForcePathArgs out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--force-path") {
            out.command_args.push_back(args[i]);
            continue;
        }
        // The next argument is the value whatever it looks like; none at all reads as empty.
        std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
        ++i;
        if (value == "avx2") {
            out.force = ForcePath::Avx2;
        } else if (value == "avx512" || value == "avx-512") {
            out.force = ForcePath::Avx512;
        } else {
            return tl::unexpected(fmt::format("--force-path expects « avx2 » or « avx512 » (got « {} »)\n", value));
        }
    }
    return out;
}

P3ZeroCheck p3_zero_report(VectorPath path, const std::array<std::uint64_t, 12>& values) {
    // Compared as the 96 little-endian bytes; on this little-endian target that is the array's memory.
    bool exact = std::memcmp(values.data(), zvv::P3_ZERO_EXPECTED, sizeof(std::uint64_t) * 12) == 0;
    return {exact, fmt::format("P3_ZERO (permutation of the zero state, {} lanes): {}\n", path_lanes(path),
                               exact ? "EXACT" : "FAUX")};
}

bool check_p3_zero(VectorPath path) {
    P3ZeroCheck check = p3_zero_report(path, p3_zero(path));
    print_out(check.line);
    return check.exact;
}

std::string refusal_message(std::string_view refusal, const CpuFeatures& f) {
    return fmt::format("{}\nCPU seen: avx2={} avx512f={} avx512dq={} avx512bw={} avx512vl={}\n", refusal, f.avx2,
                       f.avx512f, f.avx512dq, f.avx512bw, f.avx512vl);
}

namespace {

int dispatch_mine(const std::vector<std::string>& command_args, VectorPath path) {
    MineOptions options = parse_mine_options(command_args);
    auto result = run_mine(path == VectorPath::Avx2, std::move(options));
    int status = 0;
    if (!result) {
        print_err(fmt::format("error: {}\n", result.error().display()));
        status = 1;
    }
    // The getwork thread may still sit in a long poll; leave without running static
    // destructors under its feet. Every line already went out through write(2).
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

int run_main(int argc, char** argv) {
    // A closed stdout must surface as a failed write, not kill the process silently.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            print_err(fmt::format("argument {} is not valid UTF-8\n", i));
            return 2;
        }
    }

    auto parsed = parse_force_path(args);
    if (!parsed) {
        print_err(parsed.error());
        return 2;
    }
    const std::vector<std::string>& command_args = parsed->command_args;
    const std::string command = command_args.empty() ? std::string() : command_args.front();

    if (command == "selftest") return run_selftest(command_args);

    const CpuFeatures& features = cpu_features();
    auto choice = choose_vector_path(parsed->force, features);
    if (!choice) {
        print_err(refusal_message(choice.error(), features));
        return 2;
    }
    print_out(fmt::format("path: {}\n", choice->text));
    if (!check_p3_zero(choice->path)) return 1;

    if (command == "verify") return run_verify(command_args, choice->path);
    if (command == "bench") return run_bench(command_args, choice->path);
    if (command == "mine") return dispatch_mine(command_args, choice->path);
    print_out(USAGE_TEXT);
    return 0;
}

}  // namespace vzo
