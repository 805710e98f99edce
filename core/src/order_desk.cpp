/*
 * Follows each order from sending until its outcome is known, and counts how much may still fill.
 * sent() hands out a ticket with an entry in stage Sending; answered(), expire() or give_up()
 * moves it on, and from then on the exposure carries a live order's quantity instead of the entry.
 * Broker reports find their entry through the order ids that adopt() ties to tickets, while
 * reported_ keeps the statuses seen so far, so a report may come before the answer. Closing orders
 * are also followed in closes_ until they are answered, end unfilled or are settled against the
 * positions.
 */
#include "tessmoor/order_desk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessmoor {

namespace {

// Sizes closer together than this count as equal, so 0.1 + 0.2 still matches 0.3.
constexpr double kNoQuantity = 1e-9;

// The sign carries the side; a quantity of exactly zero counts as a sell.
bool buys(const DeskOrder& order) {
    return order.signed_quantity > 0;
}

// A final status other than a fill: nothing of the order reached the position.
bool ended_unfilled(OrderStatus status) {
    return is_final(status) && status != OrderStatus::Filled;
}

// Missing fields become empty text or zero. A side that is missing or is not exactly BUY comes out
// as a sell.
risk::ListedOrder listed(const Order& order) {
    risk::ListedOrder out;
    out.id = order_key(order).value_or("");
    // The alias is set only when the broker's own id differs from the key, so an order is never
    // its own alias.
    if (order.orderId && *order.orderId != out.id) out.alias = *order.orderId;
    out.symbol = order.instrument.value_or("");
    out.buy = side_from_text(order.side.value_or("")) == OrderSide::Buy;
    out.quantity = std::abs(order.quantity.value_or(0.0));
    // With quantity 10, no filled quantity and 4 remaining, this ends as 6.
    out.filled = order.filledQuantity.value_or(0.0);
    // Without a filled quantity, what is gone from the remaining quantity has filled.
    if (!order.filledQuantity && order.remainingQuantity)
        out.filled = out.quantity - std::abs(*order.remainingQuantity);
    const auto status = order_status_of(order);
    // An order without a status counts as still open.
    out.final = status && is_final(*status);
    return out;
}

// The ids a report names an order by: its key and its own order id, once each.
std::vector<std::string> ids_of(const Order& order) {
    std::vector<std::string> ids;
    if (const auto key = order_key(order); key && !key->empty()) ids.push_back(*key);
    if (order.orderId && !order.orderId->empty() && (ids.empty() || ids.front() != *order.orderId))
        ids.push_back(*order.orderId);
    return ids;
}

}  // namespace

// Works on success and failure alike: the answer text is the result's value or else the error's
// message.
void complete_send_record(SendRecord& record, const Result<std::string>& result,
                          const std::optional<std::string>& order_id, std::int64_t answered_at_ms) {
    record.answered_at_ms = answered_at_ms;
    // A refusal is picked out first, because send_outcome() is told only of success and timeout.
    record.outcome = !result && result.error().is_rejected()
                         ? "rejected"
                         : send_outcome(result.has_value(), !result && result.error().is_timeout());
    record.answer = cut_send_answer(result ? *result : result.error().message());
    // An id already on the record is kept; a success that names no order leaves it empty.
    if (result && !record.broker_order_id) record.broker_order_id = order_id;
}

// Drops failed entries and those whose order has a final status. An entry still Sending stays,
// since answered() has yet to look up its ticket. Pointers from answered() or find() to a dropped
// entry dangle afterwards.
void OrderDesk::prune() {
    std::erase_if(entries_, [&](const auto& item) {
        const Entry& entry = item.second;
        const bool done =
            entry.stage == Stage::Failed || (entry.stage != Stage::Sending && entry.status && is_final(*entry.status));
        // The ids must go with the entry: orders_reported() looks up the ticket they lead to with
        // at(), which throws for a missing entry.
        if (done) std::erase_if(by_order_, [&](const auto& id) { return id.second == entry.ticket; });
        return done;
    });
}

OrderDesk::Ticket OrderDesk::sent(DeskOrder order, SendRecord record, std::int64_t now_ms) {
    // The entries done with since the last key: the caller has read their answers.
    prune();
    const Ticket ticket = next_++;
    // Must come before the move below, which empties the order's texts.
    if (order.closing)
        close_ids_[ticket] = closes_.sent(order.symbol, order.position, order.signed_quantity, order.position_key);
    Entry entry;
    entry.ticket = ticket;
    entry.order = std::move(order);
    entry.sent_at_ms = now_ms;
    entry.record = std::move(record);
    entries_.emplace(ticket, std::move(entry));
    return ticket;
}

// Returns nullptr for a ticket that is not held, such as one already pruned. An answer after the
// deadline is still taken and can turn Unknown into Acknowledged or Failed.
const OrderDesk::Entry* OrderDesk::answered(Ticket ticket, const Result<OrderAck>& result, std::int64_t now_ms,
                                            const std::function<double(const std::string&)>& position_of) {
    const auto found = entries_.find(ticket);
    if (found == entries_.end()) return nullptr;
    Entry& entry = found->second;
    // Taken as unknown at its deadline already: the exposure counts it since.
    const bool expired = entry.stage == Stage::Unknown;
    const bool timed_out = !result && result.error().is_timeout();
    entry.answered_at_ms = now_ms;
    entry.stage = result ? Stage::Acknowledged : timed_out ? Stage::Unknown : Stage::Failed;
    std::optional<std::string> order_id;
    if (result) {
        // Both leg ids must be set before adopt() runs, as it compares against them to tell the
        // order's own id from its legs.
        entry.target_id = result->target_id;
        entry.stop_id = result->stop_id;
        if (!result->order_id.empty()) order_id = result->order_id;
        // All three ids lead to the one ticket, so a report on a leg finds its bracket too. The
        // order's own id comes first.
        for (const std::string* id : {&result->order_id, &result->target_id, &result->stop_id})
            if (!id->empty()) adopt(ticket, *id);
    }
    // A refusal or a failed send never reached the broker; a send that timed out may have. A
    // replacement changes an order the broker lists already: its listing counts it.
    if (entry.stage != Stage::Failed && !entry.order.replaces && !expired)
        exposure_.sent(entry.order.symbol, entry.order.signed_quantity, order_id, position_of(entry.order.symbol),
                       entry.order.closing);
    // The link is erased on the first answer, so closes_ hears of each ticket's answer once.
    if (const auto close = close_ids_.find(ticket); close != close_ids_.end()) {
        closes_.answered(close->second, entry.stage == Stage::Failed, order_id);
        close_ids_.erase(close);
        // Its order may have ended before the answer that names it came.
        if (order_id && entry.status && ended_unfilled(*entry.status)) closes_.order_ended(*order_id);
    }
    // The record takes a plain text result, so the acknowledgement is reduced to its text and an
    // error is passed on as it is.
    const Result<std::string> text = result ? Result<std::string>(result->text) : fail(result.error());
    complete_send_record(entry.record, text, order_id, now_ms);
    return &entry;
}

// Both callers pass only entries in Sending, which keeps a send from being added to the exposure
// twice. No order id is known yet, so none is given.
void OrderDesk::unknown(Entry& entry, const std::function<double(const std::string&)>& position_of) {
    entry.stage = Stage::Unknown;
    if (!entry.order.replaces)
        exposure_.sent(entry.order.symbol, entry.order.signed_quantity, std::nullopt, position_of(entry.order.symbol),
                       entry.order.closing);
}

// The deadline is inclusive: sent at 1000 with 5000 ms allowed, an entry expires at 6000. It keeps
// its ticket, so a late answer can still find it.
void OrderDesk::expire(std::int64_t now_ms, std::chrono::milliseconds deadline,
                       const std::function<double(const std::string&)>& position_of) {
    for (auto& [ticket, entry] : entries_)
        if (entry.stage == Stage::Sending && now_ms - entry.sent_at_ms >= deadline.count()) unknown(entry, position_of);
}

// As expire(), but for every waiting send whatever its age.
void OrderDesk::give_up(const std::function<double(const std::string&)>& position_of) {
    for (auto& [ticket, entry] : entries_)
        if (entry.stage == Stage::Sending) unknown(entry, position_of);
}

// The ticket must be in entries_, or at() throws. An id claimed before moves to the new ticket.
void OrderDesk::adopt(Ticket ticket, const std::string& order_id) {
    by_order_[order_id] = ticket;
    Entry& entry = entries_.at(ticket);
    // The first id that is neither leg becomes the entry's own and is not replaced later.
    if (entry.order_id.empty() && order_id != entry.target_id && order_id != entry.stop_id) entry.order_id = order_id;
    // A report that came before the answer: the order has that status already.
    if (order_id == entry.order_id)
        if (const auto seen = reported_.find(order_id); seen != reported_.end()) note_status(entry, seen->second);
}

// The first status is taken as it comes; after that a late WORKING cannot undo a FILLED.
void OrderDesk::note_status(Entry& entry, OrderStatus status) {
    if (!entry.status || may_follow(*entry.status, status)) entry.status = status;
}

// For each order: remember its status under its ids, find the ticket it belongs to, then pass the
// status to the entry and to the closes.
void OrderDesk::orders_reported(const std::vector<Order>& orders) {
    for (const Order& order : orders) {
        const auto status = order_status_of(order);
        const std::vector<std::string> ids = ids_of(order);
        bool first = true;
        // Has to be worked out before the loop below stores the ids, or no order would ever look
        // new. An order without a status is not stored and still counts as new next time.
        for (const std::string& id : ids) first = first && !reported_.contains(id);
        if (status)
            for (const std::string& id : ids) {
                // Kept even when no ticket matches, for adopt() to read once the answer names the
                // order.
                auto [it, inserted] = reported_.try_emplace(id, *status);
                if (!inserted && may_follow(it->second, *status)) it->second = *status;
            }
        std::optional<Ticket> ticket;
        for (const std::string& id : ids)
            if (!ticket) ticket = ticket_of(id);
        // A send whose answer never came names no order: the first new order of its symbol, side
        // and size the broker lists is taken for it.
        if (!ticket && first && !ids.empty()) {
            const risk::ListedOrder shown = listed(order);
            for (auto& [t, entry] : entries_) {
                // Only an Unknown entry without an order id can match: an unanswered sell of -100
                // takes a listed sell of 100 in the same symbol.
                if (entry.stage != Stage::Unknown || !entry.order_id.empty() || entry.order.symbol != shown.symbol ||
                    buys(entry.order) != shown.buy ||
                    std::abs(std::abs(entry.order.signed_quantity) - shown.quantity) >= kNoQuantity)
                    continue;
                ticket = t;
                // Ties the ids to the ticket, so later reports find it directly and the entry
                // cannot be matched again.
                for (const std::string& id : ids) adopt(t, id);
                break;
            }
        }
        if (ticket && status) {
            Entry& entry = entries_.at(*ticket);
            // A leg's report leads to the same ticket, but a cancelled stop must not mark the
            // entry order as cancelled.
            if (std::find(ids.begin(), ids.end(), entry.order_id) != ids.end()) note_status(entry, *status);
        }
        // A close whose order ended without filling never changes the position: it stops counting.
        if (closes_.empty() || !status || !ended_unfilled(*status)) continue;
        // The close may be known by either id, so both are tried.
        if (order.orderId) closes_.order_ended(*order.orderId);
        if (const auto key = order_key(order)) closes_.order_ended(*key);
    }
}

// Passes the whole list to the exposure, each order marked if a send of its symbol and side is
// still unanswered.
void OrderDesk::orders_listed(const std::vector<Order>& orders,
                              const std::function<double(const std::string&)>& position_of) {
    std::vector<risk::ListedOrder> list;
    list.reserve(orders.size());
    for (const Order& order : orders) {
        list.push_back(listed(order));
        double sending = 0;
        for (const auto& [ticket, entry] : entries_)
            if (entry.stage == Stage::Sending && entry.order.symbol == list.back().symbol &&
                buys(entry.order) == list.back().buy)
                sending += std::abs(entry.order.signed_quantity);
        // Size plays no part: one waiting buy of 10 marks each listed buy of that symbol, even one
        // of 50.
        list.back().sending = sending > 0;
    }
    exposure_.orders_reported(list, position_of);
}

void OrderDesk::positions_reported(const std::function<double(const std::string&)>& position_of) {
    exposure_.positions_reported(position_of);
}

void OrderDesk::settle_closes(const std::function<double(const std::string&)>& position_of) {
    if (!closes_.empty()) closes_.positions_reported(position_of);
}

// Adds the sends still waiting to what the exposure counts. An entry leaves Sending in the same
// call that hands it to the exposure, so it is not counted in both. Waiting buys of 10 and a
// closing 5 add 15 with closes and 10 without.
double OrderDesk::may_fill(const std::string& symbol, bool buy, bool with_closes) const {
    double sending = 0;
    for (const auto& [ticket, entry] : entries_) {
        if (entry.stage != Stage::Sending || entry.order.symbol != symbol || buys(entry.order) != buy) continue;
        if (entry.order.closing && !with_closes) continue;
        sending += std::abs(entry.order.signed_quantity);
    }
    return sending + exposure_.on_side(symbol, buy, with_closes);
}

std::optional<OrderDesk::Ticket> OrderDesk::ticket_of(const std::string& order_id) const {
    const auto found = by_order_.find(order_id);
    if (found == by_order_.end()) return std::nullopt;
    return found->second;
}

const OrderDesk::Entry* OrderDesk::find(Ticket ticket) const {
    const auto found = entries_.find(ticket);
    return found == entries_.end() ? nullptr : &found->second;
}

// next_ is left alone, so tickets given out later cannot collide with the sends kept here.
void OrderDesk::clear_counts() {
    // The answered tickets are of the account left: only the sends still waiting are followed on.
    std::erase_if(entries_, [](const auto& item) { return item.second.stage != Stage::Sending; });
    // Runs after the entries are thinned out, since it keeps only ids whose ticket is still there.
    std::erase_if(by_order_, [&](const auto& id) { return !entries_.contains(id.second); });
    closes_.clear();
    exposure_.clear();
    close_ids_.clear();
    reported_.clear();
}

}  // namespace tessmoor
