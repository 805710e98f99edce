// The order path: every send is timed around the broker call and recorded, with the quote the
// trader saw, in the journal's sends table. The call runs on a thread of its own and recording is a
// message to the journal's thread: the send waits neither for the network nor for the disk.
#include "order_path.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "app.hpp"
#include "format.hpp"
#include "order_gate.hpp"
#include "order_moves.hpp"
#include "requests.hpp"
#include "status_follow.hpp"
#include "tessmoor/journal.hpp"

namespace tessmoor::tui {

namespace {

// What every send row holds before the broker is asked: source, broker, account, symbol and the
// quote on screen at this moment.
// The account is the one the order goes to, else (a cancel) the one on screen.
SendRecord begin_record(const App& app, const std::string& source, const std::string& symbol,
                        const std::string& account = {}) {
    SendRecord record;
    record.source = source;
    record.broker = !app.session.broker_label().empty() ? app.session.broker_label()
                                                        : broker_display_name(app.config.broker.broker_type);
    record.account = !account.empty() ? std::optional(account) : app.session.state.current_account_id();
    record.symbol = symbol;
    if (const Quote* quote = app.session.state.quote(symbol)) {
        record.bid = quote->bid;
        record.ask = quote->ask;
        record.last = quote->last;
    }
    return record;
}

// Completes a cancel's row with the answer and journals it.
void finish_record(const App& app, SendRecord& record, const Result<std::string>& result) {
    // The answer's own arrival: the loop may apply it up to a refresh later.
    complete_send_record(record, result, std::nullopt, app.session.requests.answered_at().value_or(now_ms()));
    if (app.session.journal()) app.session.journal()->log_send(record);
}

}  // namespace

Result<std::string> ack_text(const Result<OrderAck>& result) {
    if (!result) return fail(result.error());
    return result->shown();
}

std::optional<std::string> acked_order_id(const Result<OrderAck>& result) {
    if (!result || result->order_id.empty()) return std::nullopt;
    return result->order_id;
}

std::string sending_text(const OrderTicket& ticket) {
    std::string text = fmt("Sending: {}{} {} ×{}", ticket.replaces ? "replacement: " : "", side_text(ticket.side),
                           ticket.symbol, plain_number(ticket.quantity));
    if (ticket.price) text += fmt(" @ {}", fmt2(*ticket.price));
    if (ticket.stop_price) text += fmt(" stop {}", fmt2(*ticket.stop_price));
    text += fmt(" {} {}", type_text(ticket.type), tif_text(ticket.tif));
    if (ticket.stop_loss) text += fmt(", stop loss {}", fmt2(*ticket.stop_loss));
    if (ticket.take_profit) text += fmt(", take profit {}", fmt2(*ticket.take_profit));
    return text + "…";
}

namespace {

using BrokerCall = std::function<Result<OrderAck>(const Broker&)>;

// Starts one order's broker call: the send row is begun now, with the quote on screen at the key,
// and finished with the answer. A close counts against its position from before the send until the
// broker reports it: a close that times out may be live and still counts.
// Runs on the screen thread with the broker's answer and the send row as it was journalled.
using RecordedDone = std::function<void(App&, const Result<OrderAck>&, const SendRecord&)>;

// For the sends whose caller needs only the answer.
RecordedDone answer_only(SendDone done) {
    return [done = std::move(done)](App& a, const Result<OrderAck>& result, const SendRecord&) {
        done(a, ack_text(result));
    };
}

// `follow`: the action the status follows to its end (a close, a move), begun at the send.
void start_send(App& app, const OrderTicket& ticket, SendRecord record, BrokerCall call, RecordedDone done,
                std::optional<Followed> follow = std::nullopt) {
    const double signed_quantity = ticket.side == OrderSide::Buy ? ticket.quantity : -ticket.quantity;
    tell(app, sending_text(ticket));
    // What the status shows once this send is on its way: while it still shows it when the answer
    // comes, the answer may say how the send went; a newer message is left standing.
    const StatusLine::Token shown = app.view.line.token();
    std::optional<std::uint64_t> followed;
    if (follow) followed = follow_start(app, std::move(*follow));
    record.sent_at_ms = now_ms();
    // On disk before the request leaves: a crash while it waits still leaves the send journalled.
    if (app.session.journal()) record.key = app.session.journal()->begin_send(record);
    // On the desk from the key: it counts against the position from now until the broker reports it.
    const OrderDesk::Ticket desk_ticket =
        app.session.desk.sent(DeskOrder{ticket.symbol, signed_quantity, position_in(app, ticket.symbol), ticket.closing,
                                        ticket.replaces.has_value(), ticket.position_code},
                              record, record.sent_at_ms);
    Requests::Entry entry{RequestKind::Order, record};
    auto answered = [record, desk_ticket, done, followed, shown](App& a, const Result<OrderAck>& result) mutable {
        // The answer's own arrival: the loop may apply it up to a refresh later.
        const std::int64_t at = a.session.requests.answered_at().value_or(now_ms());
        const OrderDesk::Entry* entry = a.session.desk.answered(
            desk_ticket, result, at, [&a](const std::string& symbol) { return position_in(a, symbol); });
        const Result<std::string> text = ack_text(result);
        std::optional<std::string> order_id = acked_order_id(result);
        if (entry != nullptr) {
            record = entry->record;
            if (!entry->order_id.empty()) order_id = entry->order_id;
        } else {
            // The journal keeps the broker's own answer, the status its words.
            complete_send_record(record, result ? Result<std::string>(result->text) : fail(result.error()), order_id,
                                 at);
        }
        if (a.session.journal()) a.session.journal()->log_send(record);
        // The broker's whole answer, before the journal cuts it and the status says it in short.
        std::string whole = result ? result->text : result.error().message();
        if (!result && !result.error().answer().empty()) whole += " — " + result.error().answer();
        // Named with its account: an answer may come after the screen moved to another.
        const std::string account = record.account && !record.account->empty() ? ", " + *record.account : "";
        a.view.line.note(fmt("Broker answer ({} {}{}): {}", record.kind, record.symbol, account, whole));
        if (followed) follow_answered(a, *followed, text, order_id);
        {
            // While the answer is applied, its words replace this send's only while they are still shown.
            const auto answering = a.view.line.answer_to(shown);
            done(a, result, record);
        }
        // A refusal is never missed: drawn over the status until the next key, also when a newer
        // message stands over the send's words.
        if (!result && result.error().is_rejected()) a.view.line.alert(failure_status("Order", result.error()));
    };
    // A copy: the call must not see the handle replaced under it.
    const BrokerHandle broker = app.session.broker();
    const bool started = start_request(
        app, std::move(entry), [broker, call = std::move(call)]() { return call(*broker); },
        [answered](App& a, const Result<OrderAck>& result) mutable { answered(a, result); });
    if (!started) answered(app, fail(CoreError::io("Not sent: the request could not be started")));
}

}  // namespace

namespace {

SendRecord order_record(SendRecord record, const NewOrder& order, const char* kind) {
    record.side = side_text(order.side);
    record.order_type = type_text(order.type);
    record.tif = tif_text(order.tif);
    record.quantity = order.quantity;
    record.price = order.limit_price;
    record.stop_price = order.stop_price;
    record.parent_order_id = order.parent_id;
    record.kind = kind;
    return record;
}

// A bracket's children are journalled beside the entry's row, with the entry as their parent,
// once the broker has numbered them.
void journal_children(const App& app, const SendRecord& entry, const OrderTicket& ticket,
                      const Result<OrderAck>& result) {
    if (!app.session.journal()) return;
    const auto named = [&](const std::string OrderAck::*id) -> std::optional<std::string> {
        if (!result || ((*result).*id).empty()) return std::nullopt;
        return (*result).*id;
    };
    NewOrder child = ticket.order();
    child.side = opposite(ticket.side);
    child.limit_price.reset();
    child.stop_price.reset();
    child.parent_id = named(&OrderAck::order_id);
    const auto add = [&](OrderType type, std::optional<double> limit, std::optional<double> stop,
                         const std::string OrderAck::*id) {
        child.type = type;
        child.limit_price = limit;
        child.stop_price = stop;
        SendRecord record = order_record(entry, child, "new");
        record.key = 0;  // a row of its own, not the entry's
        record.broker_order_id = named(id);
        app.session.journal()->log_send(std::move(record));
    };
    if (ticket.take_profit) add(OrderType::Limit, ticket.take_profit, std::nullopt, &OrderAck::target_id);
    if (ticket.stop_loss) add(OrderType::Stop, std::nullopt, ticket.stop_loss, &OrderAck::stop_id);
}

}  // namespace

namespace {

// A replacement's status: the order as the table showed it, and where it went.
Followed move_followed(const App& app, const OrderTicket& ticket) {
    Followed f;
    f.kind = Followed::Kind::Move;
    f.key = *ticket.replaces;
    const Order* shown = app.session.known_orders.find(f.key);
    f.label = shown != nullptr ? order_label(*shown) : std::string();
    if (f.label.empty())
        f.label = fmt("{} {} {}", ticket.symbol, side_text(ticket.side), plain_number(ticket.quantity));
    const std::optional<double> price = ticket.stop_price ? ticket.stop_price : ticket.price;
    f.what = !ticket.moved.empty() ? ticket.moved : price ? "moved to " + fmt2(*price) : std::string("replaced");
    // An edit may change the size too: the status says the new one.
    if (shown != nullptr && shown->quantity && std::abs(std::abs(*shown->quantity) - ticket.quantity) > 1e-9)
        f.what += fmt(", quantity {}", plain_number(ticket.quantity));
    return f;
}

}  // namespace

void send_ticket(App& app, const OrderTicket& given, SendDone done) {
    const OrderTicket ticket = priced_to_send(app, given);
    const NewOrder order = ticket.order();
    if (auto refused = order_refusal(order)) {
        done(app,
             fail(CoreError::config(fmt("Not sent: {} is not a valid order ({})", describe_ticket(ticket), *refused))));
        return;
    }
    if (ticket.source == "form")
        app.guards.last_form_ticket = Guards::SentTicket{ticket, std::chrono::steady_clock::now()};
    SendRecord record = order_record(begin_record(app, ticket.source, ticket.symbol, ticket.account), order,
                                     ticket.replaces ? "replace" : "new");
    if (ticket.replaces) record.broker_order_id = ticket.replaces;
    if (ticket.is_bracket()) {
        const BracketOrder bracket{order, ticket.stop_loss, ticket.take_profit};
        start_send(
            app, ticket, std::move(record), [bracket](const Broker& broker) { return broker.place_bracket(bracket); },
            [ticket, done](App& a, const Result<OrderAck>& result, const SendRecord& entry) {
                journal_children(a, entry, ticket, result);
                done(a, ack_text(result));
            });
        return;
    }
    if (ticket.replaces) {
        start_send(
            app, ticket, std::move(record),
            [id = *ticket.replaces, order](const Broker& broker) { return broker.replace_order(id, order); },
            answer_only(done), move_followed(app, ticket));
        return;
    }
    start_send(
        app, ticket, std::move(record), [order](const Broker& broker) { return broker.place_order(order); },
        answer_only(done));
}

SendRecord cancel_record(const App& app, const std::string& source, const std::string& order_id) {
    const Order* shown = app.session.known_orders.find(order_id);
    SendRecord record = begin_record(app, source, shown != nullptr ? shown->instrument.value_or("") : "");
    if (shown != nullptr) {
        record.side = shown->side;
        record.order_type = shown->type;
        record.tif = shown->tif;
        if (shown->quantity) record.quantity = std::abs(*shown->quantity);
        record.price = shown->limitPrice;
        record.stop_price = shown->stopPrice;
        record.parent_order_id = shown->parentId;
    }
    record.kind = "cancel";
    record.broker_order_id = order_id;
    record.sent_at_ms = now_ms();
    // Made just before the cancel leaves: its row is on disk, pending, while it waits.
    if (app.session.journal()) record.key = app.session.journal()->begin_send(record);
    return record;
}

void finish_cancel_record(App& app, SendRecord record, const Result<std::string>& result) {
    finish_record(app, record, result);
    app.view.line.note(fmt("Broker answer (cancel {}): {}", record.broker_order_id.value_or(""),
                           result ? *result : result.error().message()));
}

void send_close(App& app, const OrderTicket& closing, const std::string& position_code, SendDone done) {
    OrderTicket ticket = closing;
    ticket.position_code = position_code;
    SendRecord record = begin_record(app, ticket.source, ticket.symbol, ticket.account);
    // A close is a market order against the whole position: its side and size are those of the
    // row the broker closes, as the screen shows it now; the ticket's, made from that row, once
    // the row is gone. Another row of the symbol (a flat one, or a second one) is not this close.
    if (ticket.quantity > 0) {
        record.side = side_text(ticket.side);
        record.quantity = ticket.quantity;
    }
    for (const Position& position : app.session.state.positions()) {
        if (position_close_id(position) != position_code || !position.quantity || !std::isfinite(*position.quantity))
            continue;
        record.side = side_text(*position.quantity < 0 ? OrderSide::Buy : OrderSide::Sell);
        record.quantity = std::abs(*position.quantity);
        break;
    }
    record.order_type = type_text(OrderType::Market);
    Followed follow;
    follow.kind = Followed::Kind::Close;
    follow.key = ticket.symbol;
    follow.label = ticket.symbol;
    follow.side = side_text(ticket.side);
    follow.quantity = ticket.quantity;
    start_send(
        app, ticket, std::move(record),
        [account = ticket.account, position_code, symbol = ticket.symbol](const Broker& broker) {
            return broker.close_position(account, position_code, symbol);
        },
        answer_only(done), std::move(follow));
}

}  // namespace tessmoor::tui
