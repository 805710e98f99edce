#include "order_gate.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "account_switcher.hpp"
#include "app.hpp"
#include "confirmation.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "requests.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/order_status.hpp"
#include "tessmoor/orders.hpp"
#include "tessmoor/trading_rules.hpp"

namespace tessmoor::tui {

double position_in(const App& app, const std::string& symbol) {
    return net_position(app.session.state.positions(), symbol).quantity;
}

double position_after_closes(const App& app, const std::string& symbol) {
    return position_in(app, symbol) + app.session.desk.closes_pending(symbol);
}

namespace {

// A bracket is judged by its entry: its children only ever reduce the position it opens. A stop
// is valued at the price it trades at once triggered.
risk::Order risk_order(const OrderTicket& ticket) {
    return risk::Order{ticket.symbol,     ticket.side == OrderSide::Buy, ticket.quantity, ticket.price,
                       ticket.stop_price, ticket.priced_from_quote};
}

// The broker's preview of an order held for a y/n, asked at the question and shown on it when it
// comes; the question never waits for it. A close or a replacement is no new order to preview.
void preview_at_question(App& app, const OrderTicket& ticket) {
    if (!app.session.broker() || !app.view.confirmation || ticket.closing || ticket.replaces) return;
    const NewOrder order = ticket.order();
    const std::uint64_t number = app.view.preview.confirm.ask(order);
    app.view.confirmation->preview = number;
    const BrokerHandle broker = app.session.broker();
    const bool started = start_request(
        app, {RequestKind::Other, std::nullopt}, [broker, order]() { return broker->preview_order(order); },
        [number](App& done, Result<OrderPreview> answer) {
            if (done.view.preview.confirm.answered(number) != Latest<NewOrder>::Verdict::Current) return;
            if (!answer) {
                debug_line(fmt("no preview at the question: {}", answer.error().message()));
                return;
            }
            // Shown on the question it was asked for only: answered or replaced since, it goes.
            Confirmation* question = done.view.confirmation ? &*done.view.confirmation : nullptr;
            if (done.view.mode != Mode::Confirm || question == nullptr || question->preview != number) return;
            question->figures = preview_lines(*answer);
        });
    if (!started) app.view.preview.confirm.stop();
}

// Runs the gate; nothing when the order may go now, else what the screen says instead. A
// confirmation needed opens the popup, which comes back here with `confirmed` set once the trader
// says y.
std::optional<std::string> pass_gate(App& app, const OrderTicket& ticket, bool confirmed,
                                     const std::function<void(App&)>& resend) {
    const risk::Decision decision = risk::check(app.config.risk, risk_order(ticket), risk_context(app, ticket));
    if (decision.verdict == risk::Verdict::Refuse) {
        debug_line(fmt("risk refused {} ({}): {}", describe_ticket(ticket), ticket.source, decision.reason));
        std::string text = "Risk: " + decision.reason;
        tell(app, text);
        return text;
    }
    if (decision.verdict == risk::Verdict::Confirm && !confirmed) {
        const std::string value = decision.value ? fmt(" (value {})", fmt2(*decision.value)) : std::string();
        ask_confirmation(app, fmt("Send {}{}? y/n", describe_ticket(ticket), value), resend);
        preview_at_question(app, ticket);
        return std::string("held for a y/n");
    }
    return std::nullopt;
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

// Whether another order may start now; nothing when it may, else why not. An order that cannot
// start at once is refused, never queued: sent later, it would go at a price the trader no longer
// sees.
std::optional<std::string> room_for_order(App& app, const OrderTicket& ticket) {
    if (!app.session.broker()) {
        tell(app, "Not connected");
        return std::string("Not connected");
    }
    if (app.session.stream_closed()) {
        std::string text = "Stream closed — nothing sent; press d, then c to reconnect";
        tell(app, text);
        return text;
    }
    // Both say why where the trader is looking; the batch that sent the order names it too.
    if (refuse_while_switching(app) || account_changed_since_key(app, ticket))
        return app.view.mode == Mode::OrderEntry ? app.view.order_form.message : app.view.line.text();
    const std::size_t waiting = app.session.requests.waiting(RequestKind::Order);
    if (waiting < kMaxOrdersInFlight) return std::nullopt;
    debug_line(fmt("{} ({}) not sent: {} orders still waiting for the broker", describe_ticket(ticket), ticket.source,
                   waiting));
    std::string text = fmt("Not sent: {} requests still waiting for the broker", waiting);
    tell(app, text);
    return text;
}

GateAnswer gate_and_send(App& app, const OrderTicket& ticket, const SendDone& done, bool confirmed) {
    const auto resend = [ticket, done](App& again) { (void)gate_and_send(again, ticket, done, true); };
    if (auto why = room_for_order(app, ticket)) return GateAnswer{false, std::move(*why)};
    if (auto why = pass_gate(app, ticket, confirmed, resend)) return GateAnswer{false, std::move(*why)};
    // Counted at the key: rapid keys cannot slip past the per-minute brake while unanswered.
    app.guards.sends.note(risk::SendCounter::Clock::now());
    send_ticket(app, ticket, done);
    return GateAnswer{true, {}};
}

GateAnswer gate_and_close(App& app, const OrderTicket& ticket, const std::string& code, const SendDone& done,
                          bool confirmed) {
    const auto resend = [ticket, code, done](App& again) { (void)gate_and_close(again, ticket, code, done, true); };
    if (auto why = room_for_order(app, ticket)) return GateAnswer{false, std::move(*why)};
    if (auto why = pass_gate(app, ticket, confirmed, resend)) return GateAnswer{false, std::move(*why)};
    app.guards.sends.note(risk::SendCounter::Clock::now());
    send_close(app, ticket, code, done);
    return GateAnswer{true, {}};
}

}  // namespace

risk::Context risk_context(App& app, const OrderTicket& ticket) {
    const std::string& symbol = ticket.symbol;
    const bool buy = ticket.side == OrderSide::Buy;
    const double sign = buy ? 1.0 : -1.0;
    risk::Context context;
    // Every order on this order's side that may still fill counts as if it fills: the ones waiting
    // for their answer, the ones the broker took and does not list yet, the rest of its working
    // orders and the fills its positions do not show yet. Orders on the other side may never fill
    // and make no room. A close is judged by the closes in flight instead of the broker's working
    // orders: flatten cancels those as it closes, and a bracket's own stop and target are working
    // orders of the side that closes it, which must never hold back getting out. A replacement is
    // judged the same way: the working order it replaces is among the broker's working orders,
    // and would count against itself.
    if (ticket.closing || ticket.replaces) {
        context.position = position_after_closes(app, symbol) + sign * app.session.desk.may_fill(symbol, buy, false);
    } else {
        context.position = position_in(app, symbol) + sign * app.session.desk.may_fill(symbol, buy, true);
    }
    if (const Quote* quote = app.session.state.quote(symbol)) {
        context.bid = quote->bid;
        context.ask = quote->ask;
    }
    context.day_pl = day_pl(app.session.state.metrics());
    context.sent_last_minute = app.guards.sends.in_last_minute(risk::SendCounter::Clock::now());
    if (const auto age = quote_age(app, symbol))
        context.quote_age = std::chrono::duration_cast<std::chrono::milliseconds>(*age);
    return context;
}

std::string describe_ticket(const OrderTicket& ticket) {
    std::string text =
        fmt("{} {} ×{}", ticket.side == OrderSide::Buy ? "buy" : "sell", ticket.symbol, plain_number(ticket.quantity));
    if (ticket.price) text += fmt(" @ {}", fmt2(*ticket.price));
    if (ticket.stop_price) text += fmt(" stop {}", fmt2(*ticket.stop_price));
    text += fmt(" {} {}", type_text(ticket.type), tif_text(ticket.tif));
    if (ticket.stop_loss) text += fmt(", stop loss {}", fmt2(*ticket.stop_loss));
    if (ticket.take_profit) text += fmt(", take profit {}", fmt2(*ticket.take_profit));
    return text;
}

bool stop_triggers_at_once(const App& app, const OrderTicket& ticket) {
    return tessmoor::stop_triggers_at_once(ticket.side, ticket.stop_price, app.session.state.quote(ticket.symbol));
}

void tell(App& app, std::string text) {
    if (app.view.mode == Mode::OrderEntry) {
        // Shown on the form, kept with the status's messages.
        app.view.line.note(text);
        app.view.order_form.message = std::move(text);
    } else
        app.view.line.say(std::move(text));
}

bool submit_ticket(App& app, OrderTicket ticket, SendDone done) {
    return send_through_gate(app, ticket, done).started;
}

GateAnswer send_through_gate(App& app, const OrderTicket& key_ticket, SendDone done) {
    OrderTicket ticket = key_ticket;
    if (ticket.account.empty()) ticket.account = app.session.state.current_account_id().value_or("");
    return gate_and_send(app, ticket, done, false);
}

bool submit_close(App& app, std::string source, const Position& position, SendDone done) {
    return close_through_gate(app, std::move(source), position, std::move(done)).started;
}

GateAnswer close_through_gate(App& app, std::string source, const Position& position, SendDone done) {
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
    if (close_in_flight_for(app, position)) {
        debug_line(fmt("close {} ({}) not sent: a close is still in flight", ticket.symbol, ticket.source));
        std::string text = close_in_flight_text(ticket.symbol);
        tell(app, text);
        return GateAnswer{false, std::move(text)};
    }
    return gate_and_close(app, ticket, position_close_id(position).value_or(""), done, false);
}

void exposure_orders(App& app, const std::vector<Order>& orders) {
    app.session.desk.orders_listed(orders, [&app](const std::string& s) { return position_in(app, s); });
}

void exposure_positions(App& app) {
    app.session.desk.positions_reported([&app](const std::string& s) { return position_in(app, s); });
}

bool close_in_flight_for(const App& app, const Position& position) {
    const std::string symbol = position_display_symbol(position).value_or("");
    // Without a close operation every close is an order in the symbol: any close in flight counts.
    if (app.session.broker() && !app.session.broker()->has_close_operation())
        return app.session.desk.closes_pending(symbol) != 0.0;
    return app.session.desk.close_takes(symbol, position_close_id(position).value_or(""));
}

std::string close_in_flight_text(const std::string& symbol) {
    return fmt("A close of {} is still waiting for the broker's position — nothing sent", symbol);
}

}  // namespace tessmoor::tui
