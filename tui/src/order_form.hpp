// The order entry form: a popup in which the trader types a symbol, a quantity and a price,
// chooses side, type and time in force, and sends one order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "order_form_state.hpp"
#include "order_path.hpp"
#include "term/console.hpp"

namespace tessmoor::tui {

struct App;

// `b` / `s` on the trading view: prefilled from the selected row or the active symbol.
void open_order_form(App& app, OrderSide side);

// `e` on the orders table: the form filled with the selected working order; Enter replaces it.
void open_replace_form(App& app);

// Whether the form shows `field` now.
bool field_shown(const App& app, OrderField field);

// Whether `field` takes the focus and keys now: shown, used by the order type (a market or stop
// order has no limit price) and, for a replacement, one it can change (not the symbol, side or type).
bool field_open(const App& app, OrderField field);

// The order the form holds now, as a preview asks about it: nothing while the form is closed, holds
// no valid order, or replaces a working one.
std::optional<NewOrder> form_order(const App& app);

// One key press while the form is open.
void handle_order_key(App& app, const term::KeyEvent& key);

// Fills `price` from the quote of `symbol` (ask for a buy, bid for a sell, else the last price)
// when the price is still empty, or still the one filled in for a symbol that has been changed since.
void prefill_price(App& app);

// How far a limit lies through the market, in percent of the quote it crosses (a buy above the ask,
// a sell below the bid); nothing for a limit that does not cross or without that side of the quote.
std::optional<double> limit_through_market_pct(OrderSide side, double limit, const std::optional<double>& bid,
                                               const std::optional<double>& ask);

// A second send of the same ticket from the form within this long asks first.
inline constexpr std::chrono::seconds kSameOrderWindow{5};

// Whether the broker takes stop orders and brackets: the form offers their types and prices then.
bool protective(const App& app);
// The types the form offers, in the order Space and the arrows step through them.
std::vector<OrderType> offered_types(const App& app);

}  // namespace tessmoor::tui
