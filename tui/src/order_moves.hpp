// Moving working orders with keys: a tick up or down from the orders table or a hotkey, the
// stop to break-even. Every move is a replacement of the order under its own id, through the same
// gate and journal as any order; a broker without replacements says so and sends nothing.
#pragma once

#include <string>

#include "tessmoor/records.hpp"

namespace tessmoor::tui {

struct App;

// `+` / `-` on the orders table: the selected working limit or stop order, one tick.
void move_selected_order(App& app, int ticks);

// The hotkeys: the active symbol's working stop one tick up or down, or to the position's average
// price. `source` is the hotkey's key text.
void move_stop(App& app, const std::string& source, const std::string& symbol, int ticks);
void stop_to_breakeven(App& app, const std::string& source, const std::string& symbol);

// The working stop (STOP or STOP_LIMIT) of `symbol` on screen; the newest when there are several.
const Order* working_stop(const App& app, const std::string& symbol);

}  // namespace tessmoor::tui
