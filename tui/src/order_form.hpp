// The order entry form: a popup in which the trader types a symbol, a quantity and a price,
// chooses side, type and time in force, and sends one order.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "order_path.hpp"
#include "term/console.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

// The form's fields. Stop shows only for the stop types, the bracket's prices only for a limit or
// market entry on a broker with protective orders. Tab steps through them as they are drawn: the
// text fields' line, the line of stop prices below it, then the choices.
enum class OrderField { Symbol, Qty, Price, Side, Type, Tif, Stop, StopLoss, TakeProfit };

struct OrderForm {
    std::string symbol;
    std::string qty;
    std::string price;
    std::string stop;
    std::string stop_loss;
    std::string take_profit;
    std::string message;
    // The working order Enter replaces (`e` on the orders table), by its id; none for a new order.
    std::optional<std::string> replaces;
    std::optional<std::string> parent_id;
    OrderSide side = OrderSide::Buy;
    OrderType order_type = OrderType::Limit;
    TimeInForce tif = TimeInForce::Day;
    OrderField focused = OrderField::Symbol;
    // The price text the form put in from a quote, and the symbol text it was for. While the price
    // still reads so, it belongs to that symbol and follows a change of symbol; once the trader
    // edits it, it is the trader's and stays.
    std::optional<std::string> filled_price;
    std::string filled_for;
};

// `b` / `s` on the trading view: prefilled from the selected row or the active symbol.
void open_order_form(App& app, OrderSide side);

// `e` on the orders table: the form filled with the selected working order; Enter replaces it.
void open_replace_form(App& app);

// Whether the form shows `field` now.
bool field_shown(const App& app, OrderField field);

// Whether `field` takes the focus and keys now: shown, used by the order type (a market or stop
// order has no limit price) and, for a replacement, one it can change (not the symbol, side or type).
bool field_open(const App& app, OrderField field);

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

void draw_order_form(term::Frame& frame, const App& app);

}  // namespace tessmoor::tui
