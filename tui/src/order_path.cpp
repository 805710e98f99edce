#include "order_path.hpp"

#include "app.hpp"

namespace tessmoor::tui {

const char* side_text(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }
const char* type_text(OrderType type) { return type == OrderType::Limit ? "LIMIT" : "MARKET"; }
const char* tif_text(TimeInForce tif) { return tif == TimeInForce::Day ? "DAY" : "GTC"; }

Result<std::string> send_ticket(App& app, const OrderTicket& ticket) {
    // A copy: the broker call must not see the handle replaced under it.
    const BrokerHandle broker = app.broker;
    return broker->place_order(ticket.symbol, side_text(ticket.side), type_text(ticket.type), ticket.quantity,
                               ticket.price, tif_text(ticket.tif), std::nullopt, std::nullopt);
}

Result<std::string> send_close(App& app, const std::string& source, const std::string& position_code,
                               const std::string& symbol) {
    (void)source;
    const BrokerHandle broker = app.broker;
    return broker->close_position(position_code, symbol);
}

}  // namespace tessmoor::tui
