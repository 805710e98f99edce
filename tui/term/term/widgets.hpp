// The widgets the screens are built from: styled text runs and lines, paragraphs, boxes with a
// title, clearing, vertical (and horizontal) layouts, and tables with a selected row that stays
// in view. Each draws into a Frame and never outside the area it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/frame.hpp"
#include "term/style.hpp"

namespace tessmoor::tui::term {

// A run of text in one style. A run's Color::Reset keeps the colour underneath (the row's or
// the box's), which is the console's default on a cleared area.
struct Span {
    std::string text;
    Style style;

    friend bool operator==(const Span&, const Span&) = default;
};
// One line of text made of runs, drawn left to right.
using Line = std::vector<Span>;

// Width of a line in terminal columns.
int line_width(const Line& line);

enum class Alignment { Left, Center, Right };

// Draws `line` on the first row of `area`, cut at the area's right edge, aligned inside the area
// (a line wider than the area always starts at its left edge). Returns the columns written.
int render_line(Frame& frame, const Rect& area, const Line& line, Alignment align = Alignment::Left);

// One Line per row from the top of `area`; lines beyond its height are not drawn, text beyond its
// width is cut, nothing wraps.
void render_paragraph(Frame& frame, const Rect& area, const std::vector<Line>& lines);

// Resets every cell of `area` to a blank in the default style (a popup clears what lies below it).
void render_clear(Frame& frame, const Rect& area);

// A box with plain borders on all four sides (─ │ ┌ ┐ └ ┘) in `border_style`, and a title drawn
// on the top border from the second column, cut before the top-right corner. The title's runs are
// laid over the border, so a run without a colour shows in the border's colour.
struct Block {
    Line title;
    Style border_style;
    // Laid over the whole area before the borders (Color::Reset everywhere: nothing changes).
    Style style;

    // The area inside the borders (one cell in from every side; empty when the area is smaller
    // than 3 × 3).
    static Rect inner(const Rect& area);
    void render(Frame& frame, const Rect& area) const;
};

// Size rules of a layout: Length(n) takes exactly n cells, Min(n) at least n and shares what is
// left over, Percentage(p) takes p % of the whole (rounded down).
enum class ConstraintKind { Length, Min, Percentage };
struct Constraint {
    ConstraintKind kind = ConstraintKind::Length;
    int value = 0;

    static constexpr Constraint length(int n) { return {ConstraintKind::Length, n}; }
    static constexpr Constraint min(int n) { return {ConstraintKind::Min, n}; }
    static constexpr Constraint percentage(int p) { return {ConstraintKind::Percentage, p}; }
};

// Splits `area` top to bottom, one Rect per constraint, in order and without gaps.
// Room left over goes to the Min constraints (shared evenly, the rest to the last), or to the
// last part when there is no Min. With too little room, Min parts shrink first (to 0), then
// Percentage parts, then Length parts, always the lowest part first. The result never reaches
// outside `area`; parts that get no room have height 0.
std::vector<Rect> layout_vertical(const Rect& area, const std::vector<Constraint>& constraints);
// The same split left to right.
std::vector<Rect> layout_horizontal(const Rect& area, const std::vector<Constraint>& constraints);

// One table row: a Line per column (so a cell can carry its own colours) and the row's style,
// laid under the cells' runs.
struct Row {
    std::vector<Line> cells;
    Style style;
};

// A table with a header row and rows below it, optionally inside a Block.
//
// Column widths are shares (percent) of the width inside the box after the gaps between
// columns; the columns' edges are rounded down from the running sum of shares, so shares
// adding up to 100 fill the width. Text in a cell is cut at its column's edge, except in a
// column marked numeric: a number cut short reads as another number (100000.0 as "10000"), so a
// number too wide for its column is drawn as "#" across the column instead, as spreadsheets do.
// The selected row is drawn with `highlight_style` laid over the whole row (across the gaps too),
// and with `highlight_symbol` at its start when there is one.
struct Table {
    std::vector<Line> header;
    Style header_style;
    std::vector<int> widths;    // percent shares, one per column
    std::vector<bool> numeric;  // per column; absent columns are text
    std::vector<Row> rows;
    Style highlight_style;
    int column_spacing = 1;
    std::optional<Block> block;
    // When a cell is wider than its column's share but every column's widest cell (its title
    // included) fits side by side, each column gets its widest and the room left goes by the shares:
    // nothing is cut that need not be.
    bool fit_content = false;
    // With fit_content: the last column (a hint) gives way, left blank, when only without it do
    // the others fit whole.
    bool last_gives_way = false;
    // Drawn at the start of the selected row, in a gutter as wide as it that every other row and
    // the header leave blank: the selection reads without colours too. Empty: no gutter.
    std::string highlight_symbol;
};

// The mark the selected row of a table or list carries at its start, in colour and without.
inline constexpr std::string_view kSelectionMark = "›";

// The table's selection and scroll position, kept by the application between passes.
struct TableState {
    std::optional<std::size_t> selected;
    std::size_t offset = 0;  // index of the first row shown

    friend bool operator==(const TableState&, const TableState&) = default;
};

// Draws `table` into `area`. Adjusts `state.offset` so the selected row is on screen: when the
// selection lies above the first visible row the view scrolls up to it, when below the last it
// scrolls down just enough. An offset past the last row is pulled back. A selection past the last
// row is drawn as no selection (the offset still follows it as far as the rows go).
void render_table(Frame& frame, const Rect& area, const Table& table, TableState& state);
// For drawing code that holds the state read-only: draws with a copy and returns the adjusted
// state (the caller may store it, or drop it; the next pass adjusts again from the same input).
TableState render_table(Frame& frame, const Rect& area, const Table& table, const TableState& state);

}  // namespace tessmoor::tui::term
