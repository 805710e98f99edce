// The order path: every order the terminal sends — from the form, a hotkey, a close — leaves
// through here, so what must happen before and after each send happens in one place.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tessmoor/broker.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/orders.hpp"

namespace tessmoor::tui {

struct App;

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

// Runs on the screen thread with the broker's answer (its order id text, or the failure).
using SendDone = std::function<void(App&, const Result<std::string>&)>;

// The broker's answer as the trader reads it: the acknowledgement's text, or the failure.
Result<std::string> ack_text(const Result<OrderAck>& result);
// The order an acknowledgement names; none for a failure or an answer that named none.
std::optional<std::string> acked_order_id(const Result<OrderAck>& result);

// "Sending: BUY MSFT ×1 @ 414.71 LIMIT DAY…": what the trader reads from the key to the answer.
std::string sending_text(const OrderTicket& ticket);

// Starts placing the ticket with the connected broker and returns at once: the send runs on a
// thread of its own, and `done` has the answer when it comes. A ticket that is not a valid order
// is answered at once and never sent. The caller has checked that a broker is connected.
void send_ticket(App& app, const OrderTicket& ticket, SendDone done);

// The send row of a cancel of `order_id`, begun at its key: the order as the screen shows it and
// the quote on screen. Journalled at once as pending, and completed by finish_cancel_record with the
// broker's answer.
SendRecord cancel_record(const App& app, const std::string& source, const std::string& order_id);
void finish_cancel_record(App& app, SendRecord record, const Result<std::string>& result);

// Starts closing a whole position with the broker's close operation, the same way.
void send_close(App& app, const OrderTicket& ticket, const std::string& position_code, SendDone done);

}  // namespace tessmoor::tui
