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

// Draws the whole screen. Reads the App only (table scroll offsets excepted, see TableView).
void draw_screen(term::Frame& frame, const App& app);

// Whether the trading view can be drawn on a screen of this size. On a smaller one it says so instead,
// and no key but q acts: the trader cannot see the rows and the quote a key would act on.
bool screen_fits(int width, int height);

}  // namespace tessmoor::tui
