// The gate every order passes on its way out: the risk limits, the confirmation of a large order,
// and the per-minute brake, checked in this one place before anything reaches the broker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "order_path.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/records.hpp"
#include "tessmoor/risk.hpp"

namespace tessmoor::tui {

struct App;

// Checks the ticket and starts its send; `done` runs with the broker's answer once the order has
// been sent, never for an order that was not. A refusal sends nothing: the screen says "Risk: …" (the order
// form's message line while the form is open, else the status) and the debug log has a line.
// An order whose value needs confirming opens a y/n popup and is sent only on y. True when the send
// started now.
bool submit_ticket(App& app, OrderTicket ticket, SendDone done);

// Closes a whole position with the broker's close operation, through the same checks as an order
// of the opposite side for the position's size.
bool submit_close(App& app, std::string source, const Position& position, SendDone done);

// What became of a ticket at the gate: started now, or not, with the words the screen showed
// instead ("Risk: …", "Not connected", "held for a y/n").
struct GateAnswer {
    bool started = false;
    std::string why;
};
GateAnswer send_through_gate(App& app, const OrderTicket& ticket, SendDone done);
GateAnswer close_through_gate(App& app, std::string source, const Position& position, SendDone done);

// The quantity the broker reports held in `symbol` (all its positions together); 0 when none.
double position_in(const App& app, const std::string& symbol);
// That quantity less the closes still in flight: what is left to close.
double position_after_closes(const App& app, const std::string& symbol);

// "A close of {symbol} is still waiting for the broker's position — nothing sent".
std::string close_in_flight_text(const std::string& symbol);
// Whether a close still in flight may take part of `position`: then closing it again would sell
// that part twice. An account that holds several positions in one symbol closes each on its own.
bool close_in_flight_for(const App& app, const Position& position);

// The risk view of the state for the ticket's symbol: its position with every order on the
// ticket's side that may still fill, quote and the day's P&L.
risk::Context risk_context(App& app, const OrderTicket& ticket);

// The broker's reports as the desk's exposure sees them: every order it lists, one positions report.
void exposure_orders(App& app, const std::vector<Order>& orders);
void exposure_positions(App& app);

// "buy MSFT ×1 @ 414.71 LIMIT DAY" — the words a SAFE notice and a confirmation use.
std::string describe_ticket(const OrderTicket& ticket);

// A stop the market has already passed triggers the moment the broker has it: a buy stop at or
// below the ask, a sell stop at or above the bid. Such a ticket is asked for first.
bool stop_triggers_at_once(const App& app, const OrderTicket& ticket);

// Shows `text` where the trader is looking: the order form's message line while it is open.
void tell(App& app, std::string text);

}  // namespace tessmoor::tui
