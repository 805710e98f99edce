// An order's status as both brokers report it, beside the text Order::status keeps for the
// screen: which statuses are final, and which report may follow which.
#pragma once

#include <optional>
#include <string_view>

#include "tessmoor/records.hpp"

namespace tessmoor {

enum class OrderStatus {
    Pending,  // on its way into the market (IBKR's ApiPending, PendingSubmit, PreSubmitted)
    Working,  // in the market, nothing or part of it filled
    Filled,
    Completed,  // dxTrade's word for an order whose chain has ended
    Cancelled,  // "CANCELLED" (IBKR) or "CANCELED" (dxTrade)
    Rejected,   // refused; IBKR's Inactive
    Expired,
    Other,  // a text neither broker is known to send: shown as it is, judged as working
};

// The status a report's text names, exactly as the connectors put it in Order::status ("FILLED",
// "CANCELED", ...); another case or another word is Other.
OrderStatus order_status_of(std::string_view text);
// The status of a listed order; none when the broker gave it none.
std::optional<OrderStatus> order_status_of(const Order& order);
// The status of TWS's own words ("Submitted", "ApiCancelled", "Inactive"); none for a word it is
// not known to send.
std::optional<OrderStatus> tws_order_status(std::string_view tws_text);
// The word the screen shows for it: "PENDING", "WORKING", "FILLED", "COMPLETED", "CANCELLED",
// "REJECTED", "EXPIRED"; "OTHER" for Other.
const char* status_text(OrderStatus status);

// After a final status nothing more of the order fills and it can no longer be cancelled.
bool is_final(OrderStatus status);

// Whether the order, once it reported `status`, never works again: filled, cancelled or expired.
// A rejection is final for what may fill, yet TWS brings an Inactive order back when its cause is
// gone, so a later working report of it stands.
bool never_works_again(OrderStatus status);

// Whether a report of `next` (none: a report without a status) may follow one of `seen`: a status
// never goes back from one after which the order never works again to one that is not final. A
// broker that reports one order on two paths delivers the older report last; that report is this.
bool may_follow(OrderStatus seen, std::optional<OrderStatus> next);

}  // namespace tessmoor
