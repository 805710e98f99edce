// The risk gate over the life of an order as the broker reports it, and the batches of cancel-all
// and flatten: every item sent however many there are, a bounded number at once.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "batch.hpp"
#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "order_gate.hpp"
#include "tessmoor/channel.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

Order listed_order(std::string id, std::string symbol, std::string side, double quantity, double filled,
                   std::string status) {
    Order o = order(std::move(id), std::move(symbol), std::move(status), "2024-01-01");
    o.side = std::move(side);
    o.quantity = quantity;
    o.filledQuantity = filled;
    return o;
}

// The broker's reports reach the App through its event stream, as a connector sends them.
struct RiskGateTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    std::optional<Sender<BrokerEvent>> stream;

    void SetUp() override {
        connect(app, broker);
        auto [sender, receiver] = make_channel<BrokerEvent>();
        stream.emplace(std::move(sender));
        app.session.listen(std::move(receiver));
        broker->name = "ibkr";
        broker->place_result = "Order 7 submitted";
        broker->place_id = "7";
        set_quote(app, "NVDA", 119.95, 120.00, {});
        report(event::Positions{"", {position("NVDA", 50, "uid-NVDA")}});
        app.view.active_symbol = "NVDA";
        app.config.hotkeys = {{"Shift+!", "limit_buy", 3, {}}, {"Alt+1", "limit_sell", 5, {}}};
    }
    void report(BrokerEvent event) {
        (void)stream->send(std::move(event));
        update_before_draw(app);
    }
    std::size_t sends() const {
        const auto ops = broker->ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "place_order"));
    }
};

// max_position 55 over a long of 50: one buy of 3 passes, a second would make 56 whatever stage
// the first has reached — answered but not listed, working, filled but not yet in the position.
TEST_F(RiskGateTest, AnOrderCountsAgainstThePositionUntilThePositionShowsIt) {
    app.config.risk.max_position = 55;
    // The day's orders as the stream first lists them: their fills are in the position already.
    report(event::Orders{"", {listed_order("earlier", "NVDA", "BUY", 100, 100, "FILLED")}});
    handle_main_key(app, ch(U'!', kShift));
    ASSERT_EQ(sends(), 1u) << app.view.line.text();
    struct Stage {
        const char* name;
        std::vector<BrokerEvent> events;
    };
    const std::vector<Stage> stages = {
        {"answered, not yet listed", {}},
        {"listed working", {event::Orders{"", {listed_order("7", "NVDA", "BUY", 3, 0, "WORKING")}}}},
        {"filled, the position not yet reported",
         {event::Orders{"", {listed_order("7", "NVDA", "BUY", 3, 3, "FILLED")}}}},
        {"a position report from before the fill", {event::Positions{"", {position("NVDA", 50, "uid-NVDA")}}}},
        {"the position shows the fill", {event::Positions{"", {position("NVDA", 53, "uid-NVDA")}}}},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        for (const BrokerEvent& event : stage.events) report(event);
        handle_main_key(app, ch(U'!', kShift));
        EXPECT_EQ(app.view.line.text(), "Risk: position in NVDA would be 56, max_position is 55");
        EXPECT_EQ(sends(), 1u);
    }
    // A working sell placed elsewhere may never fill: it makes no room for a buy.
    report(event::Orders{"", {listed_order("elsewhere", "NVDA", "SELL", 10, 0, "WORKING")}});
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(), "Risk: position in NVDA would be 56, max_position is 55");
    // A working buy placed elsewhere counts as if it fills.
    app.config.risk.max_position = 60;
    report(event::Orders{"", {listed_order("other", "NVDA", "BUY", 5, 0, "WORKING")}});
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(), "Risk: position in NVDA would be 61, max_position is 60");
    EXPECT_EQ(sends(), 1u);
}

// At the daily loss limit only an order that makes the position smaller passes; a sell already on
// its way to the broker has made the long that much smaller, so a second one would open a short.
TEST_F(RiskGateTest, TheLossLimitJudgesExitsByThePositionWithTheSellsAlreadySent) {
    app.config.risk.daily_loss_limit = 100;
    report(event::Positions{"", {position("NVDA", 5, "uid-NVDA")}});
    AccountMetrics metrics;
    metrics.dayClosedPl = -150;
    report(event::AccountMetrics{metrics, ""});
    handle_main_key(app, ch(U'1', kAlt));
    ASSERT_EQ(sends(), 1u);
    handle_main_key(app, ch(U'1', kAlt));
    EXPECT_EQ(app.view.line.text(),
              "Risk: day P&L -150.00 is at daily_loss_limit 100 — only orders that reduce a position pass");
    EXPECT_EQ(sends(), 1u);
    // Its order ended unfilled: the long is whole again and may be sold.
    report(event::Orders{"", {listed_order("7", "NVDA", "SELL", 5, 0, "CANCELLED")}});
    handle_main_key(app, ch(U'1', kAlt));
    EXPECT_EQ(sends(), 2u);
}

// Moving a bracket's stop replaces a working order the broker lists: it is not counted against
// itself or its target, and at the loss limit the stop of a long still moves.
TEST_F(RiskGateTest, AReplacementIsNotCountedAgainstTheOrderItReplaces) {
    app.config.risk.daily_loss_limit = 100;
    app.config.risk.max_position = 300;
    AccountMetrics metrics;
    metrics.dayClosedPl = -150;
    report(event::AccountMetrics{metrics, ""});
    report(event::Positions{"", {position("NVDA", 250, "uid-NVDA")}});
    report(event::Orders{"",
                         {listed_order("s1", "NVDA", "SELL", 250, 0, "WORKING"),
                          listed_order("t1", "NVDA", "SELL", 250, 0, "WORKING")}});
    OrderTicket move;
    move.source = "Shift+U";
    move.symbol = "NVDA";
    move.side = OrderSide::Sell;
    move.type = OrderType::Stop;
    move.quantity = 250;
    move.stop_price = 110.01;
    move.replaces = "s1";
    broker->protective = true;
    broker->clear();
    EXPECT_TRUE(submit_ticket(app, move, [](App&, const Result<std::string>&) {})) << app.view.line.text();
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"replace_order"});
}

// Cancel-all over more working orders than may wait at once: the batch sends a bounded number,
// the rest as answers come, and counts every one to the end.
TEST(RiskGateBatch, CancelAllSendsEveryOrderABoundedNumberAtOnce) {
    App app = make_app(test_config(), {}, Requests::Runner::Threads);
    auto broker = std::make_shared<RecordingBroker>();
    connect(app, broker);
    app.config.hotkeys = {{"F9", "cancel_all", {}, {}}};
    std::vector<Order> orders;
    for (int i = 0; i < 40; ++i) orders.push_back(order("o" + std::to_string(i), "AAPL", "WORKING", "2024-01-01"));
    set_orders(app, orders);
    broker->hold({"cancel_order"});
    handle_main_key(app, key(term::KeyCode::F9));
    EXPECT_EQ(app.session.requests.waiting(RequestKind::Cancel), kMaxBatchInFlight);
    ASSERT_TRUE(broker->wait_for("cancel_order", kMaxBatchInFlight));
    EXPECT_EQ(app.view.line.text(), "Cancelling 40 orders: 0 done, 0 failed, 40 waiting");
    update_before_draw(app);
    EXPECT_EQ(app.session.requests.waiting(RequestKind::Cancel), kMaxBatchInFlight);
    broker->release();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.view.line.text() != "Cancelling 40 orders: 40 done, 0 failed, 0 waiting" &&
           std::chrono::steady_clock::now() < deadline) {
        (void)broker->wait_for("cancel_order", 40, 10ms);
        update_before_draw(app);
    }
    EXPECT_EQ(app.view.line.text(), "Cancelling 40 orders: 40 done, 0 failed, 0 waiting");
    EXPECT_EQ(broker->ops().size(), 40u);
}

// The items still waiting their turn belong to the account the batch was begun on: after a switch
// they are not sent to the other account, and the status says why.
TEST(RiskGateBatch, ItemsWaitingTheirTurnAreNotSentToAnotherAccount) {
    App app = make_app(test_config(), {}, Requests::Runner::Threads);
    auto broker = std::make_shared<RecordingBroker>();
    connect(app, broker);
    set_accounts(app, {account("A", true), account("B", true)}, 0);
    app.config.hotkeys = {{"F9", "cancel_all", {}, {}}};
    std::vector<Order> orders;
    for (std::size_t i = 0; i < kMaxBatchInFlight + 3; ++i)
        orders.push_back(order("o" + std::to_string(i), "AAPL", "WORKING", "2024-01-01"));
    set_orders(app, orders);
    broker->hold({"cancel_order"});
    handle_main_key(app, key(term::KeyCode::F9));
    ASSERT_TRUE(broker->wait_for("cancel_order", kMaxBatchInFlight));
    app.session.state.apply(BrokerEvent(event::AccountSwitched{"B"}));
    broker->release();
    const std::string expected =
        "Cancelling 35 orders: 32 done, 0 failed, 0 waiting — 3 not sent: the account is no longer A";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.view.line.text() != expected && std::chrono::steady_clock::now() < deadline) {
        (void)broker->wait_for("cancel_order", kMaxBatchInFlight + 1, 10ms);
        update_before_draw(app);
    }
    EXPECT_EQ(app.view.line.text(), expected);
    EXPECT_EQ(broker->ops().size(), kMaxBatchInFlight);
}

}  // namespace
}  // namespace tessmoor::tui
