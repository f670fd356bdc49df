// The `mine` option scan, the option list and the processor count behind the --threads default.
#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "main/mine.h"
#include "text/text.h"
#include "ui/term.h"

namespace vzo {

namespace {

// Compares ASCII letters case-insensitively; the cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float grammar: [sign] (inf | infinity | nan | digits[.digits] with one digit at least)
// [(e|E) [sign] digits]. strtod alone would also take hex floats and leading blanks.
bool valid_f64_syntax(std::string_view s) {
    std::size_t i = 0;
    // The sign is skipped before the inf/nan names are compared, so "-Infinity" and "+nan" pass
    // while "infx" does not.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view body = s.substr(i);
    if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") || equals_ignore_case(body, "nan"))
        return true;
    std::size_t digits = 0;
    bool dot = false;
    // Only the first dot is taken, so "1." and ".5" pass, but in "1.2.3" the second dot ends the
    // loop, is not an exponent mark, and the text is refused; "." alone fails on zero digits.
    for (; i < s.size(); ++i) {
        if (is_digit(s[i])) {
            ++digits;
        } else if (s[i] == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    // The exponent needs at least one digit and must end the text, so "1e" and "1e5x" are refused.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) ++exp_digits;
    return exp_digits > 0 && i == s.size();
}

enum class OptionKind { Flag, Text, U64, F64 };

struct OptionDef {
    std::string_view name;
    OptionKind kind;
};

// The kind of each entry decides how scan_mine_options reads it; every U64 name needs a branch in
// u64_field, because the scan writes through the pointer that u64_field returns without checking
// it.
constexpr OptionDef OPTIONS[] = {
    {"--pool", OptionKind::Text},           {"--address", OptionKind::Text},
    {"--worker", OptionKind::Text},         {"--threads", OptionKind::U64},
    {"--wait-ms", OptionKind::U64},         {"--stats-every", OptionKind::U64},
    {"--submit-threads", OptionKind::U64},  {"--submit-queue", OptionKind::U64},
    {"--hashrate-hint", OptionKind::F64},   {"--dev-address", OptionKind::Text},
    {"--dev-fee-period-s", OptionKind::U64}, {"--no-dev-fee", OptionKind::Flag},
};

// Only exact matches count: there is no "--name=value" form and no abbreviation.
const OptionDef* find_option(std::string_view arg) {
    for (const auto& def : OPTIONS) {
        if (def.name == arg) return &def;
    }
    return nullptr;
}

std::uint64_t* u64_field(MineOptions& o, std::string_view name) {
    if (name == "--threads") return &o.threads;
    if (name == "--wait-ms") return &o.wait_ms;
    if (name == "--stats-every") return &o.stats_every;
    if (name == "--submit-threads") return &o.submit_threads;
    if (name == "--submit-queue") return &o.submit_queue;
    if (name == "--dev-fee-period-s") return &o.dev_fee_period_s;
    return nullptr;
}

void store_text(MineOptions& o, std::string_view name, const std::string& value) {
    if (name == "--pool") o.pool = value;
    else if (name == "--address") o.address = value;
    else if (name == "--worker") o.worker = value;
    else if (name == "--dev-address") o.dev_address = value;
}

// Reads the whole file in binary mode; none when it cannot be opened or the stream goes bad while
// reading.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// ceil(quota / period), none for "max", -1 or anything unreadable.
std::optional<std::uint64_t> quota_cpus(std::string_view quota, std::string_view period) {
    // Rounds up: a quota of 150000 over a period of 100000 gives 1 + 1 = 2 CPUs. A zero quota or
    // zero period gives none rather than a limit of 0.
    const auto q = parse_u64(trim_ws(quota));
    const auto p = parse_u64(trim_ws(period));
    if (!q || !p || *p == 0 || *q == 0) return std::nullopt;
    return *q / *p + (*q % *p != 0 ? 1 : 0);
}

// None stands for "no limit", so it gives way to any known value.
std::optional<std::uint64_t> min_opt(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The directory itself and each ancestor up to `base`.
std::vector<std::string> dirs_up_to(const std::string& base, std::string_view rel) {
    std::vector<std::string> dirs;
    std::string path(rel);
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        dirs.push_back(base + path);
        if (path.empty()) break;
        const auto slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return dirs;
}

// Doubles the mask size from 1024 up to 65536 CPUs while the kernel answers EINVAL; 0 means the
// count is unknown, and available_processors turns that into 1.
std::uint64_t affinity_count() {
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<std::uint64_t>(count) : 0;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return 0;  // EINVAL: the kernel's mask is wider than ours
    }
    return 0;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) {
    if (!valid_f64_syntax(text)) return std::nullopt;
    // Syntax checked above, so strtod (C locale: the program never calls setlocale) reads it whole;
    // an overflow gives ±HUGE_VAL, which is the infinity that is wanted.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

// Each line's space count is fixed by hand rather than computed from the option's width, so
// renaming an option needs its count changed too; lead and pad are both seven characters.
std::string mine_options_text() {
    const auto line = [](std::string_view lead, std::string_view option, std::size_t spaces,
                         std::string_view description) {
        return fmt::format("{}{}{}{}\n", lead, option, std::string(spaces, ' '), description);
    };
    constexpr std::string_view pad = "       ";
    std::string out;
    out += line("mine : ", "--pool <url>", 12, fmt::format("getwork URL of the pool (default {})", DEFAULT_POOL_URL));
    out += line(pad, "--address <SS58>", 7, "credited Zelmora address (REQUIRED)");
    out += line(pad, "--worker <name>", 8, "worker name (default: hostname)");
    out += line(pad, "--threads <N>", 10, "worker threads (default: all available cores)");
    out += line(pad, "--wait-ms <ms>", 9, "getBlockTemplate long-poll (default 20000)");
    out += line(pad, "--stats-every <s>", 6, "stats period (default 10)");
    out += line(pad, "--submit-threads <N>", 3, "max concurrent HTTP submissions (default 4)");
    out += line(pad, "--submit-queue <N>", 5, "max pending candidates, weakest dropped beyond (default 64)");
    out += line(pad, "--hashrate-hint <H/s>", 2, "hashrate announced until measured (default 0)");
    out += line(pad, "--dev-address <SS58>", 3, "override the dev fee address (testing)");
    out += line(pad, "--dev-fee-period-s <s>", 1, "dev fee period, multiple of 100 (default 1000 = 970 s + 30 s)");
    out += line(pad, "--no-dev-fee", 11, "internal rigs only (requires ZAZEDO_VUZUDUZA=1)");
    return out;
}

void print_mine_options() { print_out(mine_options_text()); }

// Scanning starts at index 1 to skip "mine". A repeated option overwrites its earlier value, and a
// value is taken as is even when it starts with "--": "--pool --address" stores "--address" as the
// pool.
tl::expected<MineOptions, std::string> scan_mine_options(const std::vector<std::string>& command_args,
                                                         std::uint64_t processors) {
    MineOptions options;
    options.threads = processors;
    for (std::size_t i = 1; i < command_args.size();) {
        const std::string& arg = command_args[i];
        const OptionDef* def = find_option(arg);
        if (def == nullptr) return tl::unexpected(fmt::format("unknown option: {}", arg));
        // --no-dev-fee is the only Flag in OPTIONS, so a Flag always sets that field and takes no
        // value.
        if (def->kind == OptionKind::Flag) {
            options.no_dev_fee = true;
            i += 1;
            continue;
        }
        // With ["mine", "--pool"], i = 1 and 2 >= 2, which gives "--pool expects a value".
        if (i + 1 >= command_args.size()) return tl::unexpected(fmt::format("{} expects a value", arg));
        const std::string& value = command_args[i + 1];
        switch (def->kind) {
            case OptionKind::Text:
                store_text(options, def->name, value);
                break;
            case OptionKind::U64: {
                const auto number = parse_u64(value);
                if (!number) return tl::unexpected(fmt::format("invalid {}: {}", def->name, value));
                *u64_field(options, def->name) = *number;
                break;
            }
            case OptionKind::F64: {
                const auto number = parse_f64(value);
                if (!number) return tl::unexpected(fmt::format("invalid {}: {}", def->name, value));
                options.hashrate_hint = *number;
                break;
            }
            // Never reached, because flags are handled before the switch; listed so the switch
            // covers every kind.
            case OptionKind::Flag:
                break;
        }
        i += 2;
    }
    // Checked after the scan, so the default from processors passes and only an explicit
    // "--threads 0" is refused; zero is still accepted for the other numbers.
    if (options.threads == 0) return tl::unexpected(std::string("--threads must be > 0"));
    return options;
}

// Never returns on a refusal: it writes the message, flushes stderr so the message comes before
// the option list, prints the list and exits with status 2.
MineOptions parse_mine_options(const std::vector<std::string>& command_args) {
    auto scanned = scan_mine_options(command_args, available_processors());
    if (scanned) return std::move(*scanned);
    const std::string message = scanned.error() + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    print_mine_options();
    std::exit(2);
}

// Each line of /proc/self/cgroup is read as "id:controllers:path". A v2 entry reads cpu.max, while
// a v1 entry with the cpu controller reads the CFS files; the result is the smallest quota found
// along every path. For example, cpu.max "200000 100000" in the leaf and "max 100000" at the root
// give 2.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::string& cgroup_root, std::string_view proc_self_cgroup) {
    std::optional<std::uint64_t> limit;
    std::istringstream lines{std::string(proc_self_cgroup)};
    std::string entry;
    while (std::getline(lines, entry)) {
        // "hierarchy-id:controllers:path"
        const auto first = entry.find(':');
        if (first == std::string::npos) continue;
        const auto second = entry.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(entry).substr(first + 1, second - first - 1);
        const std::string_view path = std::string_view(entry).substr(second + 1);
        // Hierarchy id "0" with an empty controller list marks the unified (v2) hierarchy; compare
        // checks that the id field is exactly "0".
        if (controllers.empty() && entry.compare(0, first, "0") == 0) {
            for (const auto& dir : dirs_up_to(cgroup_root, path)) {
                const auto text = read_file(dir + "/cpu.max");
                if (!text) continue;
                std::istringstream fields(*text);
                std::string quota, period;
                // cpu.max holds "quota period", and quota may be the word "max", which quota_cpus
                // turns into none.
                fields >> quota >> period;
                limit = min_opt(limit, quota_cpus(quota, period));
            }
            continue;
        }
        bool has_cpu = false;
        std::size_t start = 0;
        // Splits the list on commas: "cpu,cpuacct" yields "cpu" and then "cpuacct", which sets
        // has_cpu. An empty list yields one empty name and stops.
        while (start <= controllers.size()) {
            const auto comma = controllers.find(',', start);
            const auto name = controllers.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                      : comma - start);
            if (name == "cpu") has_cpu = true;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (!has_cpu) continue;
        // Tries the usual v1 mount names; a directory that does not exist is skipped because its
        // files cannot be read.
        for (const char* mount : {"/cpu,cpuacct", "/cpuacct,cpu", "/cpu"}) {
            for (const auto& dir : dirs_up_to(cgroup_root + mount, path)) {
                const auto quota = read_file(dir + "/cpu.cfs_quota_us");
                const auto period = read_file(dir + "/cpu.cfs_period_us");
                // Both files must be readable; an unlimited quota of -1 is left to quota_cpus to
                // turn into none.
                if (!quota || !period) continue;
                limit = min_opt(limit, quota_cpus(*quota, *period));
            }
        }
    }
    return limit;
}

// Takes the smaller of the affinity count and the cgroup limit; an unknown affinity count (0) lets
// the cgroup limit decide alone, and the result is never below 1.
std::uint64_t available_processors() {
    std::uint64_t count = affinity_count();
    if (const auto cgroup = read_file("/proc/self/cgroup")) {
        if (const auto quota = cgroup_cpu_limit("/sys/fs/cgroup", *cgroup)) {
            count = count == 0 ? *quota : std::min(count, *quota);
        }
    }
    return count == 0 ? 1 : count;
}

}  // namespace vzo
