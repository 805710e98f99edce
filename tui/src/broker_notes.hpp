// What the broker says about orders and about itself that the trader must see at once: an order
// it refused after its send was answered, TWS losing and regaining its link to IB, a message rate
// past TWS's limit.
#pragma once

#include "tessmoor/events.hpp"

namespace tessmoor::tui {

struct App;

// The rejection as an alert ("Order 7 rejected — TWS error 201: …"; a bracket's stop: "Bracket 2:
// stop 4 rejected — … — position NOT protected"), and the send that created the order journalled
// as rejected.
void note_rejection(App& app, const event::OrderRejected& rejected);

// The header shows a lost link until TWS says it is back; a link back after data was lost asks
// for the orders and the quotes again. A rate notice is shown as the status.
void note_broker_notice(App& app, const event::BrokerNotice& notice);

}  // namespace tessmoor::tui
