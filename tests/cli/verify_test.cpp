/*
 * Tests the verify command, first through parse_vectors alone and then by running the binary
 * through run_binary. Lines from the sample vector file are re-laid out (CRLF, blank lines, upper
 * case, extra words, no-break spaces) or corrupted with `corrupt`, and written to a temporary
 * directory. Each run's output is compared against an expected report after the first two output
 * lines are dropped. The VerifyProcess fixture skips when choose_vector_path finds no vector path.
 * It runs each forced-path test once for every path the CPU offers, AVX2 and/or AVX-512.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "main/commands.h"
#include "main/entry.h"
#include "run_binary.h"

namespace vzo {
namespace {

using testing::make_temp_dir;
using testing::read_file;
using testing::run_binary;
using testing::RunOptions;
using testing::shape_match;
using testing::write_file;

// Reads the sample file and keeps only the non-empty lines. The tests treat each kept line as
// three whitespace-separated hex fields: header, nonce and expected hash.
std::vector<std::string> sample_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(VZO_SAMPLE_VECTORS));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The separator follows every line, including the last: {"a","b"} joined with "\n" gives "a\nb\n".
std::string join(const std::vector<std::string>& lines, const std::string& sep) {
    std::string out;
    for (const auto& l : lines) out += l + sep;
    return out;
}

// Extracts whitespace-separated words index+1 times, so index 0 yields the first field and index 2
// the expected hash.
std::string field(const std::string& line, int index) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= index; ++i) in >> f;
    return f;
}

std::string upper(std::string s) {
    // The unsigned char parameter keeps std::toupper away from negative char values, such as the
    // bytes of a no-break space.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Flips the last hex digit of the expected hash.
std::string corrupt(const std::string& line) {
    std::string hash = field(line, 2);
    // The last digit always changes: a final '0' becomes '1', and any other digit becomes '0'. The
    // rebuilt line has single spaces and drops any words after the third field.
    hash.back() = hash.back() == '0' ? '1' : '0';
    return field(line, 0) + " " + field(line, 1) + " " + hash;
}

TEST(ParseVectors, AcceptsLayoutVariants) {
    const auto lines = sample_lines();
    ASSERT_GE(lines.size(), 3u);
    // Blank and indented lines, CRLF, upper case, trailing words and no-break-space padding with
    // no final newline must all parse.
    const std::vector<std::string> texts = {
        join(lines, "\n"),
        join(lines, "\r\n"),
        "\n\n  " + join(lines, "\n\n\t") + "   \n",
        upper(join(lines, "\n")),
        join(lines, " trailing comment\n"),
        lines[0] + "\xC2\xA0\xC2\xA0" + "\n" + lines[1] + "\n" + lines[2],  // no-break spaces and no final line feed
    };
    for (const auto& text : texts) {
        auto parsed = parse_vectors(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_GE(parsed->midstates.size(), 3u);
        EXPECT_EQ(parsed->midstates.size(), parsed->tails.size());
        EXPECT_EQ(parsed->midstates.size(), parsed->expected.size());
    }
    // Case and line endings must not change the parsed bytes, only how they are written.
    auto a = parse_vectors(join(lines, "\n"));
    auto b = parse_vectors(upper(join(lines, "\r\n")));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->midstates, b->midstates);
    EXPECT_EQ(a->tails, b->tails);
    EXPECT_EQ(a->expected, b->expected);
}

TEST(ParseVectors, MalformedLinesNameVectorFileLineAndProblem) {
    const auto lines = sample_lines();
    const std::string h = field(lines[0], 0), n = field(lines[0], 1), e = field(lines[0], 2);
    struct Case {
        std::string bad_line;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"# comment " + h + " " + n + " " + e, "header: "},
        {std::string("#").append(h.substr(1)) + " " + n + " " + e, "header: Invalid character '#' at position 0"},
        {h + " " + n, "expected 3 hex fields, found 2"},
        {h.substr(1) + " " + n + " " + e, "header: Odd number of digits"},
        {h + " " + n.substr(2) + " " + e, "nonce: expected 64 bytes (128 hex digits), got 63 bytes"},
        {h + " " + n + " " + e + "00", "expected hash: expected 64 bytes (128 hex digits), got 65 bytes"},
        {h + " " + n + " 0x" + e.substr(2), "expected hash: Invalid character 'x' at position 1"},
        {h + "00 " + n + " " + e, "header: expected 32 bytes (64 hex digits), got 33 bytes"},
    };
    for (const auto& c : cases) {
        // Blank lines before it move the file line but not the vector number.
        const std::string text = lines[0] + "\n\n" + lines[1] + "\n\n" + c.bad_line + "\n" + lines[2] + "\n";
        auto parsed = parse_vectors(text);
        ASSERT_FALSE(parsed) << c.bad_line;
        // rfind(prefix, 0) == 0 checks that the message starts with this location prefix.
        EXPECT_EQ(parsed.error().rfind("vector 3 (file line 5): ", 0), 0u) << parsed.error();
        EXPECT_NE(parsed.error().find(c.problem), std::string::npos) << parsed.error();
    }
}

class VerifyProcess : public ::testing::Test {
protected:
    void SetUp() override {
        auto choice = choose_vector_path(ForcePath::None, cpu_features());
        if (!choice) GTEST_SKIP() << "no vector path";
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        // AVX2 is listed when cpu_features().avx2 is set, and AVX-512 only when avx512_usable()
        // holds.
        for (VectorPath p : {VectorPath::Avx2, VectorPath::Avx512}) {
            if (p == VectorPath::Avx2 ? cpu_features().avx2 : cpu_features().avx512_usable()) paths.push_back(p);
        }
    }
    std::vector<std::string> args_for(VectorPath p, std::vector<std::string> rest) {
        // Puts "--force-path avx2" or "--force-path avx512" before the command words.
        rest.insert(rest.begin(), {"--force-path", p == VectorPath::Avx2 ? "avx2" : "avx512"});
        return rest;
    }
    static std::string report_shape(VectorPath p, std::size_t exact, std::size_t n, std::size_t wrong) {
        const std::string name = p == VectorPath::Avx2 ? "AVX2, 4" : "AVX-512, 8";
        // The timing is written as the pattern %d.%d for shape_match rather than as literal
        // digits.
        return "verify [" + name + " lanes]: " + std::to_string(exact) + "/" + std::to_string(n) + " exact, " +
               std::to_string(wrong) + " wrong, %d.%d ms (1 thread, scalar midstate included)\n";
    }
    static std::string after_preamble(const std::string& out) {
        // Drop the "path:" and "P3_ZERO" lines.
        std::size_t first = out.find('\n');
        std::size_t second = out.find('\n', first + 1);
        // Returns the text after the second newline, or empty with fewer than two. For example,
        // "a\nb\nc\n" gives "c\n".
        return second == std::string::npos ? std::string() : out.substr(second + 1);
    }
    std::string dir;
    std::vector<VectorPath> paths;
};

TEST_F(VerifyProcess, KnownAnswersOnEveryPathAndLayout) {
    const auto lines = sample_lines();
    // The installed sample file, a CRLF copy, and a copy with a leading blank line, upper case, an
    // extra word and blank lines between vectors.
    const std::vector<std::string> files = {
        VZO_SAMPLE_VECTORS,
        write_file(dir, "crlf.txt", join(lines, "\r\n")),
        write_file(dir, "blank-upper-extra.txt", std::string("\n").append(upper(join(lines, " extra field\n\n")))),
    };
    for (VectorPath p : paths) {
        for (const auto& file : files) {
            auto r = run_binary(args_for(p, {"verify", file}));
            EXPECT_EQ(r.status, 0) << file << r.err;
            // Every vector must match: lines.size()/lines.size() exact, 0 wrong, exit status 0,
            // nothing on stderr.
            EXPECT_TRUE(shape_match(after_preamble(r.out), report_shape(p, lines.size(), lines.size(), 0))) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(VerifyProcess, WrongVectorsAreCountedAndTheFirstShown) {
    auto lines = sample_lines();
    // Vectors 3 and 5 (indexes 2 and 4) are corrupted, so the file needs at least that many lines.
    ASSERT_GE(lines.size(), 6u);
    const std::string good_hash = field(lines[2], 2);
    const std::string wrong_hash = field(corrupt(lines[2]), 2);
    // Upper-case in the file, lowercase in the report.
    lines[2] = upper(corrupt(lines[2]));
    lines[4] = corrupt(lines[4]);
    // Blank lines between the vectors do not shift the number in the "ligne" text.
    const std::string file = write_file(dir, "wrong.txt", "\n\n" + join(lines, "\n\n"));
    for (VectorPath p : paths) {
        auto r = run_binary(args_for(p, {"verify", file}));
        EXPECT_EQ(r.status, 1);
        // Two wrong vectors give status 1 and n-2 exact. The mismatch text shows the file's hash
        // first, lowercased, then the computed one.
        EXPECT_TRUE(shape_match(after_preamble(r.out), report_shape(p, lines.size() - 2, lines.size(), 2) +
                                                           "first mismatch: ligne 3 : attendu " + wrong_hash +
                                                           " obtenu " + good_hash + "\n"))
            << r.out;
    }
}

TEST_F(VerifyProcess, EmptyAndBlankFilesReportZero) {
    for (const std::string& content : {std::string(), std::string("\n \r\n\t\n")}) {
        const std::string file = write_file(dir, "empty.txt", content);
        // No --force-path here, so the expected report names whichever path choose_vector_path
        // picks on its own.
        auto r = run_binary({"verify", file});
        EXPECT_EQ(r.status, 0);
        auto choice = choose_vector_path(ForcePath::None, cpu_features());
        EXPECT_TRUE(shape_match(after_preamble(r.out), report_shape(choice->path, 0, 0, 0))) << r.out;
    }
}

TEST_F(VerifyProcess, UnreadableFilesStopBeforeAnyReport) {
    // A lone 0xE9 byte followed by a newline is not a valid UTF-8 sequence.
    const std::string bad_utf8 = write_file(dir, "latin1.txt", "caf\xe9\n");
    struct Case {
        std::vector<std::string> args;
        std::string cwd;
        std::string err_part;
    };
    const std::vector<Case> cases = {
        {{"verify", dir + "/missing.txt"}, "", "No such file or directory"},
        {{"verify"}, dir, "vectors.txt: No such file or directory"},
        {{"verify", dir}, "", "Is a directory"},
        {{"verify", bad_utf8}, "", "valid UTF-8"},
        // Endless or merely huge: the read stops at the bound instead of exhausting memory.
        {{"verify", "/dev/zero"}, "", "/dev/zero: larger than 64 MiB"},
        {{"verify", write_file(dir, "over.txt", std::string((std::size_t{64} << 20) + 1, '\n'))},
         "",
         "larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        RunOptions opt;
        opt.cwd = c.cwd;
        auto r = run_binary(c.args, opt);
        // Each read failure gives status 1, nothing after the preamble, and a stderr message
        // starting with "lecture vectors: ".
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_preamble(r.out), "");
        EXPECT_EQ(r.err.rfind("lecture vectors: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

TEST_F(VerifyProcess, DefaultFileNameInWorkingDirectory) {
    const auto lines = sample_lines();
    write_file(dir, "vectors.txt", join(lines, "\n"));
    RunOptions opt;
    opt.cwd = dir;
    // Only the working directory points at the file; no path is passed.
    auto r = run_binary({"verify"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(lines.size()) + "/" + std::to_string(lines.size()) + " exact"),
              std::string::npos);
}

TEST_F(VerifyProcess, MalformedLineStopsBeforeAnyReport) {
    const auto lines = sample_lines();
    const std::string file =
        write_file(dir, "hash-comment.txt", lines[0] + "\n\n\n# " + lines[1] + "\n" + corrupt(lines[2]) + "\n");
    auto r = run_binary({"verify", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_preamble(r.out), "");
    EXPECT_EQ(r.err.rfind("verify: vector 2 (file line 4): ", 0), 0u) << r.err;
}

// The bound itself is a valid size: a file of exactly 64 MiB is read (here, all blank lines).
TEST_F(VerifyProcess, AFileOfTheLargestSizeIsRead) {
    std::string blank((std::size_t{64} << 20), ' ');
    // A newline at every 1024th byte (offsets 1023, 2047, …) gives 65536 lines of 1023 spaces,
    // exactly 64 MiB in total.
    for (std::size_t i = 1023; i < blank.size(); i += 1024) blank[i] = '\n';
    auto r = run_binary({"verify", write_file(dir, "largest.txt", blank)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(": 0/0 exact, 0 wrong, "), std::string::npos) << r.out;
}

// Memory running out anywhere in the command is a message and status 1, never an abort. The
// address space is raised step by step until the run succeeds; below that, each run fails at
// some allocation: in the read ("lecture vectors: ...") or later (the last-resort "error: ").
TEST_F(VerifyProcess, RunningOutOfMemoryIsAMessageAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#endif
    const auto lines = sample_lines();
    std::string text;
    while (text.size() < (std::size_t{24} << 20)) text += join(lines, "\n");
    const std::string file = write_file(dir, "big.txt", text);
    bool read_failed = false, later_failed = false, succeeded = false;
    // The address-space limit climbs from 16 MiB in 4 MiB steps up to 512 MiB, stopping at the
    // first successful run.
    for (rlim_t mib = 16; mib <= 512 && !succeeded; mib += 4) {
        RunOptions opt;
        opt.address_space_limit = mib << 20;
        auto r = run_binary({"verify", file}, opt);
        SCOPED_TRACE(std::to_string(mib) + " MiB: " + r.err);
        // Any signal, such as an abort on a failed allocation, fails the test at once.
        ASSERT_EQ(r.signal, 0);
        if (r.status == 127) continue;  // the loader itself found no room
        if (r.status == 0) {
            succeeded = true;
            break;
        }
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(after_preamble(r.out), "");
        if (r.err.rfind("lecture vectors: ", 0) == 0) {
            // A failed read must give exactly this message naming the file.
            EXPECT_EQ(r.err, "lecture vectors: " + file + ": Cannot allocate memory\n");
            read_failed = true;
        } else {
            EXPECT_EQ(r.err, "error: out of memory\n");
            later_failed = true;
        }
    }
    // The climb must reach a successful run and, below it, see both a failure during the read and
    // a failure after it.
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(read_failed);
    EXPECT_TRUE(later_failed);
}

}  // namespace
}  // namespace vzo
