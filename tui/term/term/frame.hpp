// The cell buffer every screen pass draws into, rectangles on it, and text width in terminal
// columns. A Frame is plain data: drawing into it never touches the console, so tests read
// back exactly what a trader would see.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"

namespace tessmoor::tui::term {

// An area of the frame in cells. Width and height are never negative in rectangles produced by
// this layer; an area with a zero side is empty and drawing into it does nothing.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    constexpr int left() const { return x; }
    constexpr int top() const { return y; }
    constexpr int right() const { return x + width; }    // one past the last column
    constexpr int bottom() const { return y + height; }  // one past the last row
    constexpr bool empty() const { return width <= 0 || height <= 0; }
    constexpr bool contains(int cx, int cy) const { return cx >= x && cx < right() && cy >= y && cy < bottom(); }
    // The part of this area that also lies in `other` (empty, at this area's corner, when they
    // do not overlap).
    Rect intersection(const Rect& other) const;

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// One character cell. `symbol` holds one grapheme in UTF-8 (a base character and any combining
// marks). The second cell of a wide (two-column) character is a continuation cell whose symbol is
// empty; the console skips it because the wide character already covers it.
struct Cell {
    std::string symbol = " ";
    Style style;

    bool is_continuation() const { return symbol.empty(); }
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Width in terminal columns of UTF-8 text: East Asian wide and fullwidth characters (and most
// emoji) count 2, combining marks and other zero-width characters 0, everything else 1.
// Bytes that are not valid UTF-8 count as one U+FFFD replacement character each (width 1);
// control characters count 1 because the frame draws them as U+FFFD.
int text_width(std::string_view utf8);
// Width of one code point by the same rules (control characters: 1).
int char_width(char32_t cp);

// A width × height grid of cells, all blank with the default style at first.
class Frame {
public:
    Frame() = default;
    // Negative sizes count as 0.
    Frame(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    Rect area() const { return Rect{0, 0, width_, height_}; }

    // The cell at (x, y). Outside the frame, at() hands out a scratch cell whose changes are
    // thrown away and cell() a blank one, so a drawing slip never writes out of bounds.
    Cell& at(int x, int y);
    const Cell& cell(int x, int y) const;

    // Writes `text` from (x, y) to the right with `style` (replacing the cells' styles) and
    // returns the number of columns written. Never wraps and never writes outside the frame
    // or past `max_width` columns: text that does not fit is cut, and a wide character that
    // would be cut in half is left out. Combining marks join the cell before them (a mark with
    // nothing before it on the row is dropped). Control characters and invalid UTF-8 are drawn
    // as U+FFFD so that no byte from outside input can act as a terminal command.
    int set_string(int x, int y, std::string_view text, Style style, int max_width = INT_MAX);
    // As set_string, but lays `style` over each cell's present style (Style::patched) instead
    // of replacing it: a run without colours keeps a table row's or a box's colours.
    int set_string_patched(int x, int y, std::string_view text, Style style, int max_width = INT_MAX);

    // Lays `style` over every cell of `area` (clipped to the frame), keeping the symbols.
    void patch_style(const Rect& area, Style style);
    // Resets every cell of `area` (clipped to the frame) to a blank with the default style.
    void clear(const Rect& area);
    // Resets the whole frame.
    void clear() { clear(area()); }

    // Row y as plain text: the symbols of its cells in order (continuation cells add nothing),
    // trailing blanks kept. Empty for a row outside the frame.
    std::string row_text(int y) const;
    // All rows joined by '\n', for failure messages in tests.
    std::string text() const;

    // Same size and same cells.
    friend bool operator==(const Frame& a, const Frame& b);

private:
    int put(int x, int y, std::string_view text, Style style, int max_width, bool patch);

    int width_ = 0;
    int height_ = 0;
    std::vector<Cell> cells_;
    Cell scratch_;
};

// `frame` as a console without colours draws it (NO_COLOR): every colour is the console's own,
// and a cell on a coloured background is drawn in reverse video instead, so that the selected
// row, the focused field and the chosen side of a toggle still stand out. Bold stays.
Frame without_colours(const Frame& frame);

}  // namespace tessmoor::tui::term
