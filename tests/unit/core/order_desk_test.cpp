// The order desk over the life of an order: sequences of keys, answers, reports and positions,
// each a row, with what the desk then says the ticket is and what may still fill.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessmoor/order_desk.hpp"

namespace tessmoor {
namespace {

using Stage = OrderDesk::Stage;
using S = OrderStatus;

// A desk with the broker's positions beside it, and steps that read like the broker's day.
struct Day {
    OrderDesk desk;
    std::map<std::string, double> positions;
    // Milliseconds: `expire` is given this clock plus 60'000 against a 60-second limit. Only an
    // answer moves it, by 50; sending, reporting and positions leave it alone.
    std::int64_t now = 1'000;
    // In the order sent. An answer always goes to the last one, so a row must send before it calls
    // `ack` or `failure`: `back()` on an empty vector is undefined.
    std::vector<OrderDesk::Ticket> tickets;

    // The returned function holds `this` and looks the symbol up when it is called, so it sees
    // later changes to `positions` and must not outlive this Day. A symbol without a row counts as
    // flat, 0.
    std::function<double(const std::string&)> position_of() const {
        return [this](const std::string& symbol) {
            const auto found = positions.find(symbol);
            return found == positions.end() ? 0.0 : found->second;
        };
    }
    // The key: a buy (positive) or sell (negative) of `quantity`.
    OrderDesk::Ticket send(double quantity, bool closing = false, bool replaces = false) {
        SendRecord record;
        record.symbol = "AAPL";
        // The desk is told the position held before the order: 10 for a close of -10 sent after
        // `position(10)`, 0 for a first buy.
        tickets.push_back(
            desk.sent(DeskOrder{"AAPL", quantity, position_of()("AAPL"), closing, replaces}, record, now));
        return tickets.back();
    }
    void ack(OrderAck ack) {
        now += 50;
        // A failed ASSERT leaves only this helper. The row's remaining steps still run, and the
        // checks after them may fail as a consequence.
        ASSERT_NE(desk.answered(tickets.back(), ack, now, position_of()), nullptr);
    }
    void ack(std::string order_id) { ack(OrderAck{.order_id = order_id, .text = "Order " + order_id + " submitted"}); }
    void failure(CoreError error) {
        now += 50;
        // `fail` turns the error into the failed side of the same result type an acknowledgement
        // arrives in, so both kinds of answer go through `answered`.
        ASSERT_NE(desk.answered(tickets.back(), fail(std::move(error)), now, position_of()), nullptr);
    }
    // The broker's report of one order, and then its whole list as it stands.
    void report(const std::string& id, bool buy, double quantity, double filled, const std::string& status) {
        Order order;
        order.orderId = id;
        order.orderChainId = id;
        order.instrument = "AAPL";
        order.side = buy ? "BUY" : "SELL";
        order.quantity = quantity;
        order.filledQuantity = filled;
        order.status = status;
        // One row per id, the latest report replacing the earlier one. Orders reported before
        // under other ids stay in the list the desk gets below.
        listed[id] = order;
        desk.orders_reported({order});
        std::vector<Order> all;
        for (const auto& [key, o] : listed) all.push_back(o);
        desk.orders_listed(all, position_of());
    }
    void position(double quantity) {
        // Set before the desk is called, because the desk reads the position back through
        // `position_of()`; the other way round it would see the old quantity.
        positions["AAPL"] = quantity;
        desk.positions_reported(position_of());
        desk.settle_closes(position_of());
    }
    std::map<std::string, Order> listed;
};

// What the desk should say after a row's last step. `stage` is how the send itself went and
// `status` is what the broker says of the order, so a rejected order can still be Acknowledged. An
// empty `order_id` means none is known.
struct Expected {
    Stage stage;
    std::optional<OrderStatus> status;
    std::string order_id;
    double buys = 0;   // may still fill on the buy side
    double sells = 0;  // on the sell side, closes included
    // Signed like the quantity sent, where `buys` and `sells` are plain sizes: closing a long of
    // 10 gives sells 10 and closes -10.
    double closes = 0;
};

TEST(OrderDesk, EachSequenceEndsWithTheTicketsStageAndWhatMayStillFill) {
    // Built once outside the table; the rows that use it capture it by reference, which holds
    // because they run before this test returns.
    const CoreError timeout = CoreError::order_outcome_unknown(kRequestDeadline);
    struct Case {
        const char* name;
        std::function<void(Day&)> steps;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"sent, no answer yet", [](Day& d) { d.send(10); }, {Stage::Sending, std::nullopt, "", 10, 0, 0}},
        {"acknowledged, not listed yet",
         [](Day& d) {
             d.send(10);
             d.ack("7");
         },
         {Stage::Acknowledged, std::nullopt, "7", 10, 0, 0}},
        {"acknowledged, working, part filled, then the position shows the part",
         [](Day& d) {
             d.send(10);
             d.ack("7");
             d.report("7", true, 10, 0, "WORKING");
             d.report("7", true, 10, 4, "WORKING");
             // Of the 10 bought, the position now shows 4, which leaves 6 that may still change
             // it.
             d.position(4);
         },
         {Stage::Acknowledged, S::Working, "7", 6, 0, 0}},
        {"filled and shown",
         [](Day& d) {
             d.send(10);
             d.ack("7");
             d.report("7", true, 10, 10, "FILLED");
             // The position is what brings the count to 0. The row below with the older working
             // report has the same fill but no position step, and still expects 10.
             d.position(10);
         },
         {Stage::Acknowledged, S::Filled, "7", 0, 0, 0}},
        {"cancelled unfilled: nothing more may fill",
         [](Day& d) {
             d.send(10);
             d.ack("7");
             d.report("7", true, 10, 0, "CANCELED");
         },
         {Stage::Acknowledged, S::Cancelled, "7", 0, 0, 0}},
        {"an older working report after the fill changes nothing",
         [](Day& d) {
             d.send(10);
             d.ack("7");
             d.report("7", true, 10, 10, "FILLED");
             // This replaces the filled row in the list too, so the desk has to keep Filled
             // against both the single report and the whole listing.
             d.report("7", true, 10, 0, "WORKING");
         },
         {Stage::Acknowledged, S::Filled, "7", 10, 0, 0}},
        {"refused: never reached the broker",
         [&](Day& d) {
             d.send(10);
             // A rejection is a definite answer, so the 10 stop counting at once. The timeout in
             // the next row is not, and there they stay.
             d.failure(CoreError::rejected("no buying power"));
         },
         {Stage::Failed, std::nullopt, "", 0, 0, 0}},
        {"timed out: it may be live",
         [&](Day& d) {
             d.send(10);
             d.failure(timeout);
         },
         {Stage::Unknown, std::nullopt, "", 10, 0, 0}},
        {"timed out, then the broker lists an order of its size: that is the order",
         [&](Day& d) {
             d.send(10);
             d.failure(timeout);
             // The ticket takes id 9 and its status from the listing while its stage stays
             // Unknown. The count stays 10: ticket and listed order are one, not 20 together.
             d.report("9", true, 10, 0, "WORKING");
         },
         {Stage::Unknown, S::Working, "9", 10, 0, 0}},
        {"timed out, an order of another size is not it",
         [&](Day& d) {
             d.send(10);
             d.failure(timeout);
             // Both count, since the order in doubt may still be live: 10 for the ticket and 3 for
             // the listed order make 13.
             d.report("9", true, 3, 0, "WORKING");
         },
         {Stage::Unknown, std::nullopt, "", 13, 0, 0}},
        {"no answer before the desk's deadline: still sending",
         [](Day& d) {
             d.send(10);
             // `send` does not move the clock, so this is 59'999 ms after sending, one short of
             // the limit.
             d.desk.expire(d.now + 59'999, std::chrono::seconds(60), d.position_of());
         },
         {Stage::Sending, std::nullopt, "", 10, 0, 0}},
        {"no answer by the desk's deadline: unknown, still counted once the send is over",
         [](Day& d) {
             d.send(10);
             // Exactly 60'000 ms after sending: the limit itself already counts as expired.
             d.desk.expire(d.now + 60'000, std::chrono::seconds(60), d.position_of());
         },
         {Stage::Unknown, std::nullopt, "", 10, 0, 0}},
        {"given up on at a lost connection: unknown, still counted",
         [](Day& d) {
             d.send(10);
             d.desk.give_up(d.position_of());
         },
         {Stage::Unknown, std::nullopt, "", 10, 0, 0}},
        {"a report before the answer: the order has that status when the answer names it",
         [](Day& d) {
             d.send(10);
             d.report("7", true, 10, 0, "WORKING");
             // The listed order and the ticket become one here, so 10 may fill and not 20.
             d.ack("7");
         },
         {Stage::Acknowledged, S::Working, "7", 10, 0, 0}},
        {"a close in flight counts against the position until it shows",
         [](Day& d) {
             // The long has to be there before the send, which passes the held quantity along with
             // the order.
             d.position(10);
             d.send(-10, true);
             d.ack("C1");
         },
         {Stage::Acknowledged, std::nullopt, "C1", 0, 10, -10}},
        {"a close that fails stops counting at once",
         [](Day& d) {
             d.position(10);
             d.send(-10, true);
             // Unlike the timeout, this error ends in Failed, and the close stops counting without
             // a further position report.
             d.failure(CoreError::http("HTTP 500"));
         },
         {Stage::Failed, std::nullopt, "", 0, 0, 0}},
        {"a close whose order is rejected stops counting",
         [](Day& d) {
             d.position(10);
             d.send(-10, true);
             d.ack("C1");
             d.report("C1", false, 10, 0, "REJECTED");
         },
         {Stage::Acknowledged, S::Rejected, "C1", 0, 0, 0}},
        {"a close whose order was rejected before its answer came stops counting too",
         [](Day& d) {
             d.position(10);
             d.send(-10, true);
             d.report("C1", false, 10, 0, "REJECTED");
             // The rejection came while the ticket had no id to match it by. The desk must still
             // apply it once the answer names C1, or the close would count for good.
             d.ack("C1");
         },
         {Stage::Acknowledged, S::Rejected, "C1", 0, 0, 0}},
        {"a close that fills is done once the position shows it",
         [](Day& d) {
             d.position(10);
             d.send(-10, true);
             d.ack("C1");
             d.report("C1", false, 10, 10, "FILLED");
             d.position(0);
         },
         {Stage::Acknowledged, S::Filled, "C1", 0, 0, 0}},
        {"a replacement is counted by the listing of the order it replaces",
         [](Day& d) {
             // The last argument marks a replacement. No listing follows in this row, so even an
             // acknowledged sell of 5 adds nothing to the sells.
             d.send(-5, false, true);
             d.ack("7");
         },
         {Stage::Acknowledged, std::nullopt, "7", 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Day day;
        c.steps(day);
        // Guards the `back()` calls below against a row that sends nothing.
        ASSERT_FALSE(day.tickets.empty());
        const OrderDesk::Entry* entry = day.desk.find(day.tickets.back());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->stage, c.expected.stage);
        EXPECT_EQ(entry->status, c.expected.status);
        EXPECT_EQ(entry->order_id, c.expected.order_id);
        // These sums are for the whole symbol, not for the ticket alone, which is how an unrelated
        // listed order can show up in them.
        EXPECT_DOUBLE_EQ(day.desk.may_fill("AAPL", true), c.expected.buys);
        EXPECT_DOUBLE_EQ(day.desk.may_fill("AAPL", false), c.expected.sells);
        EXPECT_DOUBLE_EQ(day.desk.closes_pending("AAPL"), c.expected.closes);
        // The lookup must also work backwards, from the broker's id to the ticket, including an id
        // learned from a listing and not from an answer.
        if (!c.expected.order_id.empty()) {
            EXPECT_EQ(day.desk.ticket_of(c.expected.order_id), day.tickets.back());
        }
    }
}

// A bracket's children are known by the entry's ticket: a report of any of them is about it.
TEST(OrderDesk, ABracketsChildrenNameItsTicket) {
    Day day;
    const auto ticket = day.send(100);
    day.ack(OrderAck{.order_id = "10", .target_id = "11", .stop_id = "12", .text = "Bracket accepted"});
    // Checked before any report, so the acknowledgement alone must be enough to tie all three ids
    // to the ticket.
    for (const char* id : {"10", "11", "12"}) EXPECT_EQ(day.desk.ticket_of(id), ticket) << id;
    day.report("11", false, 100, 0, "WORKING");
    const OrderDesk::Entry* entry = day.desk.find(ticket);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->order_id, "10");
    EXPECT_EQ(entry->target_id, "11");
    EXPECT_EQ(entry->stop_id, "12");
    // A child's report is not the entry's status.
    EXPECT_EQ(entry->status, std::nullopt);
    // The child's row is still in the list sent with this report, yet the status must come from
    // order 10 alone.
    day.report("10", true, 100, 0, "WORKING");
    EXPECT_EQ(day.desk.find(ticket)->status, S::Working);
}

// The send row is completed with the answer: its words as the broker gave them, the outcome, and
// the order id from the acknowledgement, whatever the words.
TEST(OrderDesk, TheSendRowIsCompletedFromTheAcknowledgement) {
    struct Case {
        Result<OrderAck> answer;
        const char* outcome;
        std::string text;
        // No value when the acknowledgement carries no id, as in the row whose text is only a JSON
        // status; an empty string would not match.
        std::optional<std::string> order_id;
    };
    const std::vector<Case> cases = {
        {OrderAck{.order_id = "7", .text = "Order 7 submitted"}, "ok", "Order 7 submitted", "7"},
        {OrderAck{.order_id = "7", .text = "accepted"}, "ok", "accepted", "7"},
        {OrderAck{.text = R"({"status":"OK"})"}, "ok", R"({"status":"OK"})", std::nullopt},
        {fail(CoreError::rejected("no buying power")), "rejected", "Rejected: no buying power", std::nullopt},
        {fail(CoreError::order_outcome_unknown(kRequestDeadline)), "unknown",
         "Order outcome unknown after 30 s \u2014 check the orders table", std::nullopt},
        {fail(CoreError::http("HTTP 500")), "error", "HTTP error: HTTP 500", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Day day;
        const auto ticket = day.send(1);
        // Calls the desk directly and not through `ack` or `failure`, so that the answer time is a
        // fixed 2'000 and the returned entry can be checked.
        const OrderDesk::Entry* entry = day.desk.answered(ticket, c.answer, 2'000, day.position_of());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->record.outcome, c.outcome);
        // An acknowledgement's text is kept word for word, while an error's gets a lead-in: "no
        // buying power" becomes "Rejected: no buying power".
        EXPECT_EQ(entry->record.answer, c.text);
        EXPECT_EQ(entry->record.broker_order_id, c.order_id);
        EXPECT_EQ(entry->record.answered_at_ms, 2'000);
    }
}

}  // namespace
}  // namespace tessmoor
