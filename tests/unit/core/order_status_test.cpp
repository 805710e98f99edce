// The order statuses both brokers report: each text's status, which are final, and which report
// may follow which.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessmoor/order_status.hpp"
#include "tessmoor/orders.hpp"

namespace tessmoor {
namespace {

using S = OrderStatus;

TEST(OrderStatusWords, EachTextItsStatusAndWhetherItIsFinal) {
    struct Case {
        const char* text;
        OrderStatus status;
        bool final;
        bool never_works_again;
    };
    const std::vector<Case> cases = {
        {"PENDING", S::Pending, false, false},
        {"WORKING", S::Working, false, false},
        {"FILLED", S::Filled, true, true},
        {"COMPLETED", S::Completed, true, false},
        {"CANCELLED", S::Cancelled, true, true},
        {"CANCELED", S::Cancelled, true, true},
        {"REJECTED", S::Rejected, true, false},
        {"EXPIRED", S::Expired, true, true},
        // Another case or another word is none of them: shown as it is, judged as working.
        {"Filled", S::Other, false, false},
        {"PARTIALLY_FILLED", S::Other, false, false},
        {"", S::Other, false, false},
        {"FILLED ", S::Other, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(order_status_of(c.text), c.status);
        EXPECT_EQ(is_final(c.status), c.final);
        EXPECT_EQ(is_final_status(c.text), c.final);
        EXPECT_EQ(never_works_again(c.status), c.never_works_again);
    }
    Order listed;
    EXPECT_EQ(order_status_of(listed), std::nullopt);
    listed.status = "CANCELED";
    EXPECT_EQ(order_status_of(listed), S::Cancelled);
}

TEST(OrderStatusWords, TwsWordsAndTheTextsTheScreenShows) {
    const std::vector<std::pair<const char*, std::optional<OrderStatus>>> tws = {
        {"ApiPending", S::Pending},     {"PendingSubmit", S::Pending}, {"PreSubmitted", S::Pending},
        {"Submitted", S::Working},      {"Filled", S::Filled},         {"Cancelled", S::Cancelled},
        {"ApiCancelled", S::Cancelled}, {"Inactive", S::Rejected},     {"PendingCancel", std::nullopt},
        {"FILLED", std::nullopt},
    };
    for (const auto& [word, status] : tws) EXPECT_EQ(tws_order_status(word), status) << word;
    // Every status's own text reads back as that status.
    for (OrderStatus s : {S::Pending, S::Working, S::Filled, S::Completed, S::Cancelled, S::Rejected, S::Expired})
        EXPECT_EQ(order_status_of(status_text(s)), s) << status_text(s);
}

// A report never takes an order back from a status after which it never works again to one that
// is not final; a rejected order (TWS's Inactive) may be reported working again.
TEST(OrderStatusTransitions, NeverBackFromAnOrderThatNeverWorksAgain) {
    struct Case {
        OrderStatus seen;
        std::optional<OrderStatus> next;
        bool may;
    };
    const std::vector<Case> cases = {
        {S::Pending, S::Working, true},
        {S::Working, S::Filled, true},
        {S::Working, S::Pending, true},
        {S::Working, std::nullopt, true},
        {S::Other, S::Working, true},
        {S::Filled, S::Working, false},
        {S::Filled, S::Pending, false},
        {S::Filled, S::Other, false},
        {S::Filled, std::nullopt, false},
        {S::Cancelled, S::Working, false},
        {S::Expired, S::Pending, false},
        // A final report after a final one stands: the broker's last word on the order.
        {S::Filled, S::Filled, true},
        {S::Cancelled, S::Filled, true},
        {S::Filled, S::Rejected, true},
        {S::Rejected, S::Working, true},
        {S::Completed, S::Working, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(may_follow(c.seen, c.next), c.may)
            << status_text(c.seen) << " -> " << (c.next ? status_text(*c.next) : "none");
}

}  // namespace
}  // namespace tessmoor
