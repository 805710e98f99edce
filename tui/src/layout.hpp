// The layout the trading view and its popups share: where a popup stands, which rows of a table
// are on screen, how a broker time reads in a table cell.
#pragma once

#include <cstddef>
#include <string>

#include "selection.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

// The rows a table of `rows` rows shows in `area` (a box with a header row), and where it starts:
// the selection stays in view and the view moves only as far as it must (the view's offset is
// updated). Only these rows are built, so a long list costs nothing to draw.
struct Viewport {
    std::size_t offset = 0;
    std::size_t count = 0;
};
Viewport viewport(const term::Rect& area, std::size_t rows, const TableView& view);

// A w × h area centred in `area`, never larger than it.
term::Rect center_rect(int width, int height, const term::Rect& area);

// The clock time of a broker time text: bytes 11-18 of a text of 19 bytes or more, else the whole.
std::string time_cell_text(const std::string& text);

}  // namespace tessmoor::tui
