// The order path: every send is timed around the broker call and recorded, with the quote the
// trader saw, in the journal's sends table. Recording is a message to the journal's thread: the
// send never waits for the disk.
#include "order_path.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "app.hpp"
#include "format.hpp"
#include "order_gate.hpp"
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
    record.broker = !app.broker_label.empty() ? app.broker_label : broker_display_name(app.config.broker.broker_type);
    record.account = app.state.current_account_id();
    record.symbol = symbol;
    if (const Quote* quote = app.state.quote(symbol)) {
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
    if (app.journal) app.journal->log_send(std::move(record));
}

}  // namespace

const char* side_text(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }
const char* type_text(OrderType type) { return type == OrderType::Limit ? "LIMIT" : "MARKET"; }
const char* tif_text(TimeInForce tif) { return tif == TimeInForce::Day ? "DAY" : "GTC"; }

Result<std::string> send_ticket(App& app, const OrderTicket& ticket) {
    if (!sendable_order(ticket.quantity, ticket.price))
        return fail(CoreError::config(fmt("Not sent: {} is not a valid order (quantity and price must be above zero)",
                                          describe_ticket(ticket))));
    SendRecord record = begin_record(app, ticket.source, ticket.symbol);
    record.side = side_text(ticket.side);
    record.order_type = type_text(ticket.type);
    record.tif = tif_text(ticket.tif);
    record.quantity = ticket.quantity;
    record.price = ticket.price;
    // A copy: the broker call must not see the handle replaced under it.
    const BrokerHandle broker = app.broker;
    record.sent_at_ms = now_ms();
    auto result = broker->place_order(ticket.symbol, side_text(ticket.side), type_text(ticket.type), ticket.quantity,
                                      ticket.price, tif_text(ticket.tif), std::nullopt, std::nullopt);
    finish_record(app, record, result);
    return result;
}

Result<std::string> send_close(App& app, const std::string& source, const std::string& position_code,
                               const std::string& symbol) {
    SendRecord record = begin_record(app, source, symbol);
    // A close is a market order against the whole position: its side and size are the position's
    // as the screen shows it.
    for (const Position& position : app.state.positions()) {
        const bool same = position_close_id(position) == position_code || position.symbol == symbol;
        if (!same || !position.quantity || !std::isfinite(*position.quantity)) continue;
        record.side = *position.quantity < 0 ? "BUY" : "SELL";
        record.quantity = std::abs(*position.quantity);
        break;
    }
    record.order_type = "MARKET";
    const BrokerHandle broker = app.broker;
    record.sent_at_ms = now_ms();
    auto result = broker->close_position(position_code, symbol);
    finish_record(app, record, result);
    return result;
}

}  // namespace tessmoor::tui
