// The order desk: every order the terminal sends, from its key to its final state, in one place.
// Each gets a ticket at the key; it is Sending until the broker answers, then Acknowledged (the
// broker named its order), Failed (it never reached the broker) or Unknown (the answer timed out:
// the broker may have it), and from then on carries the status the broker reports of its order.
// The desk also keeps what the risk gate counts: the closes in flight and the exposure, so that one
// object answers "what may still fill" and "which order is this report about".
// Pure: no threads, and no clock is read inside: the caller passes the times in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/order_status.hpp"
#include "tessmoor/records.hpp"
#include "tessmoor/risk.hpp"

namespace tessmoor {

// One order as the trader's key sends it.
struct DeskOrder {
    std::string symbol;
    double signed_quantity = 0;  // negative sells
    // The broker's position in the symbol at the key.
    double position = 0;
    // A close (close, close-half, flatten): counted against its position by the closes in flight.
    bool closing = false;
    // A replacement of a working order the broker lists already: its listing counts it.
    bool replaces = false;
    // A close through the broker's close operation: the position it takes (its close id).
    std::string position_key;
};

class OrderDesk {
public:
    using Ticket = std::uint64_t;
    enum class Stage { Sending, Acknowledged, Failed, Unknown };
    struct Entry {
        Ticket ticket = 0;
        DeskOrder order;
        Stage stage = Stage::Sending;
        std::int64_t sent_at_ms = 0;
        std::optional<std::int64_t> answered_at_ms;
        // The broker's ids: the order's, and a bracket's children. Empty until known.
        std::string order_id;
        std::string target_id;
        std::string stop_id;
        // The broker's last report of the order; none before its first.
        std::optional<OrderStatus> status;
        // The send row as journalled: begun at the key, completed with the answer.
        SendRecord record;
    };

    // The key: the order leaves now with its send row begun. The ticket names it from here on.
    Ticket sent(DeskOrder order, SendRecord record, std::int64_t now_ms);
    // The broker's answer to the ticket, at `now_ms`, with the positions as reported now:
    // completes its send row (outcome, answer, order id) and returns the entry; nullptr for a
    // ticket the desk does not hold.
    const Entry* answered(Ticket ticket, const Result<OrderAck>& result, std::int64_t now_ms,
                          const std::function<double(const std::string&)>& position_of);
    // Sends still waiting at `now_ms`, `deadline` after their key, become Unknown: they may be
    // live. The broker call itself ends at its own deadline; this one, well past it, is for an
    // answer that never comes.
    void expire(std::int64_t now_ms, std::chrono::milliseconds deadline,
                const std::function<double(const std::string&)>& position_of);
    // Every send still waiting is given up on (the connection was lost): Unknown, as a time-out.
    void give_up(const std::function<double(const std::string&)>& position_of);

    // An Orders event's orders, in the order the broker sent them: the tickets' statuses, and the
    // closes whose order ended without filling.
    void orders_reported(const std::vector<Order>& orders);
    // Every order the broker lists now, for the exposure.
    void orders_listed(const std::vector<Order>& orders, const std::function<double(const std::string&)>& position_of);
    // One positions report, for the exposure.
    void positions_reported(const std::function<double(const std::string&)>& position_of);
    // The positions as the broker reports them now: the closes they show done stop counting.
    void settle_closes(const std::function<double(const std::string&)>& position_of);

    // What may still fill on one side of `symbol` (0 or more) beyond the positions shown: sends
    // waiting for their answer, orders the broker took and does not list yet, the rest of its
    // working orders, fills its positions do not show yet. Without closes: a close's own side is
    // judged by the closes in flight.
    double may_fill(const std::string& symbol, bool buy, bool with_closes = true) const;
    // The signed quantity of closes of `symbol` sent that the positions do not show yet.
    double closes_pending(const std::string& symbol) const { return closes_.pending(symbol); }
    bool closes_empty() const { return closes_.empty(); }
    // Whether a close in flight may take part of the position `position_key` of `symbol` (see
    // risk::ClosesInFlight::takes_position): the broker's close of it would sell that part twice.
    bool close_takes(const std::string& symbol, const std::string& position_key) const {
        return closes_.takes_position(symbol, position_key);
    }

    // The ticket of the broker's order `order_id` (an order's, or a bracket child's). A ticket is
    // let go once its send failed or its order reported a final status.
    std::optional<Ticket> ticket_of(const std::string& order_id) const;
    const Entry* find(Ticket ticket) const;

    // Another account: the closes, the exposure and the answered tickets start afresh. The tickets
    // still waiting for their answers stay.
    void clear_counts();
    // Only the closes in flight start afresh (a reconnect that landed on another account).
    void clear_closes() { closes_.clear(); }

private:
    void adopt(Ticket ticket, const std::string& order_id);
    void note_status(Entry& entry, OrderStatus status);
    void prune();
    void unknown(Entry& entry, const std::function<double(const std::string&)>& position_of);
    std::map<Ticket, Entry> entries_;
    std::map<Ticket, risk::ClosesInFlight::Id> close_ids_;
    // The broker's order ids (and a bracket's children) to their ticket.
    std::map<std::string, Ticket> by_order_;
    // The last status reported of each order id, tickets or not: a report may come before the
    // answer that names its order.
    std::map<std::string, OrderStatus> reported_;
    risk::ClosesInFlight closes_;
    risk::Exposure exposure_;
    Ticket next_ = 1;
};

// Completes a send row with the broker's answer text (or failure) and the order id it names:
// the outcome word, the answer cut to size, the time of the answer.
void complete_send_record(SendRecord& record, const Result<std::string>& result,
                          const std::optional<std::string>& order_id, std::int64_t answered_at_ms);

}  // namespace tessmoor
