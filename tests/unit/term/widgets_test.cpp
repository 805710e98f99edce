// Widgets drawn into a Frame and read back as rows of text and the styles of the cells that matter.
#include "term/widgets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessmoor::tui::term {
namespace {

// Reads the whole frame top to bottom, so one comparison also catches stray drawing in cells a
// widget should have left alone. A frame of height 0 gives an empty vector.
std::vector<std::string> rows(const Frame& f) {
    std::vector<std::string> out;
    for (int y = 0; y < f.height(); ++y) out.push_back(f.row_text(y));
    return out;
}

// Builds a line of a single run. With the default style the run names no colour, so whatever lies
// underneath, or the border's colour in a block title, decides how it looks.
Line text(std::string s, Style st = {}) {
    return Line{Span{std::move(s), st}};
}

// The title starts right after the left corner and the border fills what remains: in 12 cells, the
// 8 of " Orders " take x=1 to 8, two dashes take 9 and 10, and the corner sits at 11. The inner
// area loses one cell on each side, so 12x4 becomes 10x2 at (1, 1).
TEST(Block, BordersTitleAndInner) {
    Frame f(12, 4);
    Block{text(" Orders "), fg(Color::Cyan)}.render(f, f.area());
    EXPECT_EQ(rows(f), (std::vector<std::string>{"┌ Orders ──┐", "│          │", "│          │", "└──────────┘"}));
    EXPECT_EQ(f.cell(0, 0).style.fg, Color::Cyan);
    EXPECT_EQ(f.cell(11, 3).style.fg, Color::Cyan);
    EXPECT_EQ(f.cell(2, 0).style.fg, Color::Cyan);  // a title run without colour takes the border's
    Frame titled(12, 3);
    Block{text(" Orders ", fg(Color::Yellow)), fg(Color::Cyan)}.render(titled, titled.area());
    EXPECT_EQ(titled.cell(2, 0).style.fg, Color::Yellow);
    EXPECT_EQ(Block::inner(f.area()), (Rect{1, 1, 10, 2}));

    // A title longer than the top border is cut before the corner.
    Frame g(8, 3);
    // Eight cells less two corners leave six for the title, which is just " Posit" with its
    // leading blank.
    Block{text(" Positions (3) "), Style{}}.render(g, g.area());
    EXPECT_EQ(g.row_text(0), "┌ Posit┐");
}

// The area starts at (1, 1) and is at most 3x3 in a 5x5 frame, so at least one untouched cell
// surrounds it on every side and a border or title drawn one cell too far shows up.
TEST(Block, TinyAreasNeverDrawOutside) {
    for (int w = 0; w <= 3; ++w) {
        for (int h = 0; h <= 3; ++h) {
            Frame f(5, 5);
            const Rect area{1, 1, w, h};
            Block{text("title"), Style{}}.render(f, area);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 5; ++x)
                    if (!area.contains(x, y)) {
                        EXPECT_EQ(f.cell(x, y).symbol, " ") << w << "x" << h;
                    }
            // Two cells of each dimension go to the borders, so an inner area can only exist when
            // both are at least 3. Of the sizes tried here that is 3x3 alone.
            EXPECT_TRUE(Block::inner(area).empty() || (w == 3 && h == 3));
        }
    }
    // In a single cell all four corners coincide, and the lower-right one must be what remains
    // visible.
    Frame one(1, 1);
    Block{text("t"), Style{}}.render(one, one.area());
    EXPECT_EQ(one.row_text(0), "┘");
}

TEST(Paragraph, OneLinePerRowClippedNeverWrapped) {
    Frame f(10, 3);
    // The frame still has a free row at y=2, so the missing second line proves that the limit is
    // the area and not the frame. Likewise five of the eight letters fit although the row has more
    // room to the right.
    render_paragraph(f, Rect{1, 1, 5, 1}, {text("abcdefgh"), text("second line")});  // second line: no room
    EXPECT_EQ(rows(f), (std::vector<std::string>{"          ", " abcde    ", "          "}));

    Frame g(10, 1);
    // The runs follow each other without a gap: the first takes x=0 to 5, the second starts at 6
    // and keeps only four of its six cells. Cell 8 is therefore the B of the second run.
    render_paragraph(g, g.area(),
                     {Line{Span{"  AAPL", fg(Color::White).bolded()}, Span{"  Bid ", fg(Color::DarkGray)}}});
    EXPECT_EQ(g.row_text(0), "  AAPL  Bi");
    EXPECT_EQ(g.cell(2, 0).style, fg(Color::White).bolded());
    EXPECT_EQ(g.cell(8, 0).style, fg(Color::DarkGray));
}

TEST(RenderLine, AlignmentAndStyleUnderneath) {
    Frame f(10, 1);
    // The background has to be there before the line is drawn, because the run names only a
    // foreground and must let this one show through.
    f.patch_style(f.area(), bg(Color::DarkGray));
    // The trailing blank counts as part of the width: 10 - 5 puts the v at x=5 and leaves the
    // blank in the last cell.
    EXPECT_EQ(render_line(f, f.area(), text("v1.2 ", fg(Color::Gray)), Alignment::Right), 5);
    EXPECT_EQ(f.row_text(0), "     v1.2 ");
    EXPECT_EQ(f.cell(5, 0).style, fg(Color::Gray).with_bg(Color::DarkGray));  // the run keeps the background
    // Two spare cells are split evenly, so the text starts at x=1. The older text from x=5 on lies
    // outside this area and must survive both this call and the next.
    render_line(f, Rect{0, 0, 4, 1}, text("ab"), Alignment::Center);
    EXPECT_EQ(f.row_text(0), " ab  v1.2 ");
    render_line(f, Rect{0, 0, 3, 1}, text("toolong"), Alignment::Right);  // wider than the area: from the left
    EXPECT_EQ(f.row_text(0), "too  v1.2 ");
    // Width is counted in cells and not in bytes or characters: two wide characters take 4 and the
    // two letters 2.
    EXPECT_EQ(line_width(Line{Span{"日本", {}}, Span{"ab", {}}}), 6);
}

TEST(Clear, ResetsSymbolsAndStyles) {
    Frame f(4, 2);
    f.set_string(0, 0, "abcd", fg(Color::Red).with_bg(Color::Blue).bolded());
    // The rectangle is 5 rows high in a frame of 2, so clearing must also stop at the frame's
    // lower edge.
    render_clear(f, Rect{1, 0, 2, 5});
    EXPECT_EQ(f.row_text(0), "a  d");
    EXPECT_EQ(f.cell(1, 0), Cell{});
    EXPECT_EQ(f.cell(3, 0).style.bg, Color::Blue);
}

TEST(Layout, VerticalSplits) {
    using C = Constraint;
    // The fixed lengths add up to 7 and the minimum is 6, so 13 rows is the smallest height that
    // satisfies everything. The cases below go above, onto and under that limit.
    const std::vector<C> screen{C::length(1), C::length(4), C::length(1), C::min(6), C::length(1)};
    struct Case {
        const char* name;
        int height;
        std::vector<C> constraints;
        std::vector<int> heights;
    };
    // Rounding goes down and the last flexible part takes what is left: 40% of 13 is 5.2, giving
    // 5, and the other part gets 8 instead of 7. Two minimums sharing 9 rows become 4 and 5 in the
    // same way. When space runs out, lengths are served from the top, so 5 rows give 1 and 4 and
    // nothing to the rest.
    const Case cases[] = {
        {"screen 24", 24, screen, {1, 4, 1, 17, 1}},
        {"screen exactly minimal", 13, screen, {1, 4, 1, 6, 1}},
        {"screen short: Min shrinks first", 10, screen, {1, 4, 1, 3, 1}},
        {"screen tiny: lowest Length goes next", 5, screen, {1, 4, 0, 0, 0}},
        {"screen 1 row", 1, screen, {1, 0, 0, 0, 0}},
        {"screen 0 rows", 0, screen, {0, 0, 0, 0, 0}},
        {"40/60 even", 20, {C::percentage(40), C::percentage(60)}, {8, 12}},
        {"40/60 odd: leftover to the last", 13, {C::percentage(40), C::percentage(60)}, {5, 8}},
        {"percentage over 100 clamps", 10, {C::percentage(150)}, {10}},
        {"two Min share the rest", 11, {C::min(1), C::length(2), C::min(1)}, {4, 2, 5}},
        {"negative values count as 0", 4, {C::length(-3), C::min(-1)}, {0, 4}},
        {"no constraints", 5, {}, {}},
    };
    for (const Case& c : cases) {
        // An origin other than (0, 0) makes sure the parts are offset by the area's own position.
        const Rect area{3, 2, 7, c.height};
        const auto parts = layout_vertical(area, c.constraints);
        // This has to stop the test on a mismatch, since the loop below indexes the expected
        // heights by the number of parts returned.
        ASSERT_EQ(parts.size(), c.heights.size()) << c.name;
        int y = area.y;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The running y demands that each part starts exactly where the one before ended,
            // without gap or overlap, even when parts have height 0.
            EXPECT_EQ(parts[i], (Rect{3, y, 7, c.heights[i]})) << c.name << " part " << i;
            y += parts[i].height;
        }
        EXPECT_LE(y, area.bottom()) << c.name;
    }
}

TEST(Layout, HorizontalMirrorsVertical) {
    const auto parts = layout_horizontal(Rect{0, 0, 10, 2}, {Constraint::length(3), Constraint::min(2)});
    EXPECT_EQ(parts, (std::vector<Rect>{{0, 0, 3, 2}, {3, 0, 7, 2}}));
    // A negative size counts as 0, yet there is still one part per constraint, so callers can
    // index the result.
    EXPECT_EQ(layout_vertical(Rect{0, 0, -4, -4}, {Constraint::min(1)}), (std::vector<Rect>{{0, 0, 0, 0}}));
}

// Two columns of equal share inside a border, with rows S0, S1 and so on whose quantity is ten
// times the index. The symbol has a colour of its own and the row style is left at its default.
Table sample_table(std::size_t n) {
    Table t;
    t.header = {text("Sym"), text("Qty")};
    t.header_style = fg(Color::Yellow).bolded();
    t.widths = {50, 50};
    t.highlight_style = fg(Color::White).with_bg(Color::Blue).bolded();
    t.block = Block{text(" T "), fg(Color::Cyan)};
    for (std::size_t i = 0; i < n; ++i)
        t.rows.push_back(Row{{text("S" + std::to_string(i), fg(Color::Cyan)), text(std::to_string(i * 10))}, {}});
    return t;
}

TEST(Table, HeaderRowsColumnsAndHighlight) {
    Frame f(12, 6);
    Table t = sample_table(3);
    t.rows[1].style = fg(Color::Gray);
    t.rows[1].cells[1] = text("+5.00", fg(Color::Green));  // a cell keeps its own colour in a gray row
    // Selects row 1, which lands on y=3 after the top border, the header and row 0.
    TableState st{1, 0};
    render_table(f, f.area(), t, st);
    // Inner width 10, one gap: columns of 4 and 5 cells at x=1 and x=6.
    EXPECT_EQ(rows(f), (std::vector<std::string>{"┌ T ───────┐", "│Sym  Qty  │", "│S0   0    │", "│S1   +5.00│",
                                                 "│S2   20   │", "└──────────┘"}));
    EXPECT_EQ(f.cell(1, 1).style, fg(Color::Yellow).bolded());
    EXPECT_EQ(f.cell(1, 2).style, fg(Color::Cyan));
    // The selected row is white on blue, bold, across the whole width including the gap.
    for (int x = 1; x <= 10; ++x) EXPECT_EQ(f.cell(x, 3).style, t.highlight_style) << x;
    EXPECT_EQ(st.offset, 0u);

    // Not selected, the gray row keeps its cell colour in the P&L cell.
    Frame g(12, 6);
    TableState none;
    render_table(g, g.area(), t, none);
    // x=5 is the gap between the columns. No cell text covers it, so it shows the row's own style.
    EXPECT_EQ(g.cell(5, 3).style, fg(Color::Gray));
    EXPECT_EQ(g.cell(6, 3).style, fg(Color::Green));
    EXPECT_EQ(g.cell(1, 3).style, fg(Color::Cyan));
}

// The offset moves only as far as needed: selecting row 4 with two visible rows gives 4 - 2 + 1 =
// 3. Without a selection it is capped at rows minus visible rows, so 9 with six rows becomes 4.
TEST(Table, ScrollKeepsSelectionVisible) {
    // 2 visible rows (height 5: borders, header).
    struct Case {
        const char* name;
        std::size_t rows;
        TableState before;
        std::size_t offset_after;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"selection below the view scrolls down just enough", 6, {4, 0}, 3, {"S3", "S4"}},
        {"selection above the view scrolls up to it", 6, {1, 3}, 1, {"S1", "S2"}},
        {"selection inside the view keeps the offset", 6, {3, 2}, 2, {"S2", "S3"}},
        {"offset past the end is pulled back", 6, {std::nullopt, 9}, 4, {"S4", "S5"}},
        {"no blank rows below while rows hide above", 3, {std::nullopt, 2}, 1, {"S1", "S2"}},
        {"selection past the end follows to the last row", 6, {20, 0}, 4, {"S4", "S5"}},
        {"empty table resets the offset", 0, {0, 5}, 0, {"", ""}},
    };
    for (const Case& c : cases) {
        Frame f(12, 5);
        TableState st = c.before;
        render_table(f, f.area(), sample_table(c.rows), st);
        EXPECT_EQ(st.offset, c.offset_after) << c.name;
        // Only the offset is adjusted. The selection stays as the caller set it, even when it
        // points past the end or the table is empty.
        EXPECT_EQ(st.selected, c.before.selected) << c.name;
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            // Data starts at y=2, below border and header. The 3 skips bytes and not cells: the
            // left border character takes three bytes in UTF-8.
            std::string cell = f.row_text(2 + static_cast<int>(i)).substr(3, c.shown[i].size());
            EXPECT_EQ(cell, c.shown[i]) << c.name << " row " << i;
        }
    }
    // Selection past the end highlights nothing.
    Frame f(12, 5);
    // The view follows to rows S4 and S5, so the cell checked at y=3 belongs to the last row, the
    // one a clamped selection would wrongly highlight.
    TableState st{20, 0};
    render_table(f, f.area(), sample_table(6), st);
    EXPECT_NE(f.cell(1, 3).style.bg, Color::Blue);
}

TEST(Table, ConstStateVariantReturnsAdjustedCopy) {
    Frame f(12, 5);
    const TableState kept{5, 0};
    // The const state selects the overload that leaves its argument alone and returns the adjusted
    // state. Row 5 needs offset 5 - 2 + 1 = 4, which puts it on the second visible row, y=3.
    const TableState adjusted = render_table(f, f.area(), sample_table(6), kept);
    EXPECT_EQ(adjusted.offset, 4u);
    EXPECT_EQ(kept.offset, 0u);
    EXPECT_EQ(f.cell(1, 3).style.bg, Color::Blue);  // the selection was drawn from the adjusted copy
}

TEST(Table, ColumnSharesFillTheWidthAndCutText) {
    Table t;
    // Column edges come from the running sum of the shares, rounded down: 28, 43, 63, 85 and 100
    // percent of 36. Rounding each column by itself would give 10, 5, 7, 7 and 5, leaving two
    // cells unused.
    t.widths = {28, 15, 20, 22, 15};
    t.header = {text("Symbol"), text("Qty"), text("Cost"), text("Cost Basis"), text("")};
    t.rows.push_back(Row{{text("VERYLONGSYMBOLNAME"), text("100.0"), text("1.00"), text("2.00"), text("x:close")}, {}});
    Frame f(40, 2);
    TableState st;
    render_table(f, f.area(), t, st);
    // 36 cells after four gaps: edges at 10, 15, 22, 30, 36.
    EXPECT_EQ(f.row_text(0), "Symbol     Qty   Cost    Cost Bas       ");
    EXPECT_EQ(f.row_text(1), "VERYLONGSY 100.0 1.00    2.00     x:clos");
}

// A number cut at its column's edge reads as another number: 100000.0 as "10000". In a numeric
// column it shows as "#" across the column; one that fits, the header and text columns are as before.
TEST(Table, ANumberTooWideForItsColumnNeverShowsCut) {
    Table t;
    t.widths = {28, 15, 20, 22, 15};
    t.numeric = {false, true, true};
    t.header = {text("Symbol"), text("Quantity"), text("Cost"), text("Cost Basis"), text("")};
    t.rows.push_back(
        Row{{text("VERYLONGSYMBOLNAME"), text("100000.0"), text("1.00"), text("123456789.00"), text("x:close")}, {}});
    t.rows.push_back(Row{{text("A"), text("10000"), text("12345678.00"), text("1.00"), text("")}, {}});
    Frame f(40, 3);
    TableState st;
    render_table(f, f.area(), t, st);
    EXPECT_EQ(f.row_text(0), "Symbol     Quant Cost    Cost Bas       ");
    EXPECT_EQ(f.row_text(1), "VERYLONGSY ##### 1.00    12345678 x:clos");
    EXPECT_EQ(f.row_text(2), "A          10000 ####### 1.00           ");
}

TEST(Table, EveryTinyAreaIsSafe) {
    const Table t = sample_table(5);
    for (int w = 0; w <= 4; ++w) {
        for (int h = 0; h <= 4; ++h) {
            Frame f(6, 6);
            // Both values are awkward on purpose: the offset lies past the last of five rows, and
            // many of these areas have no room for even one data row.
            TableState st{3, 7};
            const Rect area{1, 1, w, h};
            render_table(f, area, t, st);
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 6; ++x)
                    if (!area.contains(x, y)) {
                        // Compares whole cells, so a style leaking outside the area fails as well
                        // as a symbol.
                        EXPECT_EQ(f.cell(x, y), Cell{}) << w << "x" << h;
                    }
            EXPECT_LE(st.offset, 4u);
        }
    }
    // Nothing is compared from here on: the calls only have to return. The last one passes an area
    // larger than the empty frame, so drawing has to respect the frame's size and not just the
    // area it is given.
    Frame empty(0, 0);
    TableState st{0, 0};
    render_table(empty, empty.area(), t, st);
    render_paragraph(empty, empty.area(), {text("x")});
    Block{text("x"), Style{}}.render(empty, Rect{0, 0, 3, 3});
}

// The selection's mark stands in a gutter at the start of the rows: on the selected row only, blank
// on the others and on the header; the columns start after it, and the highlight covers it too.
TEST(Table, TheSelectedRowCarriesItsMarkInAGutter) {
    Frame f(12, 6);
    Table t = sample_table(3);
    t.highlight_symbol = "›";
    TableState st{1, 0};
    render_table(f, f.area(), t, st);
    // Inner width 10 less the gutter, one gap: columns of 4 cells at x=2 and x=7.
    EXPECT_EQ(rows(f), (std::vector<std::string>{"┌ T ───────┐", "│ Sym  Qty │", "│ S0   0   │", "│›S1   10  │",
                                                 "│ S2   20  │", "└──────────┘"}));
    for (int x = 1; x <= 10; ++x) EXPECT_EQ(f.cell(x, 3).style, t.highlight_style) << x;
    EXPECT_EQ(f.cell(1, 2).style, Style{});

    // Nothing selected: no row carries the mark.
    Frame g(12, 6);
    TableState none;
    render_table(g, g.area(), t, none);
    for (int y = 0; y < g.height(); ++y) EXPECT_EQ(g.row_text(y).find("›"), std::string::npos) << y;
}

}  // namespace
}  // namespace tessmoor::tui::term
