/*
 * Checks the colouring helpers with colour forced on and off, the exact 24-bit palette escapes,
 * and that captured output arrives as whole lines when several threads print at once. The fixture
 * resets the forced colour after each test, so later tests get the normal terminal decision again.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ui/term.h"

namespace vzo {
namespace {

class PaintTest : public ::testing::Test {
protected:
    // Passing nullopt drops the override. Without it, a forced setting would carry over into
    // whichever test runs next.
    void TearDown() override { force_colors_for_tests(std::nullopt); }
};

TEST_F(PaintTest, ColourOnWrapsTextInEscapes) {
    force_colors_for_tests(true);
    EXPECT_EQ(paint(COLOR_OK, "12"), "\x1b[38;2;95;208;126m12\x1b[0m");
    EXPECT_EQ(paint_bold(COLOR_BRAND, "K"), "\x1b[1m\x1b[38;2;255;77;0mK\x1b[0m");
    // A padded field keeps its spaces inside the colour.
    EXPECT_EQ(paint(COLOR_MUTED, "Pool        "), "\x1b[38;2;163;157;144mPool        \x1b[0m");
    // An empty colour leaves the text alone even with colour on.
    EXPECT_EQ(paint("", "plain"), "plain");
    EXPECT_EQ(paint_bold("", "plain"), "plain");
    // Empty text still gets its escapes: the caller decided to paint a field.
    EXPECT_EQ(paint(COLOR_ERROR, ""), "\x1b[38;2;214;62;0m\x1b[0m");
}

TEST_F(PaintTest, ColourOffLeavesEveryTextUnchanged) {
    force_colors_for_tests(false);
    for (std::string_view colour :
         {COLOR_BRAND, COLOR_TEXT, COLOR_MUTED, COLOR_DIM, COLOR_OK, COLOR_ERROR, COLOR_WARN}) {
        EXPECT_EQ(paint(colour, "x y "), "x y ");
        EXPECT_EQ(paint_bold(colour, "x y "), "x y ");
    }
}

TEST_F(PaintTest, PaletteEscapesAreTwentyFourBitForeground) {
    const std::vector<std::pair<std::string_view, std::string_view>> palette = {
        {COLOR_BRAND, "255;77;0"}, {COLOR_TEXT, "237;232;219"}, {COLOR_MUTED, "163;157;144"}, {COLOR_DIM, "112;107;95"},
        {COLOR_OK, "95;208;126"},  {COLOR_ERROR, "214;62;0"},   {COLOR_WARN, "255;122;56"},
    };
    for (const auto& [escape, rgb] : palette) EXPECT_EQ(escape, "\x1b[38;2;" + std::string(rgb) + "m");
    EXPECT_EQ(ANSI_BOLD, "\x1b[1m");
    EXPECT_EQ(ANSI_RESET, "\x1b[0m");
}

// Four threads print a hundred lines each through one capture callback. Exactly 400 captured
// pieces, each starting with "thread " and holding a single newline at its end, show that each
// call reaches the capture whole, neither split nor merged. The callback appends to a plain vector
// with no lock of its own, so the test also relies on print_out calling the capture from one
// thread at a time.
TEST(PrintOutTest, CaptureReceivesWholeLinesFromManyThreads) {
    std::vector<std::string> lines;
    set_output_capture([&](std::string_view s) { lines.emplace_back(s); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                print_out("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
        });
    }
    for (auto& th : threads) th.join();
    // Cleared before the checks because the callback holds `lines` by reference, and any later
    // print_out would write into it after it goes out of scope.
    set_output_capture(nullptr);
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace vzo
