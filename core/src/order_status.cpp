/*
 * Translates order status words to OrderStatus and back, and rules on which status may replace
 * another. Both the broker's words and the TWS ones end in the same enum, on which is_final() and
 * may_follow() then decide.
 */
#include "tessmoor/order_status.hpp"

namespace tessmoor {

// The match is exact, case included. Both spellings of cancelled are read, and an unlisted word
// becomes Other.
OrderStatus order_status_of(std::string_view text) {
    struct Word {
        std::string_view text;
        OrderStatus status;
    };
    static constexpr Word words[] = {
        {"PENDING", OrderStatus::Pending},     {"WORKING", OrderStatus::Working},
        {"FILLED", OrderStatus::Filled},       {"COMPLETED", OrderStatus::Completed},
        {"CANCELLED", OrderStatus::Cancelled}, {"CANCELED", OrderStatus::Cancelled},
        {"REJECTED", OrderStatus::Rejected},   {"EXPIRED", OrderStatus::Expired},
    };
    for (const Word& word : words)
        if (text == word.text) return word.status;
    return OrderStatus::Other;
}

// An empty result means the order carries no status, unlike Other, which means a word not known
// here.
std::optional<OrderStatus> order_status_of(const Order& order) {
    if (!order.status) return std::nullopt;
    return order_status_of(*order.status);
}

// An unlisted word gives an empty result here, not Other, so the caller can tell it apart.
std::optional<OrderStatus> tws_order_status(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return OrderStatus::Pending;
    if (s == "Submitted") return OrderStatus::Working;
    if (s == "Filled") return OrderStatus::Filled;
    if (s == "Cancelled" || s == "ApiCancelled") return OrderStatus::Cancelled;
    if (s == "Inactive") return OrderStatus::Rejected;
    return std::nullopt;
}

const char* status_text(OrderStatus status) {
    switch (status) {
        case OrderStatus::Pending: return "PENDING";
        case OrderStatus::Working: return "WORKING";
        case OrderStatus::Filled: return "FILLED";
        case OrderStatus::Completed: return "COMPLETED";
        case OrderStatus::Cancelled: return "CANCELLED";
        case OrderStatus::Rejected: return "REJECTED";
        case OrderStatus::Expired: return "EXPIRED";
        case OrderStatus::Other: break;
    }
    return "OTHER";
}

// Other is not final, so an order with an unknown word is still treated as open.
bool is_final(OrderStatus status) {
    switch (status) {
        case OrderStatus::Filled:
        case OrderStatus::Completed:
        case OrderStatus::Cancelled:
        case OrderStatus::Rejected:
        case OrderStatus::Expired: return true;
        case OrderStatus::Pending:
        case OrderStatus::Working:
        case OrderStatus::Other: break;
    }
    return false;
}

// Narrower than is_final(): Completed and Rejected are left out, so may_follow() lets a working
// status come after them.
bool never_works_again(OrderStatus status) {
    return status == OrderStatus::Filled || status == OrderStatus::Cancelled || status == OrderStatus::Expired;
}

// CANCELLED may still become FILLED, but FILLED cannot go back to WORKING, nor to a missing
// status.
bool may_follow(OrderStatus seen, std::optional<OrderStatus> next) {
    if (!never_works_again(seen)) return true;
    return next && is_final(*next);
}

}  // namespace tessmoor
