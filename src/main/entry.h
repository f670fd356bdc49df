// The program entry: arguments, the global --force-path, the path check and dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "main/vector_path.h"

namespace vzo {

inline constexpr std::string_view USAGE_TEXT =
    "usage: ve-zud-odode [--force-path avx2|avx512] mine --pool <url> --address <SS58> [options]\n"
    "       ve-zud-odode [--force-path avx2|avx512] verify <vectors.txt>\n"
    "       ve-zud-odode [--force-path avx2|avx512] bench <threads> <seconds> [target_hi_hex]\n"
    "       ve-zud-odode selftest [n]        (cross-check both paths bit for bit)\n";
static_assert(USAGE_TEXT.size() == 326);

struct ForcePathArgs {
    ForcePath force = ForcePath::None;
    std::vector<std::string> command_args;
};

// Removes every "--force-path VALUE" pair (the last valid one wins). The first bad value
// gives the complete message for standard error, line feed included.
tl::expected<ForcePathArgs, std::string> parse_force_path(const std::vector<std::string>& args);

// The two standard-error lines of a refused path choice: the refusal, then "CPU seen: ...".
std::string refusal_message(std::string_view refusal, const CpuFeatures& features);

// The "P3_ZERO ..." line for these kernel results, and whether they match the compiled-in value.
struct P3ZeroCheck {
    bool exact;
    std::string line;
};
P3ZeroCheck p3_zero_report(VectorPath path, const std::array<std::uint64_t, 12>& values);
// Runs the zero-state check on the path and prints its line; false on a mismatch.
bool check_p3_zero(VectorPath path);

// The whole program; gives the exit status.
int run_main(int argc, char** argv);

}  // namespace vzo
