// The status line of a cancel, a close or a move, from its key to its end: it names the order as the
// trader knows it, never the broker's id, says the end the broker's answer or the orders stream
// shows, and never lets an older action's end overwrite a newer action's words.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fake_broker.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "order_form.hpp"
#include "order_path.hpp"
#include "status_follow.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// dxTrade's ids are large and may be negative; TWS's are small.
const char* const kIds[] = {"500000004", "-500000020", "10"};

// The type follows from the prices given: both make a STOP_LIMIT, a stop alone a STOP, anything
// else a LIMIT. With neither price the order is still a LIMIT whose limitPrice is empty, which is
// how the close fills below are built, so their price can come only from averagePrice.
Order working(const std::string& id, const std::string& symbol, const std::string& side, double quantity,
              std::optional<double> limit, std::optional<double> stop = {}) {
    Order o = order(id, symbol, "WORKING", "2027-01-04T15:00:00Z");
    o.side = side;
    o.type = stop ? (limit ? "STOP_LIMIT" : "STOP") : "LIMIT";
    o.tif = "DAY";
    o.quantity = quantity;
    o.limitPrice = limit;
    o.stopPrice = stop;
    return o;
}

// Works on its own copy, so one resting order can be ended in several ways by the same test. Only
// "FILLED" sets filledQuantity, to the whole quantity; with no average given, averagePrice is
// cleared.
Order ended(Order o, const std::string& status, std::optional<double> average = {}) {
    o.status = status;
    o.averagePrice = average;
    if (status == "FILLED") o.filledQuantity = o.quantity;
    return o;
}

// App and broker are members that a test may replace. After replacing either one, call start()
// again, because the connection, account and quotes belong to the app that was thrown away.
struct StatusFollowTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override { start(); }
    void start() {
        broker->protective = true;
        connect(app, broker);
        set_accounts(app, {account("ACC", true)}, 0);
        set_quote(app, "NVDA", 119.70, 119.75, 119.72);
        set_quote(app, "MSFT", 414.40, 414.50, 414.45);
        // The tests that press + rely on this step: one press takes 119.80 to 119.81.
        app.session.ticks["NVDA"] = 0.01;
    }
    // Passes of the loop until `done` holds; false at the deadline.
    bool pass_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
        // The steady clock keeps the deadline right when the system's time is changed during a
        // run.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            // The pass comes before the check, so `done` sees what this pass took in. With a
            // deadline of zero neither of them runs.
            update_before_draw(app);
            if (done()) return true;
            // Gives the request threads a chance to run, since the loop itself never sleeps.
            std::this_thread::yield();
        }
        return false;
    }
    // Selects by order id, not by row number, so the order must already be in the app. It also
    // runs a pass, which may move on an action that is still being followed.
    void select_order_row(const std::string& key) {
        app.view.focus = Focus::OrdersTable;
        app.view.orders_view.key = key;
        update_before_draw(app);
    }
    // Takes a row index, unlike select_order_row, so it depends on the order in which the
    // positions are listed.
    void select_position_row(std::size_t row) {
        app.view.focus = Focus::PositionsTable;
        select_position(app, row);
        update_before_draw(app);
    }
};

TEST(StatusTexts, NameTheOrderAsTheTableShowsIt) {
    struct Case {
        Order order;
        const char* label;
    };
    // The second case has a mixed-case side and a negative quantity: "Sell" and -5 read as "SELL
    // 5". The last keeps the fraction of 2.5 while its prices still get two decimals.
    const Case cases[] = {
        {working("500000004", "NVDA", "BUY", 5, 119.80), "NVDA BUY 5 @ 119.80"},
        {working("-500000020", "NVDA", "Sell", -5, 121.00), "NVDA SELL 5 @ 121.00"},
        {working("10", "AAPL", "SELL", 250, {}, 186.80), "AAPL SELL 250 stop 186.80"},
        {working("11", "AAPL", "BUY", 2.5, 190.10, 190.00), "AAPL BUY 2.5 @ 190.10 stop 190.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(order_label(c.order), c.label);
        // The ellipsis marks a cancel that has no answer yet. The tests below that read the status
        // after the broker took the cancel expect the same words without it.
        EXPECT_EQ(cancel_started_text(c.label), std::string("Cancelling ") + c.label + "…");
        EXPECT_EQ(cancel_ended_text(c.label, "CANCELLED"), std::string("Cancelled ") + c.label);
        // Both spellings of the status count as cancelled and give the same words.
        EXPECT_EQ(cancel_ended_text(c.label, "CANCELED"), std::string("Cancelled ") + c.label);
        EXPECT_EQ(cancel_ended_text(c.label, "FILLED"), std::string("Not cancelled: ") + c.label + " is FILLED");
    }
    EXPECT_EQ(closed_text("MSFT", 20, 414.5), "Closed MSFT 20 @ 414.50");
    // A part that is not known is left out rather than shown as zero: no price drops the "@
    // 414.50", and a quantity of 0 drops the number.
    EXPECT_EQ(closed_text("MSFT", 20, std::nullopt), "Closed MSFT 20");
    EXPECT_EQ(closed_text("MSFT", 0, 414.5), "Closed MSFT @ 414.50");
    // A replacement on its way names the order it sends, not the id it replaces.
    OrderTicket ticket{"+", "NVDA", OrderSide::Buy, OrderType::Limit, TimeInForce::Day, 5, 119.81};
    ticket.replaces = "-500000020";
    EXPECT_EQ(sending_text(ticket), "Sending: replacement: BUY NVDA ×5 @ 119.81 LIMIT DAY…");
}

// Each action from its key through the broker's answer to what the stream then shows.
TEST_F(StatusFollowTest, EachActionIsSaidToItsEndWithoutTheBrokersId) {
    enum class Action { Cancel, Close, Move };
    struct Case {
        const char* name;
        Action action;
        // Empty means that the broker takes the request; otherwise it is the error that the
        // request fails with.
        std::optional<CoreError> refused;
        // What the stream shows after the answer: the orders, and the positions (none: unchanged).
        std::vector<Order> stream;
        // An empty optional leaves the positions alone, while an empty list means that nothing is
        // held any more. The close cases need that difference.
        std::optional<std::vector<Position>> positions;
        // The status right after the key, before any of the stream's changes are applied.
        const char* answered;
        const char* end;
    };
    // "ID" is a placeholder that with_id replaces with each of kIds in turn; the label never
    // contains it.
    const Order nvda = working("ID", "NVDA", "BUY", 5, 119.80);
    // Sells the 20 MSFT held when the close is sent. Its average of 414.50 is the price expected
    // in "Closed MSFT 20 @ 414.50".
    const Order close_fill = ended(working("C1", "MSFT", "SELL", 20, {}), "FILLED", 414.50);
    // A refusal ends the matter: the refused cancel and the refused close get the same stream as a
    // successful one, and the error must stay. A position listed with quantity 0 is as flat as one
    // no longer listed, and the 20 in its text is the size held before the close. With 5 of the 20
    // left the close is not over, so its words stand.
    const Case cases[] = {
        {"cancel confirmed",
         Action::Cancel,
         {},
         {ended(nvda, "CANCELLED")},
         {},
         "Cancelling NVDA BUY 5 @ 119.80",
         "Cancelled NVDA BUY 5 @ 119.80"},
        {"cancel too late: filled",
         Action::Cancel,
         {},
         {ended(nvda, "FILLED", 119.80)},
         {},
         "Cancelling NVDA BUY 5 @ 119.80",
         "Not cancelled: NVDA BUY 5 @ 119.80 is FILLED"},
        {"cancel refused",
         Action::Cancel,
         CoreError::http("HTTP 500: boom"),
         {ended(nvda, "CANCELLED")},
         {},
         "Cancel error: HTTP error: HTTP 500: boom",
         "Cancel error: HTTP error: HTTP 500: boom"},
        {"cancel not yet confirmed",
         Action::Cancel,
         {},
         {nvda},
         {},
         "Cancelling NVDA BUY 5 @ 119.80",
         "Cancelling NVDA BUY 5 @ 119.80"},
        {"close filled",
         Action::Close,
         {},
         {nvda, close_fill},
         std::vector<Position>{},
         "Closing MSFT",
         "Closed MSFT 20 @ 414.50"},
        {"close flat, its fill not listed",
         Action::Close,
         {},
         {nvda},
         std::vector<Position>{position("MSFT", 0)},
         "Closing MSFT",
         "Closed MSFT 20"},
        {"close partly done",
         Action::Close,
         {},
         {nvda},
         std::vector<Position>{position("MSFT", 5)},
         "Closing MSFT",
         "Closing MSFT"},
        {"close refused",
         Action::Close,
         CoreError::http("nope"),
         {nvda, close_fill},
         std::vector<Position>{},
         "Close error: HTTP error: nope",
         "Close error: HTTP error: nope"},
        {"move",
         Action::Move,
         {},
         {nvda},
         {},
         "NVDA BUY 5 @ 119.80 moved to 119.81",
         "NVDA BUY 5 @ 119.80 moved to 119.81"},
        {"move refused",
         Action::Move,
         CoreError::config("the order has filled"),
         {nvda},
         {},
         "Not moved: config error: the order has filled",
         "Not moved: config error: the order has filled"},
    };
    // The id must not be found in the status, so no text in the cases may contain "10" by chance.
    // A price such as 110.00 would fail the last id although nothing leaked.
    for (const char* id : kIds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / id " + id);
            // A fresh app and broker for each case, so that no followed action, error or status of
            // the case before carries over.
            app = make_app();
            broker = std::make_shared<RecordingBroker>();
            start();
            const auto with_id = [&](Order o) {
                // Only the placeholder is replaced; the close's own fill keeps its id C1.
                if (o.orderId == "ID") o.orderId = id;
                return o;
            };
            set_orders(app, {with_id(nvda)});
            set_positions(app, {position("MSFT", 20, "uid-MSFT")});
            // All three are set, but only the one for the key pressed below is met. Assigning an
            // empty `refused` leaves all three requests accepted.
            broker->cancel_error = broker->close_error = broker->replace_error = c.refused;
            if (c.action == Action::Close) {
                select_position_row(0);
                handle_main_key(app, ch(U'x'));
            } else {
                select_order_row(id);
                // The same x closes on the positions table and cancels on the orders table; the
                // focus set by the select helper decides which.
                handle_main_key(app, c.action == Action::Cancel ? ch(U'x') : ch(U'+'));
            }
            EXPECT_EQ(app.view.line.text(), c.answered);
            std::vector<Order> stream;
            for (const Order& o : c.stream) stream.push_back(with_id(o));
            // Orders and positions are both put in before the single pass, so a close finds its
            // fill and its flat position together.
            set_orders(app, stream);
            if (c.positions) set_positions(app, *c.positions);
            update_before_draw(app);
            EXPECT_EQ(app.view.line.text(), c.end);
            EXPECT_EQ(app.view.line.text().find(id), std::string::npos) << app.view.line.text();
        }
    }
}

// The fill of a close listed after its position went flat still gives the status its price.
TEST_F(StatusFollowTest, AClosesFillPriceFollowsWhenListedAfterTheFlatPosition) {
    // A fill of the same symbol that is there before the close begins. The position is short 20,
    // so its close is a BUY, and this SELL at 400.00 must not lend it a price.
    set_orders(app, {ended(working("7", "MSFT", "SELL", 3, 400.00), "FILLED", 400.00)});
    set_positions(app, {position("MSFT", -20, "uid-MSFT")});
    select_position_row(0);
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Closing MSFT");
    // The position is gone while no fill of the close is listed yet, so the end is said without a
    // price.
    set_positions(app, {});
    update_before_draw(app);
    // An older fill of the other side is not the close's.
    EXPECT_EQ(app.view.line.text(), "Closed MSFT 20");
    set_orders(app, {ended(working("7", "MSFT", "SELL", 3, 400.00), "FILLED", 400.00),
                     ended(working("8", "MSFT", "BUY", 20, {}), "FILLED", 414.55)});
    update_before_draw(app);
    // Order 8 has no limit price, so 414.55 can only be its average. The words of an ended close
    // are therefore still completed by a later pass.
    EXPECT_EQ(app.view.line.text(), "Closed MSFT 20 @ 414.55");
}

// An older action's end never overwrites what a newer one, or any other message, put on the status.
TEST_F(StatusFollowTest, AnOlderActionsEndLeavesANewerStatusStanding) {
    // Both orders are in NVDA, so only side, quantity and price tell their labels apart.
    const Order a = working("500000004", "NVDA", "BUY", 5, 119.80);
    const Order b = working("500000005", "NVDA", "SELL", 2, 125.00);
    set_orders(app, {a, b});
    select_order_row("500000004");
    handle_main_key(app, ch(U'x'));
    select_order_row("500000005");
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Cancelling NVDA SELL 2 @ 125.00");
    // Only the older cancel has ended here. The status belongs to the second one, which is still
    // resting.
    set_orders(app, {ended(a, "CANCELLED"), b});
    update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "Cancelling NVDA SELL 2 @ 125.00");
    set_orders(app, {ended(a, "CANCELLED"), ended(b, "CANCELLED")});
    update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "Cancelled NVDA SELL 2 @ 125.00");

    // Another message since: the end is not written over it.
    const Order c = working("500000006", "NVDA", "BUY", 1, 110.00);
    set_orders(app, {c});
    select_order_row("500000006");
    handle_main_key(app, ch(U'x'));
    // Stands for any message from elsewhere in the program, one that starts no followed action.
    app.view.line.say("Refreshed");
    set_orders(app, {ended(c, "CANCELLED")});
    update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "Refreshed");
    // The end was seen even though it was not written: the action is dropped at once and does not
    // wait for its deadline.
    EXPECT_TRUE(app.session.followed.empty());
}

// Of two moves of one order, the newest says how it ended, whichever answer comes last.
TEST_F(StatusFollowTest, TheNewestMoveOfAnOrderIsTheOneSaid) {
    set_orders(app, {working("10", "NVDA", "BUY", 5, 114.98)});
    // Starts a move without keys or a broker, so that the test can hand in the answers in any
    // order it likes.
    const auto move = [&](const std::string& what) {
        Followed f;
        f.kind = Followed::Kind::Move;
        // Both moves carry the same key because they concern the same order; only `what` differs.
        f.key = "10";
        f.label = "NVDA BUY 5 @ 114.98";
        f.what = what;
        app.view.line.say("Sending: …" + what);
        // The number returned is what ties a later answer to its own move.
        return follow_start(app, f);
    };
    const std::uint64_t first = move("moved to 114.99");
    const std::uint64_t second = move("moved to 116.00");
    // The answers come in reverse. The second move's is said, and the first's, arriving last, must
    // not bring back 114.99. The broker's "Order 10 replaced" is not shown in either case, as it
    // holds the id.
    follow_answered(app, second, std::string("Order 10 replaced"));
    follow_answered(app, first, std::string("Order 10 replaced"));
    EXPECT_EQ(app.view.line.text(), "NVDA BUY 5 @ 114.98 moved to 116.00");
}

// A replacement from the edit form, sent while the form is open, takes over an earlier move's words.
TEST_F(StatusFollowTest, AnEditAfterAMoveSaysTheLatestPrice) {
    set_orders(app, {working("10", "NVDA", "BUY", 5, 114.98)});
    select_order_row("10");
    handle_main_key(app, ch(U'+'));
    EXPECT_EQ(app.view.line.text(), "NVDA BUY 5 @ 114.98 moved to 114.99");
    // The orders now show the moved price, so the edit's label starts from 114.99 and not from the
    // 114.98 of the first move.
    set_orders(app, {working("10", "NVDA", "BUY", 5, 114.99)});
    update_before_draw(app);
    handle_main_key(app, ch(U'e'));
    // Stops here if the form did not open, as the lines below fill in its fields and send it.
    ASSERT_EQ(app.view.mode, Mode::OrderEntry);
    app.view.order_form.price = "116";
    // Enter sends the replacement and Esc then leaves the form; the status is read after both, so
    // closing the form must not wipe the result.
    handle_order_key(app, key(term::KeyCode::Enter));
    handle_order_key(app, key(term::KeyCode::Esc));
    EXPECT_EQ(app.view.line.text(), "NVDA BUY 5 @ 114.99 moved to 116.00");

    // An edit of the size says the new one.
    set_orders(app, {working("10", "NVDA", "BUY", 5, 116.00)});
    update_before_draw(app);
    handle_main_key(app, ch(U'e'));
    ASSERT_EQ(app.view.mode, Mode::OrderEntry);
    app.view.order_form.qty = "7";
    handle_order_key(app, key(term::KeyCode::Enter));
    handle_order_key(app, key(term::KeyCode::Esc));
    // The label keeps the old size of 5 and the new one follows the price. The price is named
    // although it did not change, while the edit of the price alone above mentions no quantity.
    EXPECT_EQ(app.view.line.text(), "NVDA BUY 5 @ 116.00 moved to 116.00, quantity 7");
}

// TWS takes a cancel when it is written; when its orders never show it cancelled, the deadline says so.
TEST_F(StatusFollowTest, ACancelNeverConfirmedIsSaidAtTheDeadline) {
    // Keeps the wait short, and is also the "1 s" in the expected text.
    app.config.broker.request_timeout_s = 1;
    set_orders(app, {working("10", "NVDA", "BUY", 5, 119.80)});
    select_order_row("10");
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Cancelling NVDA BUY 5 @ 119.80");
    const std::string said = "Cancel of NVDA BUY 5 @ 119.80 sent, not confirmed after 1 s — check the orders table";
    // No orders are set after the key, so only time can change the status. The helper's limit of
    // 10 s leaves ample room for the 1 s deadline.
    ASSERT_TRUE(pass_until([&] { return app.view.line.text() == said; })) << app.view.line.text();
    // Nothing is left waiting, and a late confirmation changes nothing.
    EXPECT_TRUE(app.session.followed.empty());
}

// A close whose request never returns: the status says so once the deadline has passed.
TEST_F(StatusFollowTest, ACloseNeverAnsweredIsSaidAtTheDeadline) {
    // The request needs a thread of its own: the broker holds the call, and run on the test's
    // thread it would keep the key from returning.
    app = make_app(test_config(), {}, Requests::Runner::Threads);
    start();
    // Has to come after the app is replaced, or the setting would be lost with the old one.
    app.config.broker.request_timeout_s = 1;
    set_positions(app, {position("MSFT", 20, "uid-MSFT")});
    broker->hold({"close_position"});
    select_position_row(0);
    handle_main_key(app, ch(U'x'));
    // Still the send's own words, since "Closing MSFT" is said only once the broker has answered.
    EXPECT_EQ(app.view.line.text(), "Sending: SELL MSFT ×20 MARKET DAY…");
    const std::string said = "No answer to the close of MSFT after 1 s — check the orders table";
    EXPECT_TRUE(pass_until([&] { return app.view.line.text() == said; })) << app.view.line.text();
    // The check above is an EXPECT, so this is reached even when it fails and the held thread can
    // finish.
    broker->release();
    // Passes go on until the late answer's request has ended, so the last check shows that the
    // answer did not replace the deadline's words.
    EXPECT_TRUE(pass_until([&] { return app.session.requests.running() == 0; }));
    EXPECT_EQ(app.view.line.text(), said);
}

}  // namespace
}  // namespace tessmoor::tui

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// An order answered after a newer action began leaves the newer action's words standing; its
// failure is still said.
TEST(StatusFollowOrder, AnOlderOrdersAnswerLeavesANewerActionsStatus) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        // Two requests are open at once: the order stays held on its thread while the close is
        // sent and answered.
        App app = make_app(test_config(), {}, Requests::Runner::Threads);
        const auto broker = std::make_shared<RecordingBroker>();
        connect(app, broker);
        set_accounts(app, {account("ACC", true)}, 0);
        set_quote(app, "AAPL", 187.25, 187.30, 187.27);
        app.view.active_symbol = "AAPL";
        app.session.quoted_symbol = "AAPL";
        app.session.subscription.ask({"AAPL"});
        app.session.subscription.stop();
        app.config.hotkeys.push_back(HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt});
        set_positions(app, {position("AAPL", 20, "uid-AAPL")});
        if (refused) broker->place_error = CoreError::http("HTTP 500: boom");
        // Only place_order is held, so the close started later can be answered first.
        broker->hold({"place_order"});
        handle_main_key(app, ch(U'!', kShift));
        // Makes sure that the order has reached the broker before the close begins, which fixes
        // which of the two is older.
        ASSERT_TRUE(broker->wait_for("place_order", 1));
        app.view.focus = Focus::PositionsTable;
        select_position(app, 0);
        handle_main_key(app, ch(U'x'));
        const auto pass_until = [&](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end) {
                update_before_draw(app);
                if (done()) return true;
                std::this_thread::yield();
            }
            return false;
        };
        // The close's words must be on the status before the release; otherwise the order's answer
        // would not be the late one.
        ASSERT_TRUE(pass_until([&] { return app.view.line.text() == "Closing AAPL"; })) << app.view.line.text();
        broker->release();
        ASSERT_TRUE(pass_until([&] { return app.session.requests.running() == 0; }));
        // The two outcomes differ: a late success gives way to "Closing AAPL", but a late failure
        // is written over it, so that the trader learns that the order was not taken.
        EXPECT_EQ(app.view.line.text(), refused ? "Buy error: HTTP error: HTTP 500: boom" : "Closing AAPL");
    }
}

}  // namespace
}  // namespace tessmoor::tui
