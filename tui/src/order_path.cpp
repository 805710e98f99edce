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
#include "requests.hpp"
#include "tessmoor/journal.hpp"

namespace tessmoor::tui {

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What every send row holds before the broker is asked: source, broker, account, symbol and the
// quote on screen at this moment.
SendRecord begin_record(const App& app, const std::string& source, const std::string& symbol) {
    SendRecord record;
    record.source = source;
    record.broker = !app.session.broker_label.empty() ? app.session.broker_label
                                                      : broker_display_name(app.config.broker.broker_type);
    record.account = app.session.state.current_account_id();
    record.symbol = symbol;
    if (const Quote* quote = app.session.state.quote(symbol)) {
        record.bid = quote->bid;
        record.ask = quote->ask;
        record.last = quote->last;
    }
    return record;
}

void finish_record(const App& app, SendRecord& record, const Result<std::string>& result) {
    record.answered_at_ms = now_ms();
    record.outcome = send_outcome(result.has_value(), !result && result.error().is_timeout());
    record.answer = cut_send_answer(result ? *result : result.error().message());
    if (result) record.broker_order_id = broker_order_id_of(*result);
    if (app.session.journal) app.session.journal->log_send(std::move(record));
}

}  // namespace

const char* side_text(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }
const char* type_text(OrderType type) { return type == OrderType::Limit ? "LIMIT" : "MARKET"; }
const char* tif_text(TimeInForce tif) { return tif == TimeInForce::Day ? "DAY" : "GTC"; }

std::string sending_text(const OrderTicket& ticket) {
    std::string text = fmt("Sending: {} {} ×{}", side_text(ticket.side), ticket.symbol, plain_number(ticket.quantity));
    if (ticket.price) text += fmt(" @ {}", fmt2(*ticket.price));
    return text + fmt(" {} {}…", type_text(ticket.type), tif_text(ticket.tif));
}

namespace {

using BrokerCall = std::function<Result<std::string>(const Broker&)>;

// Starts one order's broker call: the send row is begun now, with the quote on screen at the key,
// and finished with the answer. A close counts against its position from before the send until the
// broker reports it: a close that times out may be live and still counts.
void start_send(App& app, const OrderTicket& ticket, SendRecord record, BrokerCall call, SendDone done) {
    std::optional<risk::ClosesInFlight::Id> close_id;
    const double signed_quantity = ticket.side == OrderSide::Buy ? ticket.quantity : -ticket.quantity;
    if (ticket.closing)
        close_id = app.session.closes.sent(ticket.symbol, position_in(app, ticket.symbol), signed_quantity);
    tell(app, sending_text(ticket));
    record.sent_at_ms = now_ms();
    Requests::Entry entry{RequestKind::Order, record, OrderInFlight{ticket.symbol, signed_quantity, ticket.closing}};
    auto answered = [record, close_id, done](App& a, const Result<std::string>& result) mutable {
        if (close_id) {
            const bool failed = !result && !result.error().is_timeout();
            a.session.closes.answered(*close_id, failed, result ? broker_order_id_of(*result) : std::nullopt);
        }
        finish_record(a, record, result);
        done(a, result);
    };
    // A copy: the call must not see the handle replaced under it.
    const BrokerHandle broker = app.session.broker;
    const bool started = start_request(app, std::move(entry), [broker, call = std::move(call), answered]() -> Outcome {
        auto result = call(*broker);
        return [answered, result = std::move(result)](App& a) mutable { answered(a, result); };
    });
    if (!started) answered(app, fail(CoreError::io("Not sent: the request could not be started")));
}

}  // namespace

void send_ticket(App& app, const OrderTicket& ticket, SendDone done) {
    if (!sendable_order(ticket.quantity, ticket.price)) {
        done(app, fail(CoreError::config(fmt("Not sent: {} is not a valid order (quantity and price must be above zero)",
                                             describe_ticket(ticket)))));
        return;
    }
    SendRecord record = begin_record(app, ticket.source, ticket.symbol);
    record.side = side_text(ticket.side);
    record.order_type = type_text(ticket.type);
    record.tif = tif_text(ticket.tif);
    record.quantity = ticket.quantity;
    record.price = ticket.price;
    start_send(
        app, ticket, std::move(record),
        [ticket](const Broker& broker) {
            return broker.place_order(ticket.symbol, side_text(ticket.side), type_text(ticket.type), ticket.quantity,
                                      ticket.price, tif_text(ticket.tif), std::nullopt, std::nullopt);
        },
        std::move(done));
}

void send_close(App& app, const OrderTicket& ticket, const std::string& position_code, SendDone done) {
    SendRecord record = begin_record(app, ticket.source, ticket.symbol);
    // A close is a market order against the whole position: its side and size are the position's
    // as the screen shows it.
    for (const Position& position : app.session.state.positions()) {
        const bool same = position_close_id(position) == position_code || position.symbol == ticket.symbol;
        if (!same || !position.quantity || !std::isfinite(*position.quantity)) continue;
        record.side = *position.quantity < 0 ? "BUY" : "SELL";
        record.quantity = std::abs(*position.quantity);
        break;
    }
    record.order_type = "MARKET";
    start_send(
        app, ticket, std::move(record),
        [position_code, symbol = ticket.symbol](const Broker& broker) {
            return broker.close_position(position_code, symbol);
        },
        std::move(done));
}

}  // namespace tessmoor::tui
