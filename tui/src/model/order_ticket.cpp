/*
 * Copies out the fields a NewOrder takes; the protective prices, replaces and the closing details
 * stay on the ticket alone.
 */
#include "order_ticket.hpp"

namespace tessmoor::tui {

NewOrder OrderTicket::order() const {
    NewOrder order;
    order.symbol = symbol;
    order.side = side;
    order.type = type;
    order.tif = tif;
    order.quantity = quantity;
    order.limit_price = price;
    order.stop_price = stop_price;
    order.parent_id = parent_id;
    order.account = account;
    return order;
}

}  // namespace tessmoor::tui
