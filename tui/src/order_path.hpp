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

#include "order_ticket.hpp"

namespace tessmoor::tui {

struct App;

// Runs on the screen thread with the broker's answer (its order id text, or the failure).
using SendDone = std::function<void(App&, const Result<std::string>&)>;

// The broker's answer as the trader reads it: the acknowledgement's words (its text where it has
// none), or the failure.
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
