// A connected session against the simulated gateway: orders placed and cancelled with their
// status changes on the order stream, the position poll, the P&L stream, contract lookup,
// starting the workers, disconnecting, and the gateway going away.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>

#include "orders.hpp"
#include "sim_fixture.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::config_for;
using testing::fast_timing;
using testing::open_session;
using testing::TwsSim;
using testing::wait_event;

std::function<bool(const BrokerEvent&)> order_in(const std::string& id, const std::string& status) {
    return [=](const BrokerEvent& ev) {
        const auto* orders = std::get_if<event::Orders>(&ev);
        return orders && orders->orders.size() == 1 && orders->orders[0].orderId == id &&
               orders->orders[0].status == status;
    };
}

// An order call's answer as the trader reads it.
Result<std::string> words(const Result<OrderAck>& ack) {
    if (!ack) return fail(ack.error());
    return ack->text;
}

// The id the connector acknowledges the order by; its words stay "Order {id} submitted".
std::string placed_id(const Result<OrderAck>& placed) {
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
    if (!placed) return {};
    EXPECT_FALSE(placed->order_id.empty()) << placed->text;
    EXPECT_EQ(placed->text, "Order " + placed->order_id + " submitted");
    return placed->order_id;
}

TEST(IbkrSession, OrdersPlacedFilledAndCancelledReachTheOrderStream) {
    for (bool status_first : {false, true}) {
        TwsSim sim(status_first ? std::vector<std::string>{"--tws-status-first"} : std::vector<std::string>{});
        REQUIRE_SIM(sim);
        auto s = open_session(sim);
        ASSERT_TRUE(s);
        const Broker& broker = *s->connection.broker;

        // A market order fills at once; the stream reports it FILLED with its quantities.
        std::string mkt = placed_id(
            broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 10, 99.0, "DAY", {}, {})));
        auto filled = wait_event(s->rx, order_in(mkt, "FILLED"));
        ASSERT_TRUE(filled) << "status_first=" << status_first;
        const Order& f = std::get<event::Orders>(*filled).orders[0];
        EXPECT_EQ(std::get<event::Orders>(*filled).account_id, "DU1234567");
        EXPECT_EQ(f.account, "DU1234567");
        EXPECT_EQ(f.type, "MARKET");
        EXPECT_EQ(f.side, "BUY");
        EXPECT_EQ(f.instrument, "AAPL");
        EXPECT_EQ(f.quantity, 10.0);
        EXPECT_EQ(f.filledQuantity, 10.0);
        EXPECT_EQ(f.remainingQuantity, 0.0);
        EXPECT_TRUE(f.averagePrice && *f.averagePrice > 0.0);
        EXPECT_FALSE(f.limitPrice);

        // A limit far below the market works until cancelled.
        std::string lmt =
            placed_id(broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 5, 1.00, "GTC", {}, {})));
        auto working = wait_event(s->rx, order_in(lmt, "WORKING"));
        ASSERT_TRUE(working);
        EXPECT_EQ(std::get<event::Orders>(*working).orders[0].limitPrice, 1.00);
        EXPECT_EQ(std::get<event::Orders>(*working).orders[0].tif, "GTC");

        auto open = broker.fetch_orders();
        ASSERT_TRUE(open);
        bool listed = false;
        for (const auto& o : *open) listed = listed || o.orderId == lmt;
        EXPECT_TRUE(listed);

        auto cancelled = broker.cancel_order("ignored", "+" + lmt);
        ASSERT_TRUE(cancelled) << cancelled.error().message();
        EXPECT_EQ(*cancelled, "Order " + lmt + " cancelled");
        EXPECT_TRUE(wait_event(s->rx, order_in(lmt, "CANCELLED")));
        s->connection.broker->disconnect();
    }
}

TEST(IbkrSession, OrderErrorsAndTexts) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    struct Case {
        std::function<Result<std::string>()> call;
        std::string text;
    };
    const Case cases[] = {
        {[&] {
             return words(broker.place_order(
                 tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 10, std::nullopt, "DAY", {}, {})));
         },
         "config error: Not sent: LIMIT needs a limit price above zero"},
        {[&] {
             return words(
                 broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "STOP_LIMIT", 10, 1.0, "DAY", {}, {})));
         },
         "config error: Not sent: STOP_LIMIT needs a stop price above zero"},
        {[&] {
             return words(broker.place_order(
                 tessmoor::testing::order_of(std::string("AAPL\0X", 6), "BUY", "MARKET", 1, {}, "DAY", {}, {})));
         },
         "config error: Failed to place order: invalid character in symbol (only printable ASCII is accepted)"},
        {[&] { return broker.cancel_order("DU1234567", "12a"); }, "config error: Invalid order ID: 12a"},
        {[&] { return words(broker.close_position("", "DU111-101", "AAPL")); },
         "config error: No open position in AAPL to close"},
    };
    for (const auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.text);
    }
    // A cancel TWS refuses is not a confirmation: the trader reads TWS's notice.
    auto unknown = broker.cancel_order("DU1234567", "999999");
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().is_timeout());
    EXPECT_EQ(unknown.error().message(),
              "config error: Failed to cancel order: TWS error 10147: OrderId 999999 that needs to be cancelled is "
              "not found.");
    // The connection is still usable afterwards.
    EXPECT_TRUE(broker.fetch_orders());
    s->connection.broker->disconnect();
}

std::optional<double> quantity_of(const std::vector<Position>& positions, const std::string& symbol) {
    for (const auto& p : positions)
        if (p.symbol == symbol) return p.quantity;
    return std::nullopt;
}

TEST(IbkrSession, PositionPollAndPnlFollowTheCurrentAccount) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    auto before = broker.fetch_positions();
    ASSERT_TRUE(before);
    const double msft_before = quantity_of(*before, "MSFT").value_or(0.0);
    std::string id =
        placed_id(broker.place_order(tessmoor::testing::order_of("MSFT", "SELL", "MARKET", 4, {}, "DAY", {}, {})));
    ASSERT_TRUE(wait_event(s->rx, order_in(id, "FILLED")));

    auto polled = wait_event(s->rx, [&](const BrokerEvent& ev) {
        const auto* p = std::get_if<event::Positions>(&ev);
        return p && p->account_id == "DU1234567" && quantity_of(p->positions, "MSFT") == msft_before - 4;
    });
    ASSERT_TRUE(polled);
    for (const Position& p : std::get<event::Positions>(*polled).positions) {
        EXPECT_EQ(p.accountId, "DU1234567");
        ASSERT_TRUE(p.quantity && p.costBasis && p.cost && p.positionKey);
        EXPECT_NE(*p.quantity, 0.0);
        EXPECT_DOUBLE_EQ(*p.cost, *p.costBasis * *p.quantity);  // average cost x position, signed
        EXPECT_EQ(p.uid, "DU1234567-" + *p.positionKey->instrumentId);
        EXPECT_EQ(p.positionKey->positionCode, p.symbol);
    }

    // P&L updates arrive as metrics of the account chosen at connect.
    auto metrics =
        wait_event(s->rx, [](const BrokerEvent& ev) { return std::holds_alternative<event::AccountMetrics>(ev); });
    ASSERT_TRUE(metrics);
    EXPECT_EQ(std::get<event::AccountMetrics>(*metrics).account_id, "DU1234567");
    EXPECT_TRUE(std::get<event::AccountMetrics>(*metrics).metrics.dayNetPl);
    EXPECT_TRUE(std::get<event::AccountMetrics>(*metrics).metrics.dayClosedPl);
    EXPECT_TRUE(std::get<event::AccountMetrics>(*metrics).metrics.netLiquidation);

    // The switch is reported when the call returns, ahead of anything of the new account: the
    // screen follows before the next order, which goes to the new account.
    ASSERT_TRUE(broker.switch_account("DU7654321"));
    std::vector<BrokerEvent> queued;
    s->rx.drain(queued);
    bool switched = false;
    for (const BrokerEvent& ev : queued) {
        if (const auto* sw = std::get_if<event::AccountSwitched>(&ev)) switched = sw->account_id == "DU7654321";
        if (const auto* m = std::get_if<event::AccountMetrics>(&ev)) {
            EXPECT_NE(m->account_id, "DU7654321");
        }
        if (const auto* p = std::get_if<event::Positions>(&ev)) {
            EXPECT_NE(p->account_id, "DU7654321");
        }
    }
    EXPECT_TRUE(switched);
    // Other accounts' rows are filtered out; positions and figures follow the new account.
    auto other = broker.fetch_positions();
    ASSERT_TRUE(other);
    for (const auto& p : *other) EXPECT_EQ(p.accountId, "DU7654321");
    EXPECT_TRUE(wait_event(s->rx, [](const BrokerEvent& ev) {
        const auto* p = std::get_if<event::Positions>(&ev);
        return p && p->account_id == "DU7654321";
    }));
    auto followed = wait_event(s->rx, [](const BrokerEvent& ev) {
        const auto* m = std::get_if<event::AccountMetrics>(&ev);
        return m && m->account_id == "DU7654321";
    });
    ASSERT_TRUE(followed);
    EXPECT_TRUE(std::get<event::AccountMetrics>(*followed).metrics.netLiquidation);
    s->connection.broker->disconnect();
}

// With the poll an hour away, only a fill or a switch can bring positions: each must, at once.
TEST(IbkrSession, FillsAndSwitchesBringPositionsWithoutWaitingForThePoll) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    Timing timing = fast_timing();
    timing.poll_tick = std::chrono::hours(1);
    timing.poll_ticks = 1;
    auto connection = connect_with(config_for(sim.address()), timing);
    ASSERT_TRUE(connection) << connection.error().message();
    auto rx = connection->stream_starter->start();
    ASSERT_TRUE(rx);
    const Broker& broker = *connection->broker;
    auto before = broker.fetch_positions();
    ASSERT_TRUE(before);
    const double nvda_before = quantity_of(*before, "NVDA").value_or(0.0);

    // A limit order that stays working in the first account, then a fill.
    std::string working =
        placed_id(broker.place_order(tessmoor::testing::order_of("NVDA", "BUY", "LIMIT", 1, 1.00, "DAY", {}, {})));
    ASSERT_TRUE(wait_event(*rx, order_in(working, "WORKING")));
    std::string bought =
        placed_id(broker.place_order(tessmoor::testing::order_of("NVDA", "BUY", "MARKET", 3, {}, "DAY", {}, {})));
    ASSERT_TRUE(wait_event(*rx, order_in(bought, "FILLED")));
    EXPECT_TRUE(wait_event(
        *rx,
        [&](const BrokerEvent& ev) {
            const auto* p = std::get_if<event::Positions>(&ev);
            return p && p->account_id == "DU1234567" && quantity_of(p->positions, "NVDA") == nvda_before + 3;
        },
        std::chrono::seconds(5)))
        << "the fill's position came only with the poll";

    ASSERT_TRUE(broker.switch_account("DU7654321"));
    EXPECT_TRUE(wait_event(
        *rx,
        [](const BrokerEvent& ev) {
            const auto* p = std::get_if<event::Positions>(&ev);
            return p && p->account_id == "DU7654321";
        },
        std::chrono::seconds(5)))
        << "the new account's positions came only with the poll";

    // Every order names the account it went to: a new one the new account, and the update of
    // one sent before the switch the account it was sent to.
    std::string after =
        placed_id(broker.place_order(tessmoor::testing::order_of("NVDA", "BUY", "LIMIT", 1, 1.00, "DAY", {}, {})));
    auto placed = wait_event(*rx, order_in(after, "WORKING"));
    ASSERT_TRUE(placed);
    EXPECT_EQ(std::get<event::Orders>(*placed).account_id, "DU7654321");
    EXPECT_EQ(std::get<event::Orders>(*placed).orders[0].account, "DU7654321");
    ASSERT_TRUE(broker.cancel_order("", working));
    auto cancelled = wait_event(*rx, order_in(working, "CANCELLED"));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(std::get<event::Orders>(*cancelled).account_id, "DU1234567");
    // The open orders asked for now are the new account's only.
    auto open = broker.fetch_orders();
    ASSERT_TRUE(open);
    for (const Order& o : *open) EXPECT_EQ(o.account, "DU7654321");
    EXPECT_TRUE(broker.cancel_order("", after));
    connection->broker->disconnect();
}

TEST(IbkrSession, CloseIsTheOppositeMarketOrderForTheWholePosition) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    struct Case {
        const char* symbol;
        double target;  // the position made first, then closed
        const char* closing_side;
    };
    for (const Case& c : {Case{"SPY", 7, "SELL"}, Case{"QQQ", -4, "BUY"}}) {
        SCOPED_TRACE(c.symbol);
        auto held = broker.fetch_positions();
        ASSERT_TRUE(held);
        const double change = c.target - quantity_of(*held, c.symbol).value_or(0.0);
        if (change != 0.0) {
            std::string id = placed_id(broker.place_order(tessmoor::testing::order_of(
                c.symbol, change > 0 ? "BUY" : "SELL", "MARKET", std::abs(change), {}, "DAY", {}, {})));
            ASSERT_TRUE(wait_event(s->rx, order_in(id, "FILLED")));
        }
        auto now = broker.fetch_positions();
        ASSERT_TRUE(now);
        const Position* position = nullptr;
        for (const Position& p : *now)
            if (p.symbol == c.symbol) position = &p;
        ASSERT_NE(position, nullptr);
        ASSERT_EQ(position->quantity, c.target);

        std::string id = placed_id(broker.close_position("", *position->uid, c.symbol));
        auto filled = wait_event(s->rx, order_in(id, "FILLED"));
        ASSERT_TRUE(filled);
        const Order& close = std::get<event::Orders>(*filled).orders[0];
        EXPECT_EQ(close.side, c.closing_side);
        EXPECT_EQ(close.type, "MARKET");
        EXPECT_EQ(close.quantity, std::abs(c.target));
        EXPECT_EQ(close.account, "DU1234567");
        auto after = broker.fetch_positions();
        ASSERT_TRUE(after);
        EXPECT_FALSE(quantity_of(*after, c.symbol)) << "the position is flat";
        // Nothing is left to close: a second close sends nothing.
        auto again = broker.close_position("", *position->uid, c.symbol);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), std::string("config error: No open position in ") + c.symbol + " to close");
    }
    s->connection.broker->disconnect();
}

TEST(IbkrSession, ContractLookup) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;

    auto found = broker.search_symbols("AAP");
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].name, "AAPL");
    EXPECT_EQ((*found)[0].id, "265598");
    EXPECT_EQ((*found)[0].type, "Stock");

    auto none = broker.search_symbols("ZZZZQQQ");
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    auto aapl = broker.get_instrument("AAPL");
    ASSERT_TRUE(aapl) << aapl.error().message();
    EXPECT_EQ(aapl->id, "265598");
    EXPECT_EQ(aapl->symbol, "AAPL");
    EXPECT_EQ(aapl->type, "Stock");
    EXPECT_EQ(aapl->currency, "USD");
    EXPECT_EQ(aapl->priceIncrement, 0.01);
    EXPECT_TRUE(aapl->description && !aapl->description->empty());

    auto unknown = broker.get_instrument("NOPE");
    ASSERT_FALSE(unknown);
    // Told apart from a failed question: the watchlist marks such a symbol as unknown.
    EXPECT_TRUE(unknown.error().is_unknown_symbol());
    EXPECT_EQ(unknown.error().message(), "No contract found for NOPE");
    s->connection.broker->disconnect();
}

TEST(IbkrSession, DisconnectEndsTheThreadsAndLaterOperationsFail) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;

    ::testing::internal::CaptureStderr();
    broker.disconnect();
    broker.disconnect();
    std::string lines = ::testing::internal::GetCapturedStderr();
    // Worker threads may write their exit lines in between.
    auto shutdown_at = lines.find("[ibkr] disconnect: setting shutdown flag\n");
    auto dropped_at = lines.find("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    auto gone_at = lines.find("[ibkr] disconnect: client already gone\n");
    ASSERT_NE(shutdown_at, std::string::npos) << lines;
    ASSERT_NE(dropped_at, std::string::npos) << lines;
    ASSERT_NE(gone_at, std::string::npos) << lines;
    EXPECT_LT(shutdown_at, dropped_at);
    EXPECT_LT(dropped_at, gone_at);

    // Every worker thread ends: the event channel closes once their senders are gone.
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] {
            BrokerEvent ev;
            return s->rx.try_recv(ev) == RecvStatus::Closed;
        },
        std::chrono::seconds(10)));

    const std::string gone = "config error: IBKR client disconnected";
    EXPECT_EQ(broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}))
                  .error()
                  .message(),
              gone);
    EXPECT_EQ(broker.cancel_order("", "1").error().message(), gone);
    EXPECT_EQ(broker.fetch_orders().error().message(), gone);
    EXPECT_EQ(broker.fetch_positions().error().message(), gone);
    EXPECT_EQ(broker.search_symbols("A").error().message(), gone);
    EXPECT_EQ(broker.get_instrument("A").error().message(), gone);
    // Quotes are asked of TWS now, so asking without a connection says so like every other request.
    EXPECT_EQ(broker.subscribe_quotes({"AAPL"}).error().message(), gone);
    EXPECT_TRUE(broker.switch_account("DU7654321"));
    EXPECT_TRUE(broker.request_order_history(0, 1));
}

TEST(IbkrSession, AWorkerThatCannotStartFailsTheStartAndEndsTheOthers) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    // The order stream, P&L and polling threads are started in turn; each in turn cannot be.
    for (int failing : {1, 2, 3}) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto running = std::make_shared<std::atomic<int>>(0);
        Timing timing = fast_timing();
        timing.spawn = [=](std::move_only_function<void()> body) {
            if (++*calls == failing)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
            ++*running;
            std::thread([running, body = std::move(body)]() mutable {
                body();
                --*running;
            }).detach();
        };
        auto connection = connect_with(config_for(sim.address()), timing);
        ASSERT_TRUE(connection) << connection.error().message();
        auto rx = connection->stream_starter->start();
        ASSERT_FALSE(rx) << "failing=" << failing;
        EXPECT_EQ(rx.error().message(),
                  "config error: Failed to start the IBKR stream threads: thread: Resource temporarily unavailable");
        EXPECT_EQ(calls->load(), failing);
        // Nothing half-started stays behind: the connection is closed and the workers that did
        // start end.
        EXPECT_EQ(connection->broker->fetch_orders().error().message(), "config error: IBKR client disconnected");
        EXPECT_TRUE(tessmoor::testing::wait_until([&] { return running->load() == 0; }, std::chrono::seconds(10)))
            << "failing=" << failing << ", still running: " << running->load();
    }
}

TEST(IbkrSession, GatewayClosingTheSocketClosesTheStreamAtOnce) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    // The program's own polling period: the next poll is seconds away when the gateway goes.
    Timing timing = fast_timing();
    timing.poll_tick = Timing{}.poll_tick;
    timing.poll_ticks = Timing{}.poll_ticks;
    auto connection = connect_with(config_for(sim.address()), timing);
    ASSERT_TRUE(connection) << connection.error().message();
    auto rx = connection->stream_starter->start();
    ASSERT_TRUE(rx);
    sim.stop();
    // Every worker ends as soon as the reader sees the close, so "all senders gone" comes well
    // before the next poll would have noticed.
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] {
            BrokerEvent ev;
            return rx->try_recv(ev) == RecvStatus::Closed;
        },
        std::chrono::seconds(1)));
    connection->broker->disconnect();
}

TEST(IbkrSession, GatewayGoneEndsTheStreamAndRefreshFails) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    ASSERT_TRUE(broker.fetch_positions());
    sim.stop();

    // The workers see the closed socket and end, so the application learns the stream is gone.
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] {
            BrokerEvent ev;
            return s->rx.try_recv(ev) == RecvStatus::Closed;
        },
        std::chrono::seconds(10)));
    // A refresh reports the failure; it never hands back an empty list as if the account were flat.
    auto positions = broker.fetch_positions();
    ASSERT_FALSE(positions);
    EXPECT_TRUE(positions.error().message().starts_with("config error: ")) << positions.error().message();
    broker.disconnect();
}

// An order and a close go to the account they name, not to the connector's current one: an order
// pressed just before a switch lands goes where the screen said it would.
TEST(IbkrSession, OrdersAndClosesGoToTheAccountTheyName) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    NewOrder bought = tessmoor::testing::order_of("SPY", "BUY", "MARKET", 2, {}, "DAY", {}, {});
    bought.account = "DU7654321";
    std::string id = placed_id(broker.place_order(bought));
    auto filled = wait_event(s->rx, order_in(id, "FILLED"));
    ASSERT_TRUE(filled);
    EXPECT_EQ(std::get<event::Orders>(*filled).orders[0].account, "DU7654321");

    // The other account's position, closed while the connector stays on the first.
    auto before = broker.fetch_positions();
    ASSERT_TRUE(before);
    std::string close = placed_id(broker.close_position("DU7654321", "", "SPY"));
    auto closed = wait_event(s->rx, order_in(close, "FILLED"));
    ASSERT_TRUE(closed);
    const Order& order = std::get<event::Orders>(*closed).orders[0];
    EXPECT_EQ(order.account, "DU7654321");
    auto after = broker.fetch_positions();
    ASSERT_TRUE(after);
    EXPECT_EQ(quantity_of(*after, "SPY"), quantity_of(*before, "SPY")) << "the first account's SPY is untouched";
    broker.disconnect();
}

}  // namespace
}  // namespace tessmoor::ibkr
