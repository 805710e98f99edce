// What the order entry form holds: the fields as typed, the choices, the focused field.
#pragma once

#include <optional>
#include <string>

#include "tessmoor/orders.hpp"

namespace tessmoor::tui {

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

}  // namespace tessmoor::tui
