// The VT frame writer of the Windows console: the exact bytes a frame and a frame diff become,
// that an unchanged frame gives none, that the cursor is placed anew after anything a console
// might measure differently, and that nothing is written that could scroll the screen.
#include "term/vt_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessmoor::tui::term::vt {
namespace {

constexpr std::string_view kClear = "\x1b[0m\x1b[2J\x1b[H";

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(VtWriter, ColoursAsNcursesShowsThemOnASixteenColourTerminal) {
    struct Case {
        Color color;
        int fg;
        int bg;
    };
    const Case cases[] = {{Color::Reset, 39, 49},     {Color::Black, 30, 40},  {Color::Red, 31, 41},
                          {Color::Green, 32, 42},     {Color::Yellow, 33, 43}, {Color::Blue, 34, 44},
                          {Color::Magenta, 35, 45},   {Color::Cyan, 36, 46},   {Color::Gray, 37, 47},
                          {Color::DarkGray, 90, 100}, {Color::White, 97, 107}};
    for (const Case& c : cases) {
        EXPECT_EQ(sgr_color(c.color, true), c.fg) << static_cast<int>(c.color);
        EXPECT_EQ(sgr_color(c.color, false), c.bg) << static_cast<int>(c.color);
    }
}

TEST(VtWriter, StyleChangesNameOnlyWhatDiffers) {
    EXPECT_EQ(sgr_full(Style{}), "\x1b[0m");
    EXPECT_EQ(sgr_full(fg(Color::White).with_bg(Color::Blue).bolded()), "\x1b[0;1;97;44m");
    EXPECT_EQ(sgr_change(Style{}, Style{}), "");
    EXPECT_EQ(sgr_change(Style{}, fg(Color::Green).bolded()), "\x1b[1;32m");
    EXPECT_EQ(sgr_change(fg(Color::Green).bolded(), fg(Color::Green)), "\x1b[22m");
    EXPECT_EQ(sgr_change(fg(Color::Red).with_bg(Color::Cyan), Style{}), "\x1b[39;49m");
    EXPECT_EQ(sgr_change(fg(Color::Red), fg(Color::DarkGray).with_bg(Color::White)), "\x1b[90;107m");
    // Reverse video, for a console without colours.
    EXPECT_EQ(sgr_full(Style{}.bolded().reversed()), "\x1b[0;1;7m");
    EXPECT_EQ(sgr_change(Style{}, Style{}.reversed()), "\x1b[7m");
    EXPECT_EQ(sgr_change(Style{}.reversed(), Style{}), "\x1b[27m");
}

TEST(VtWriter, CellTextNeverCarriesControlCharacters) {
    EXPECT_EQ(cell_text(Cell{"a", {}}), "a");
    EXPECT_EQ(cell_text(Cell{"\x1b", {}}), "\xEF\xBF\xBD");
    EXPECT_EQ(cell_text(Cell{"\xC2\x9B", {}}), "\xEF\xBF\xBD");  // C1 CSI
    EXPECT_EQ(cell_text(Cell{"\x7F", {}}), "\xEF\xBF\xBD");
    EXPECT_EQ(cell_text(Cell{"e\xCC\x81", {}}), "e\xCC\x81");  // e + combining acute stays together
    EXPECT_EQ(cell_text(Cell{"\xCC\x81", {}}), " \xCC\x81");   // a lone mark gets a base
    EXPECT_EQ(cell_text(Cell{"\xFF", {}}), "\xEF\xBF\xBD");    // not UTF-8
}

TEST(VtWriter, FullRedrawClearsAndWritesTheCellsThatAreNotBlank) {
    Frame frame(5, 2);
    frame.set_string(1, 0, "ab", fg(Color::Red));
    const FrameBytes out = render(nullptr, frame, 5, 2);
    EXPECT_EQ(out.bytes, std::string(kClear) + "\x1b[C\x1b[31mab");
    EXPECT_EQ(out.cells, 2u);

    // A previous frame of another size is no help: the same full redraw.
    const Frame other(4, 2);
    EXPECT_EQ(render(&other, frame, 5, 2).bytes, out.bytes);
}

TEST(VtWriter, OnlyChangedCellsAndNothingForTheSameFrame) {
    Frame before(40, 10);
    before.set_string(2, 1, "AAPL 187.30", fg(Color::Green).bolded());
    Frame after = before;
    const FrameBytes same = render(&before, after, 40, 10);
    EXPECT_EQ(same.bytes, "");
    EXPECT_EQ(same.cells, 0u);

    after.set_string(11, 1, "5", fg(Color::Green).bolded());
    const FrameBytes one = render(&before, after, 40, 10);
    EXPECT_EQ(one.bytes, "\x1b[2;12H\x1b[0;1;32m5");
    EXPECT_EQ(one.cells, 1u);

    // Two runs on one row: the second is reached by moving right, not by a full position.
    Frame two = before;
    two.set_string(2, 1, "M", fg(Color::Green).bolded());
    two.set_string(7, 1, "9", fg(Color::Green).bolded());
    EXPECT_EQ(render(&before, two, 40, 10).bytes, "\x1b[2;3H\x1b[0;1;32mM\x1b[4C9");

    // A blanked cell is written as a blank in the default colours.
    Frame blanked = before;
    blanked.clear(Rect{2, 1, 1, 1});
    EXPECT_EQ(render(&before, blanked, 40, 10).bytes, "\x1b[2;3H\x1b[0m ");
}

TEST(VtWriter, WideCharactersSkipTheirContinuationAndPlaceTheCursorAnew) {
    Frame frame(10, 1);
    frame.set_string(0, 0, "日本x", Style{});
    const FrameBytes out = render(nullptr, frame, 10, 1);
    // After a wide character the console's idea of its width is not trusted.
    EXPECT_EQ(out.bytes, std::string(kClear) + "日\x1b[1;3H本\x1b[1;5Hx");
    EXPECT_EQ(out.cells, 3u);

    // Replacing a wide character by two narrow ones writes both halves.
    Frame narrow(10, 1);
    narrow.set_string(0, 0, "ab本x", Style{});
    EXPECT_EQ(render(&frame, narrow, 10, 1).bytes, "\x1b[1;1H\x1b[0mab");
}

TEST(VtWriter, ClipsToTheScreenAndNeverMovesPastTheLowerRightCell) {
    Frame frame(10, 4);
    for (int y = 0; y < 4; ++y) frame.set_string(0, y, "0123456789", Style{});
    const FrameBytes out = render(nullptr, frame, 3, 2);
    EXPECT_EQ(out.bytes, std::string(kClear) + "012\x1b[2;1H012");
    EXPECT_EQ(out.cells, 6u);
    // No line feed, carriage return or anything after the lower-right cell: nothing can scroll.
    EXPECT_EQ(out.bytes.find('\n'), std::string::npos);
    EXPECT_EQ(out.bytes.find('\r'), std::string::npos);
    EXPECT_EQ(out.bytes.back(), '2');

    EXPECT_EQ(render(nullptr, frame, 0, 0).bytes, kClear);
    EXPECT_EQ(render(nullptr, Frame(0, 0), 80, 24).bytes, kClear);
}

TEST(VtWriter, ControlCharactersInACellNeverReachTheConsole) {
    Frame frame(3, 1);
    frame.at(0, 0).symbol = "\x1b";
    frame.at(1, 0).symbol = "\x07";
    const FrameBytes out = render(nullptr, frame, 3, 1);
    ASSERT_TRUE(starts_with(out.bytes, kClear));
    const std::string body = out.bytes.substr(kClear.size());
    EXPECT_EQ(body, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(VtWriter, FullScreenSequences) {
    const std::string enter(kEnterFullScreen);
    const std::string leave(kLeaveFullScreen);
    EXPECT_NE(enter.find("\x1b[?1049h"), std::string::npos);  // alternate screen
    EXPECT_NE(enter.find("\x1b[?25l"), std::string::npos);    // cursor hidden
    EXPECT_NE(enter.find("\x1b[?7l"), std::string::npos);     // no wrap at the right edge
    EXPECT_NE(leave.find("\x1b[?1049l"), std::string::npos);
    EXPECT_NE(leave.find("\x1b[?25h"), std::string::npos);
    EXPECT_NE(leave.find("\x1b[?7h"), std::string::npos);
    EXPECT_LT(leave.find("\x1b[0m"), leave.find("\x1b[?1049l"));  // default colours before the main screen
}

}  // namespace
}  // namespace tessmoor::tui::term::vt
