// The order entry form's popup, drawn over the trading view.
#pragma once

#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

void draw_order_form(term::Frame& frame, const App& app);

}  // namespace tessmoor::tui
