// The cell buffer: clipping, wide and combining characters, and what outside text can and cannot
// put on the screen.
#include "term/frame.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace tessmoor::tui::term {
namespace {

TEST(TextWidth, CountsTerminalColumns) {
    struct Case {
        std::string text;
        int width;
    };
    const Case cases[] = {
        {"", 0},
        {"AAPL", 4},
        {"日本", 4},                      // wide
        {"e\xCC\x81", 1},                 // e + combining acute
        {"\xEF\xBC\xA1", 2},              // fullwidth A
        {"\xF0\x9F\x98\x80", 2},          // emoji
        {"\xE2\x80\x8B", 0},              // zero-width space
        {"\xE2\x94\x80\xE2\x96\x8C", 2},  // box drawing and half block are narrow
        {"\xFF", 1},                      // stray byte: one replacement character
        {"\xC3", 1},                      // cut-off sequence
        {"\xE6\x97", 2},                  // cut-off three-byte sequence: two bad bytes
        {"\xC0\xAF", 2},                  // overlong form
        {"\xED\xA0\x80", 3},              // surrogate
        {"a\tb", 3},                      // a control character is drawn as one replacement
    };
    for (const Case& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
}

TEST(Frame, SetStringClipsAtFrameEdgeAndMaxWidth) {
    Frame f(6, 2);
    EXPECT_EQ(f.set_string(2, 0, "ABCDEFG", fg(Color::Red)), 4);
    EXPECT_EQ(f.row_text(0), "  ABCD");
    EXPECT_EQ(f.cell(2, 0).style, fg(Color::Red));
    EXPECT_EQ(f.cell(1, 0).style, Style{});

    EXPECT_EQ(f.set_string(0, 1, "ABCDEFG", Style{}, 3), 3);
    EXPECT_EQ(f.row_text(1), "ABC   ");

    // Outside the frame nothing is written and nothing breaks.
    EXPECT_EQ(f.set_string(0, 2, "X", Style{}), 0);
    EXPECT_EQ(f.set_string(0, -1, "X", Style{}), 0);
    EXPECT_EQ(f.set_string(6, 0, "X", Style{}), 0);
    EXPECT_EQ(f.set_string(-2, 1, "XYZ", Style{}), 1);
    EXPECT_EQ(f.row_text(1), "ZBC   ");
    EXPECT_EQ(f.set_string(0, 0, "X", Style{}, 0), 0);
    EXPECT_EQ(f.set_string(0, 0, "X", Style{}, -5), 0);
}

TEST(Frame, EmptyFrameAcceptsEverything) {
    Frame f(0, 0);
    EXPECT_EQ(f.set_string(0, 0, "hello", Style{}), 0);
    f.at(0, 0).symbol = "x";  // scratch cell, thrown away
    EXPECT_EQ(f.cell(0, 0).symbol, " ");
    EXPECT_EQ(f.row_text(0), "");
    f.clear(Rect{-5, -5, 100, 100});
    f.patch_style(Rect{0, 0, 3, 3}, fg(Color::Red));
    Frame negative(-3, -1);
    EXPECT_EQ(negative.area(), (Rect{0, 0, 0, 0}));
}

TEST(Frame, WideCharactersTakeTwoCellsAndAreNeverHalved) {
    Frame f(5, 1);
    EXPECT_EQ(f.set_string(0, 0, "日本語", Style{}), 4);  // the third would need columns 4 and 5
    EXPECT_EQ(f.row_text(0), "日本 ");
    EXPECT_EQ(f.cell(0, 0).symbol, "日");
    EXPECT_TRUE(f.cell(1, 0).is_continuation());
    EXPECT_EQ(f.set_string(0, 0, "a日", Style{}, 2), 1);

    // Overwriting one half of a wide character blanks the other half.
    Frame g(4, 1);
    g.set_string(0, 0, "日本", Style{});
    g.set_string(1, 0, "x", Style{});
    EXPECT_EQ(g.row_text(0), " x本");
    g.set_string(2, 0, "y", Style{});
    EXPECT_EQ(g.row_text(0), " xy ");
    EXPECT_FALSE(g.cell(3, 0).is_continuation());

    // Clearing half of one does the same.
    Frame h(4, 1);
    h.set_string(0, 0, "日本", Style{});
    h.clear(Rect{1, 0, 2, 1});
    EXPECT_EQ(h.row_text(0), "    ");
}

TEST(Frame, CombiningMarksJoinThePreviousCell) {
    Frame f(4, 1);
    EXPECT_EQ(f.set_string(0, 0, "e\xCC\x81x", Style{}), 2);
    EXPECT_EQ(f.cell(0, 0).symbol, "e\xCC\x81");
    EXPECT_EQ(f.cell(1, 0).symbol, "x");
    // A mark with nothing before it in the run is dropped, and marks never grow a cell without bound.
    f.set_string(2, 0, "\xCC\x81z", Style{});
    EXPECT_EQ(f.cell(2, 0).symbol, "z");
    std::string zalgo = "a";
    for (int i = 0; i < 100; ++i) zalgo += "\xCC\x81";
    f.set_string(0, 0, zalgo, Style{});
    EXPECT_LE(f.cell(0, 0).symbol.size(), 32u);
}

TEST(Frame, ControlCharactersAndBadBytesCannotReachTheTerminal) {
    // A broker text carrying an escape sequence must not be able to move the cursor or recolour
    // the screen: each control character becomes a visible replacement character.
    Frame f(12, 1);
    f.set_string(0, 0, "A\x1b[2JB\r\n\x7f\xC2\x9b\xFF", Style{});
    EXPECT_EQ(f.row_text(0), "A\xEF\xBF\xBD[2JB\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ");
    for (int x = 0; x < f.width(); ++x)
        for (char c : f.cell(x, 0).symbol) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << x;
}

TEST(Frame, PatchAndClear) {
    Frame f(3, 1);
    f.set_string(0, 0, "abc", fg(Color::Red).bolded());
    f.patch_style(Rect{1, 0, 5, 5}, bg(Color::Blue));
    EXPECT_EQ(f.cell(0, 0).style, fg(Color::Red).bolded());
    EXPECT_EQ(f.cell(1, 0).style, fg(Color::Red).with_bg(Color::Blue).bolded());
    f.set_string_patched(0, 0, "x", fg(Color::Green));
    EXPECT_EQ(f.cell(0, 0).style, fg(Color::Green).bolded());
    f.clear(Rect{0, 0, 2, 1});
    EXPECT_EQ(f.cell(1, 0), Cell{});
    EXPECT_EQ(f.row_text(0), "  c");
}

// NO_COLOR: no colour is left, and whatever a coloured background marked (a selected row, a
// focused field, a chosen toggle) is reverse video instead; bold stays.
TEST(Frame, WithoutColoursKeepsWhatColoursMarkedAsReverseVideo) {
    struct Case {
        Style given;
        Style shown;
    };
    const Case cases[] = {
        {Style{}, Style{}},
        {fg(Color::Green).bolded(), Style{}.bolded()},
        {fg(Color::Black).with_bg(Color::White).bolded(), Style{}.bolded().reversed()},
        {fg(Color::White).with_bg(Color::Blue), Style{}.reversed()},
        {bg(Color::Cyan), Style{}.reversed()},
        {fg(Color::Red).with_bg(Color::Black), Style{}},  // black is no background to mark
        {bg(Color::Yellow).reversed(), Style{}},          // reversed twice
    };
    Frame frame(static_cast<int>(std::size(cases)), 2);
    for (int x = 0; x < frame.width(); ++x) frame.set_string(x, 0, "x", cases[x].given);
    frame.set_string(0, 1, "wide 中", fg(Color::Magenta));
    const Frame plain = without_colours(frame);
    for (int x = 0; x < frame.width(); ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(plain.cell(x, 0).symbol, "x");
        EXPECT_EQ(plain.cell(x, 0).style, cases[x].shown);
    }
    for (int x = 0; x < frame.width(); ++x) EXPECT_EQ(plain.cell(x, 1).symbol, frame.cell(x, 1).symbol);
}

TEST(Rect, Intersection) {
    EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE((Rect{0, 0, 2, 2}.intersection(Rect{5, 5, 1, 1})).empty());
}

}  // namespace
}  // namespace tessmoor::tui::term
