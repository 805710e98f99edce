// One order as the terminal means to send it, before the order path takes it.
#pragma once

#include <optional>
#include <string>

#include "tessmoor/orders.hpp"

namespace tessmoor::tui {

// One order as the terminal means to send it: the order, where it came from, and for a bracket
// its protective prices, for a replacement the working order it replaces.
struct OrderTicket {
    // What sent it: "form", "close", or the hotkey's key text ("Shift+!").
    std::string source;
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    OrderType type = OrderType::Limit;
    TimeInForce tif = TimeInForce::Day;
    double quantity = 0;
    std::optional<double> price;  // the limit price: none for a market or stop order
    // A close (close, close-half, flatten): counted against the position until the broker
    // reports it, so that another close never sells it a second time.
    bool closing = false;
    // A close through the broker's close operation: the position it takes (its close id).
    std::string position_code;
    std::optional<double> stop_price;  // STOP and STOP_LIMIT
    // With either set, the order goes as a bracket: the entry and its protective children.
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    // The working order this one replaces under the same id, and that order's parent.
    std::optional<std::string> replaces;
    std::optional<std::string> parent_id;
    // The account it goes to: the one the screen named at its key, set when it is submitted.
    std::string account;
    // A replacement: what the status says once the broker took it ("moved to break-even 187.30");
    // "moved to" its price when empty.
    std::string moved;
    // Priced from the quote at the key (a hotkey's), not typed: the risk gate refuses it once
    // that quote is older than max_quote_age_ms.
    bool priced_from_quote = false;

    bool is_bracket() const { return stop_loss.has_value() || take_profit.has_value(); }
    bool operator==(const OrderTicket&) const = default;
    // The order as the broker is asked to place it.
    NewOrder order() const;
};

}  // namespace tessmoor::tui
