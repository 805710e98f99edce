// Frames as Win32 console cells (the Windows console on consoles without VT sequences): the
// colour attributes, the rectangle a frame diff writes, and how wide characters, characters a
// cell cannot hold and control characters come out.
#include "term/win32_cells.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessmoor::tui::term::win32 {
namespace {

constexpr std::uint16_t kDefaults = 0x07;  // gray on black, the usual console colours

CharInfo at(const CellBlock& block, int x, int y) {
    return block.cells.at(static_cast<std::size_t>(y - block.y) * static_cast<std::size_t>(block.width) +
                          static_cast<std::size_t>(x - block.x));
}

std::u16string row(const CellBlock& block, int y) {
    std::u16string out;
    for (int x = block.x; x < block.x + block.width; ++x) out += at(block, x, y).ch;
    return out;
}

TEST(Win32Cells, AttributesOnTheSixteenColourPalette) {
    EXPECT_EQ(attributes(Style{}, kDefaults), 0x07);
    EXPECT_EQ(attributes(Style{}, 0x1E), 0x1E);  // the console's own colours for Reset
    EXPECT_EQ(attributes(fg(Color::Red), 0x1E), 0x14);
    // Reverse video swaps the two colours, the console's own included.
    EXPECT_EQ(attributes(Style{}.reversed(), 0x1E), 0xE1);
    EXPECT_EQ(attributes(Style{}.reversed(), kDefaults), 0x70);
    EXPECT_EQ(attributes(fg(Color::Black), kDefaults), 0x00);
    EXPECT_EQ(attributes(fg(Color::Green), kDefaults), kForegroundGreen);
    EXPECT_EQ(attributes(fg(Color::Yellow), kDefaults), kForegroundRed | kForegroundGreen);
    EXPECT_EQ(attributes(fg(Color::Blue), kDefaults), kForegroundBlue);
    EXPECT_EQ(attributes(fg(Color::Magenta), kDefaults), kForegroundRed | kForegroundBlue);
    EXPECT_EQ(attributes(fg(Color::Cyan), kDefaults), kForegroundGreen | kForegroundBlue);
    EXPECT_EQ(attributes(fg(Color::Gray), kDefaults), 0x07);
    EXPECT_EQ(attributes(fg(Color::DarkGray), kDefaults), kForegroundIntensity);
    EXPECT_EQ(attributes(fg(Color::White), kDefaults), 0x0F);
    EXPECT_EQ(attributes(fg(Color::White).with_bg(Color::Blue), kDefaults), 0x1F);
    EXPECT_EQ(attributes(bg(Color::DarkGray), kDefaults), kBackgroundIntensity | 0x07);
    EXPECT_EQ(attributes(fg(Color::Black).with_bg(Color::Cyan).bolded(), kDefaults),
              kForegroundIntensity | kBackgroundGreen | kBackgroundBlue);
}

TEST(Win32Cells, FullRedrawCoversTheScreen) {
    Frame frame(4, 2);
    frame.set_string(1, 0, "ab", fg(Color::Red));
    const CellBlock block = cell_update(nullptr, frame, 6, 3, kDefaults);
    EXPECT_EQ(block.x, 0);
    EXPECT_EQ(block.y, 0);
    EXPECT_EQ(block.width, 6);
    EXPECT_EQ(block.height, 3);
    EXPECT_EQ(block.changed, 2u);
    EXPECT_EQ(row(block, 0), u" ab   ");
    EXPECT_EQ(at(block, 1, 0).attributes, 0x04);
    EXPECT_EQ(at(block, 0, 0).attributes, kDefaults);
    EXPECT_EQ(at(block, 5, 2), (CharInfo{u' ', kDefaults}));  // beyond the frame: blank

    // A frame larger than the screen is cut at its edge.
    Frame big(10, 10);
    big.set_string(0, 0, "0123456789", Style{});
    const CellBlock cut = cell_update(nullptr, big, 3, 2, kDefaults);
    EXPECT_EQ(cut.width, 3);
    EXPECT_EQ(cut.height, 2);
    EXPECT_EQ(row(cut, 0), u"012");
    EXPECT_EQ(cut.changed, 3u);

    // A previous frame of another size counts for nothing.
    const Frame other(3, 3);
    EXPECT_EQ(cell_update(&other, frame, 6, 3, kDefaults).width, 6);
}

TEST(Win32Cells, OnlyTheRectangleThatChanged) {
    Frame before(40, 10);
    before.set_string(2, 1, "AAPL 187.30", fg(Color::Green).bolded());
    EXPECT_TRUE(cell_update(&before, before, 40, 10, kDefaults).empty());

    Frame one = before;
    one.set_string(11, 1, "5", fg(Color::Green).bolded());
    const CellBlock single = cell_update(&before, one, 40, 10, kDefaults);
    EXPECT_EQ(single.x, 11);
    EXPECT_EQ(single.y, 1);
    EXPECT_EQ(single.width, 1);
    EXPECT_EQ(single.height, 1);
    EXPECT_EQ(single.changed, 1u);
    EXPECT_EQ(at(single, 11, 1), (CharInfo{u'5', 0x0A}));

    // Changes on two rows: the rectangle holding both, unchanged cells in it as they are.
    Frame two = before;
    two.set_string(3, 1, "B", fg(Color::Green).bolded());
    two.set_string(6, 4, "x", Style{});
    const CellBlock both = cell_update(&before, two, 40, 10, kDefaults);
    EXPECT_EQ(both.x, 3);
    EXPECT_EQ(both.y, 1);
    EXPECT_EQ(both.width, 4);
    EXPECT_EQ(both.height, 4);
    EXPECT_EQ(both.changed, 2u);
    EXPECT_EQ(row(both, 1), u"BPL ");
    EXPECT_EQ(row(both, 4), u"   x");

    // Changes off the screen are not written.
    Frame off = before;
    off.set_string(39, 9, "z", Style{});
    EXPECT_TRUE(cell_update(&before, off, 20, 5, kDefaults).empty());
}

TEST(Win32Cells, WideCharactersFillTwoCellsFlaggedLeadingAndTrailing) {
    Frame frame(6, 1);
    frame.set_string(0, 0, "日x", fg(Color::Cyan));
    const CellBlock block = cell_update(nullptr, frame, 6, 1, kDefaults);
    EXPECT_EQ(at(block, 0, 0), (CharInfo{u'日', static_cast<std::uint16_t>(0x03 | kLeadingByte)}));
    EXPECT_EQ(at(block, 1, 0), (CharInfo{u'日', static_cast<std::uint16_t>(0x03 | kTrailingByte)}));
    EXPECT_EQ(at(block, 2, 0).ch, u'x');
    EXPECT_EQ(block.changed, 2u);

    // Replacing either half rewrites the whole of the old wide character.
    Frame narrow = frame;
    narrow.set_string(1, 0, "y", Style{});  // over the right half: the left half is blank now
    const CellBlock redo = cell_update(&frame, narrow, 6, 1, kDefaults);
    EXPECT_EQ(redo.x, 0);
    EXPECT_EQ(redo.width, 2);
    EXPECT_EQ(row(redo, 0), u" y");

    // A wide character in another row that straddles the rectangle's edge is taken whole.
    Frame rows(6, 3);
    rows.set_string(1, 1, "日", Style{});
    Frame changed = rows;
    changed.set_string(2, 0, "q", Style{});
    changed.set_string(2, 2, "r", Style{});
    const CellBlock straddle = cell_update(&rows, changed, 6, 3, kDefaults);
    EXPECT_EQ(straddle.x, 1);
    EXPECT_EQ(straddle.width, 2);
    EXPECT_EQ(straddle.height, 3);
    EXPECT_EQ(straddle.changed, 2u);
    EXPECT_EQ(at(straddle, 1, 1).attributes & kLeadingByte, kLeadingByte);
    EXPECT_EQ(at(straddle, 2, 1).attributes & kTrailingByte, kTrailingByte);

    // Cut in half by the screen's right edge: left blank.
    Frame edge(4, 1);
    edge.set_string(2, 0, "日", Style{});
    const CellBlock cut = cell_update(nullptr, edge, 3, 1, kDefaults);
    EXPECT_EQ(row(cut, 0), u"   ");
}

TEST(Win32Cells, WhatOneCellCannotHold) {
    Frame frame(8, 1);
    frame.set_string(0, 0, "😀", Style{});          // beyond U+FFFF: one UTF-16 unit cannot hold it
    frame.set_string(2, 0, "e\xCC\x81", Style{});  // combining marks are left out
    frame.at(3, 0).symbol = "\x1b";                // control characters never reach the console
    frame.at(4, 0).symbol = "\xCC\x81";            // a lone mark shows as a blank
    frame.at(5, 0).symbol = "z";
    const CellBlock block = cell_update(nullptr, frame, 8, 1, kDefaults);
    EXPECT_EQ(row(block, 0), u"\uFFFD e\uFFFD z  ");
}

}  // namespace
}  // namespace tessmoor::tui::term::win32
