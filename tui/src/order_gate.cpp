#include "order_gate.hpp"

#include <cmath>
#include <utility>

#include "account_switcher.hpp"
#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "requests.hpp"
#include "tessmoor/journal.hpp"

namespace tessmoor::tui {

double position_in(const App& app, const std::string& symbol) {
    double total = 0;
    for (const Position& position : app.session.state.positions()) {
        if (position_display_symbol(position) == symbol) {
            const double q = position.quantity.value_or(0.0);
            if (!std::isnan(q)) total += q;
        }
    }
    return total;
}

double position_after_closes(const App& app, const std::string& symbol) {
    return position_in(app, symbol) + app.session.closes.pending(symbol);
}

namespace {

// A bracket is judged by its entry: its children only ever reduce the position it opens. A stop
// order is valued at its trigger price.
risk::Order risk_order(const OrderTicket& ticket) {
    return risk::Order{ticket.symbol, ticket.side == OrderSide::Buy, ticket.quantity,
                       ticket.price ? ticket.price : ticket.stop_price};
}

// Runs the gate; true when the order may go now. A confirmation needed opens the popup, which
// comes back here with `confirmed` set once the trader says y.
bool pass_gate(App& app, const OrderTicket& ticket, bool confirmed, const std::function<void(App&)>& resend) {
    const risk::Decision decision = risk::check(app.config.risk, risk_order(ticket), risk_context(app, ticket.symbol));
    if (decision.verdict == risk::Verdict::Refuse) {
        debug_line(fmt("risk refused {} ({}): {}", describe_ticket(ticket), ticket.source, decision.reason));
        tell(app, "Risk: " + decision.reason);
        return false;
    }
    if (decision.verdict == risk::Verdict::Confirm && !confirmed) {
        const std::string value = decision.value ? fmt(" (value {})", fmt2(*decision.value)) : std::string();
        ask_confirmation(app, fmt("Send {}{}? y/n", describe_ticket(ticket), value), resend);
        return false;
    }
    return true;
}

// An order held for the trader's y goes to the account the screen named at its key: the screen
// naming another one now, it is not sent to either.
bool account_changed_since_key(App& app, const OrderTicket& ticket) {
    const std::string now = app.session.state.current_account_id().value_or("");
    if (ticket.account == now) return false;
    debug_line(fmt("{} ({}) not sent: its account {} is no longer on screen", describe_ticket(ticket), ticket.source,
                   ticket.account));
    tell(app, fmt("Not sent: the order was for {}, the screen now shows {}", account_shown(app, ticket.account),
                  now.empty() ? std::string("no account") : account_shown(app, now)));
    return true;
}

// Whether another order may start now. An order that cannot start at once is refused, never
// queued: sent later, it would go at a price the trader no longer sees.
bool room_for_order(App& app, const OrderTicket& ticket) {
    if (!app.session.broker) {
        tell(app, "Not connected");
        return false;
    }
    if (refuse_while_switching(app) || account_changed_since_key(app, ticket)) return false;
    const std::size_t waiting = app.session.requests.waiting(RequestKind::Order);
    if (waiting < kMaxOrdersInFlight) return true;
    debug_line(fmt("{} ({}) not sent: {} orders still waiting for the broker", describe_ticket(ticket), ticket.source,
                   waiting));
    tell(app, fmt("Not sent: {} requests still waiting for the broker", waiting));
    return false;
}

bool gate_and_send(App& app, const OrderTicket& ticket, const SendDone& done, bool confirmed) {
    const auto resend = [ticket, done](App& again) { (void)gate_and_send(again, ticket, done, true); };
    if (!room_for_order(app, ticket) || !pass_gate(app, ticket, confirmed, resend)) return false;
    // Counted at the key: rapid keys cannot slip past the per-minute brake while unanswered.
    app.guards.sends.note(risk::SendCounter::Clock::now());
    send_ticket(app, ticket, done);
    return true;
}

bool gate_and_close(App& app, const OrderTicket& ticket, const std::string& code, const SendDone& done,
                    bool confirmed) {
    const auto resend = [ticket, code, done](App& again) { (void)gate_and_close(again, ticket, code, done, true); };
    if (!room_for_order(app, ticket) || !pass_gate(app, ticket, confirmed, resend)) return false;
    app.guards.sends.note(risk::SendCounter::Clock::now());
    send_close(app, ticket, code, done);
    return true;
}

}  // namespace

risk::Context risk_context(App& app, const std::string& symbol) {
    risk::Context context;
    // The orders still waiting for their answer count as if they fill.
    context.position = position_after_closes(app, symbol) + app.session.requests.orders_in_flight(symbol);
    if (const Quote* quote = app.session.state.quote(symbol)) {
        context.bid = quote->bid;
        context.ask = quote->ask;
    }
    context.day_pl = day_pl(app.session.state.metrics());
    context.sent_last_minute = app.guards.sends.in_last_minute(risk::SendCounter::Clock::now());
    return context;
}

std::string describe_ticket(const OrderTicket& ticket) {
    std::string text = fmt("{} {} ×{}", ticket.side == OrderSide::Buy ? "buy" : "sell", ticket.symbol,
                           plain_number(ticket.quantity));
    if (ticket.price) text += fmt(" @ {}", fmt2(*ticket.price));
    if (ticket.stop_price) text += fmt(" stop {}", fmt2(*ticket.stop_price));
    text += fmt(" {} {}", type_text(ticket.type), tif_text(ticket.tif));
    if (ticket.stop_loss) text += fmt(", stop loss {}", fmt2(*ticket.stop_loss));
    if (ticket.take_profit) text += fmt(", take profit {}", fmt2(*ticket.take_profit));
    return text;
}

bool stop_triggers_at_once(const App& app, const OrderTicket& ticket) {
    const Quote* quote = app.session.state.quote(ticket.symbol);
    if (!ticket.stop_price || quote == nullptr) return false;
    if (ticket.side == OrderSide::Buy) return quote->ask && *ticket.stop_price <= *quote->ask;
    return quote->bid && *ticket.stop_price >= *quote->bid;
}

void tell(App& app, std::string text) {
    if (app.view.mode == Mode::OrderEntry)
        app.view.order_form.message = std::move(text);
    else
        app.view.status = std::move(text);
}

bool submit_ticket(App& app, OrderTicket ticket, SendDone done) {
    if (ticket.account.empty()) ticket.account = app.session.state.current_account_id().value_or("");
    return gate_and_send(app, ticket, done, false);
}

bool submit_close(App& app, std::string source, const Position& position, SendDone done) {
    const double q = position.quantity.value_or(0.0);
    OrderTicket ticket;
    ticket.source = std::move(source);
    ticket.symbol = position_display_symbol(position).value_or("");
    ticket.side = q < 0 ? OrderSide::Buy : OrderSide::Sell;
    ticket.type = OrderType::Market;
    ticket.quantity = std::isnan(q) ? 0.0 : std::abs(q);
    ticket.closing = true;
    ticket.account = app.session.state.current_account_id().value_or("");
    // The broker's close takes the whole position, whatever part of it is already being closed:
    // with a close still in flight it would sell that part twice and open the opposite position.
    if (app.session.closes.pending(ticket.symbol) != 0.0) {
        debug_line(fmt("close {} ({}) not sent: a close is still in flight", ticket.symbol, ticket.source));
        tell(app, close_in_flight_text(ticket.symbol));
        return false;
    }
    return gate_and_close(app, ticket, position_close_id(position).value_or(""), done, false);
}

std::string close_in_flight_text(const std::string& symbol) {
    return fmt("A close of {} is still waiting for the broker's position — nothing sent", symbol);
}

}  // namespace tessmoor::tui
