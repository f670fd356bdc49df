/*
 * Tests the startup output: shortening of long addresses, the shape of the banner art, and the
 * exact text of the banner, the information rows and the fee and submission lines, with colour
 * forced on and off. The StartupTest fixture sends everything print_out writes into `printed`, so
 * whole outputs can be compared. Tests that use plain TEST check returned strings and need no
 * capture. TearDown removes both the capture and the forced colour state.
 */
#include "ui/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"
#include "ui/term.h"

namespace vzo {
namespace {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds `this`, so TearDown must clear the capture before the fixture is
        // destroyed.
        set_output_capture([this](std::string_view s) { printed += s; });
    }
    void TearDown() override {
        set_output_capture(nullptr);
        force_colors_for_tests(std::nullopt);
    }
    std::string printed;
};

// Up to 20 bytes the address comes back whole. Longer ones keep the first 10 bytes, an ellipsis
// and the last 8, which makes 19 display columns because the ellipsis is one column wide.
TEST(ShortenAddress, CutsOnlyAboveTwentyBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"abcdefghij0123456789", "abcdefghij0123456789"},  // 20 bytes: whole
        {"abcdefghij0123456789X", "abcdefghij…3456789X"},  // 21: bytes 1-10, …, 14-21
        {"5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY", "5GrwvaEF5z…oHGKutQY"},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_address(c.in), c.out) << c.in;
    EXPECT_EQ(display_width(shorten_address("5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQYx")), 19u);
}

TEST(ShortenAddress, MultiByteCutsStayValidUtf8) {
    // "é" is two bytes: place them across both cut points.
    const std::vector<std::string> inputs = {
        "abcdefghié0123456789xyz",  // byte 10 is the second half of é
        "abcdefghijklmnoé2345678",  // the last 8 bytes start inside é
        "ééééééééééééééééééééé",    // every cut lands mid-character
        "€€€€€€€€€€€€€€€€",         // three-byte characters
    };
    for (const auto& in : inputs) {
        std::string out = shorten_address(in);
        EXPECT_TRUE(is_valid_utf8(out)) << in;
        EXPECT_NE(out.find("…"), std::string::npos) << in;
        // 10 + 3 + 8 is the head, the three-byte ellipsis and the tail. This is the size when no
        // cut has to move.
        EXPECT_LE(out.size(), 10 + 3 + 8u) << in;
    }
    // In the first input the head cut falls after the first byte of é, so the head shrinks to the
    // 9 bytes "abcdefghi". In the second the tail starts on the second half of é, so the tail
    // shrinks to 7 bytes. Both cuts move inward rather than take in the whole character.
    EXPECT_EQ(shorten_address("abcdefghié0123456789xyz"), "abcdefghi…56789xyz");
    EXPECT_EQ(shorten_address("abcdefghijklmnoé2345678"), "abcdefghij…2345678");
}

TEST(Banner, ArtRowsHaveTheExpectedShape) {
    const auto& rows = banner_art_rows();
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string_view row = rows[i];
        EXPECT_EQ(row.substr(0, 2), "  ");
        EXPECT_NE(row.substr(2, 1), " ") << "art starts right after the two spaces? " << row;
        // Every row but the bottom shadow draws full blocks.
        if (i + 1 < rows.size()) {
            EXPECT_NE(row.find("█"), std::string_view::npos) << i;
        }
        // Only the block and the double-line box characters.
        std::string stripped(row);
        // Each allowed character is deleted from the row, and only spaces may be left. The search
        // works on the UTF-8 bytes of each three-byte character.
        for (std::string_view ch : {"█", "╗", "╔", "╝", "╚", "═", "║"}) {
            for (std::size_t p; (p = stripped.find(ch)) != std::string::npos;) stripped.replace(p, ch.size(), "");
        }
        EXPECT_EQ(stripped.find_first_not_of(' '), std::string::npos) << row;
    }
    // Rows 1 to 3 carry the text lines beside them, so they must be equally wide for that text to
    // line up.
    EXPECT_EQ(display_width(rows[1]), display_width(rows[2]));
    EXPECT_EQ(display_width(rows[2]), display_width(rows[3]));
    EXPECT_GT(display_width(rows[1]), 30u);
}

// Plain layout: a blank line first, three spaces between rows 1 to 3 and their text, an extra
// blank line after the art, and no escape byte anywhere.
TEST_F(StartupTest, BannerPlainLayout) {
    force_colors_for_tests(false);
    print_banner();
    const auto& rows = banner_art_rows();
    std::string expected = "\n";
    expected += std::string(rows[0]) + "\n";
    expected += std::string(rows[1]) + "   Korvex-ZLM-CPU\n";
    expected += std::string(rows[2]) + "   Zelmora · Poseidon2 (CPU)\n";
    expected += std::string(rows[3]) + "   v1.1.2\n";
    expected += std::string(rows[4]) + "\n";
    expected += std::string(rows[5]) + "\n\n";
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
}

// With colour on, each art row is bold in the brand colour and is reset before the text beside it.
// The title is bold in the text colour, the subtitle is in the plain text colour and the version
// line is muted.
TEST_F(StartupTest, BannerColouredRows) {
    force_colors_for_tests(true);
    print_banner();
    const auto& rows = banner_art_rows();
    const std::string brand_bold = "\x1b[1m\x1b[38;2;255;77;0m";
    EXPECT_NE(printed.find(brand_bold + std::string(rows[0]) + "\x1b[0m\n"), std::string::npos);
    EXPECT_NE(printed.find(brand_bold + std::string(rows[1]) +
                           "\x1b[0m   \x1b[1m\x1b[38;2;237;232;219mKorvex-ZLM-CPU\x1b[0m\n"),
              std::string::npos);
    EXPECT_NE(printed.find("\x1b[0m   \x1b[38;2;237;232;219mZelmora · Poseidon2 (CPU)\x1b[0m\n"), std::string::npos);
    EXPECT_NE(printed.find("\x1b[0m   \x1b[38;2;163;157;144mv1.1.2\x1b[0m\n"), std::string::npos);
}

// Labels are padded to twelve columns after a two-space indent, and the address goes through
// shorten_address. With colour on, the padding sits inside the muted label escape and the value
// takes the text colour.
TEST_F(StartupTest, InfoRowsPlainAndColoured) {
    force_colors_for_tests(false);
    print_info_rows("http://127.0.0.1:9412", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY", "rig-1", 6, "AVX2");
    EXPECT_EQ(printed,
              "  Pool        http://127.0.0.1:9412\n"
              "  Address     5GrwvaEF5z…oHGKutQY\n"
              "  Worker      rig-1\n"
              "  Threads     6 × AVX2\n"
              "\n");
    printed.clear();
    force_colors_for_tests(true);
    print_info_rows("p", "a", "w", 8, "AVX-512");
    EXPECT_EQ(printed.substr(0, printed.find('\n') + 1),
              "  \x1b[38;2;163;157;144mPool        \x1b[0m\x1b[38;2;237;232;219mp\x1b[0m\n");
    EXPECT_NE(printed.find("\x1b[38;2;237;232;219m8 × AVX-512\x1b[0m\n"), std::string::npos);
}

TEST_F(StartupTest, DevFeeAndSubmissionLines) {
    force_colors_for_tests(false);
    // dev_fee_line returns a finished line instead of printing it. With colour on, the enabled
    // line is wrapped in the warning colour, with the newline after the reset.
    EXPECT_EQ(dev_fee_line(true), "dev fee: 3% (mining time)\n");
    EXPECT_EQ(dev_fee_line(false), "dev fee: DISABLED (ZAZEDO_VUZUDUZA=1 + --no-dev-fee, internal rig)\n");
    force_colors_for_tests(true);
    EXPECT_EQ(dev_fee_line(true), "\x1b[38;2;255;122;56mdev fee: 3% (mining time)\x1b[0m\n");
    // Never painted.
    EXPECT_EQ(submission_line(4, 64),
              "submission: ≤ 4 in flight, queue ≤ 64 candidates (weakest dropped beyond, never a block)\n");
    // Zero limits are shown as 1 both for in-flight requests and for the queue size.
    EXPECT_EQ(submission_line(0, 0),
              "submission: ≤ 1 in flight, queue ≤ 1 candidates (weakest dropped beyond, never a block)\n");
}

}  // namespace
}  // namespace vzo
