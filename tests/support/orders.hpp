// Orders for tests, written as the broker's words: order_of("AAPL", "BUY", "LIMIT", 5, 1.00, "GTC").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessmoor/orders.hpp"

namespace tessmoor::testing {

// Builds the order without reporting bad words: when a parser returns nothing, the field falls
// back to Buy, Limit or Day, so a misspelt side can yield a buy order. Quantity and limit price
// are copied unchecked, and the two trailing arguments stay unset unless given.
inline NewOrder order_of(std::string symbol, std::string_view side, std::string_view type, double quantity,
                         std::optional<double> limit_price, std::string_view tif,
                         std::optional<std::string> position_effect = std::nullopt,
                         std::optional<std::string> instrument_id = std::nullopt) {
    NewOrder order;
    order.symbol = std::move(symbol);
    order.side = side_from_text(side).value_or(OrderSide::Buy);
    order.type = type_from_text(type).value_or(OrderType::Limit);
    order.tif = tif_from_text(tif).value_or(TimeInForce::Day);
    order.quantity = quantity;
    order.limit_price = limit_price;
    order.position_effect = std::move(position_effect);
    order.instrument_id = std::move(instrument_id);
    return order;
}

}  // namespace tessmoor::testing
