// The order path: every order the terminal sends — from the form, a hotkey, a close — leaves
// through here, so what must happen before and after each send happens in one place.
#pragma once

#include <optional>
#include <string>

#include "tessmoor/error.hpp"

namespace tessmoor::tui {

struct App;

enum class OrderSide { Buy, Sell };
enum class OrderType { Limit, Market };
enum class TimeInForce { Day, Gtc };

// One order as the terminal means to send it.
struct OrderTicket {
    // What sent it: "form", "close", or the hotkey's key text ("Shift+!").
    std::string source;
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    OrderType type = OrderType::Limit;
    TimeInForce tif = TimeInForce::Day;
    double quantity = 0;
    std::optional<double> price;  // none for a market order
    // A close (close, close-half, flatten): counted against the position until the broker
    // reports it, so that another close never sells it a second time.
    bool closing = false;
};

// The broker's words for the ticket's choices.
const char* side_text(OrderSide side);
const char* type_text(OrderType type);
const char* tif_text(TimeInForce tif);

// Places the ticket with the connected broker; the answer is the broker's order id text.
// The caller has checked that a broker is connected.
Result<std::string> send_ticket(App& app, const OrderTicket& ticket);

// Closes a whole position with the broker's close operation.
Result<std::string> send_close(App& app, const std::string& source, const std::string& position_code,
                               const std::string& symbol);

}  // namespace tessmoor::tui
