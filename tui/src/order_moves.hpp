// Moving working orders with keys: a tick up or down from the orders table or a hotkey, the
// stop to break-even. Every move is a replacement of the order under its own id, through the same
// gate and journal as any order; a broker without replacements says so and sends nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "order_path.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor::tui {

struct App;

// Runs `then` with the size step the broker states for `symbol` (asked once, in the background):
// on IBKR its contract details' size increment; none elsewhere, or when it states none, and
// orders then go in whole units.
void with_size_step(App& app, const std::string& symbol, std::function<void(App&, std::optional<double>)> then);

// The ticket as it leaves for the broker: every price on the symbol's tick where the broker gave
// one that can serve, and none with float noise (bid + 0.05 is 180.63, not 180.63000000000002).
OrderTicket priced_to_send(const App& app, OrderTicket ticket);

// `+` / `-` on the orders table: the selected working limit or stop order, one tick.
void move_selected_order(App& app, int ticks);

// The hotkeys: the active symbol's working stop one tick up or down, or to break-even: a bracket's
// stop to its entry's fill price, another stop to the position's average price; a break-even that
// would take the stop further from the market asks first. `source` is the hotkey's key text.
void move_stop(App& app, const std::string& source, const std::string& symbol, int ticks);
void stop_to_breakeven(App& app, const std::string& source, const std::string& symbol);

// The working stop (STOP or STOP_LIMIT) of `symbol` on screen; the newest when there are several.
const Order* working_stop(const App& app, const std::string& symbol);

}  // namespace tessmoor::tui
