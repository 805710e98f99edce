// The trading view, drawn whole from the App every pass: header, metrics box, quote line with
// hotkey hints, positions and orders tables, footer, and the open popup on top.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessmoor/records.hpp"

#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;
struct TableView;

// The rows a table of `rows` rows shows in `area` (a box with a header row), and where it starts:
// the selection stays in view and the view moves only as far as it must (the view's offset is
// updated). Only these rows are built, so a long list costs nothing to draw.
struct Viewport {
    std::size_t offset = 0;
    std::size_t count = 0;
};
Viewport viewport(const term::Rect& area, std::size_t rows, const TableView& view);

// Draws the whole screen. Reads the App only (table scroll offsets excepted, see TableView).
void draw_screen(term::Frame& frame, const App& app);

// Whether the trading view can be drawn on a screen of this size. On a smaller one it says so instead,
// and no key but q acts: the trader cannot see the rows and the quote a key would act on.
bool screen_fits(int width, int height);

// A w × h area centred in `area`, never larger than it.
term::Rect center_rect(int width, int height, const term::Rect& area);

// The clock time of a broker time text: bytes 11-18 of a text of 19 bytes or more, else the whole.
std::string time_cell_text(const std::string& text);

}  // namespace tessmoor::tui
