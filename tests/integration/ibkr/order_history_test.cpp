// The day's orders of an account against the simulated gateway: filled, cancelled and working rows
// come back after a switch away and back and with a refresh, never under another account, and
// every row carries a time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "orders.hpp"
#include "sim_fixture.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor::ibkr {
namespace order_history {

using testing::open_session;
using testing::TwsSim;
using testing::wait_event;

std::function<bool(const BrokerEvent&)> order_in(const std::string& id, const std::string& status) {
    return [=](const BrokerEvent& ev) {
        const auto* orders = std::get_if<event::Orders>(&ev);
        if (!orders) return false;
        for (const Order& o : orders->orders)
            if (o.orderId == id && o.status == status) return true;
        return false;
    };
}

std::map<std::string, std::string> statuses(const std::vector<Order>& orders) {
    std::map<std::string, std::string> out;
    for (const Order& o : orders) out[o.orderId.value_or("?")] = o.status.value_or("?");
    return out;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A market order filled, a limit order cancelled and a bracket working on the first account.
struct Day {
    std::string filled, cancelled, parent, target, stop;
    std::int64_t before_ms = 0, after_ms = 0;
};

Day trade_a_day(const Broker& broker, Receiver<BrokerEvent>& rx) {
    Day day;
    day.before_ms = now_ms();
    auto mkt = broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 10, {}, "DAY"));
    EXPECT_TRUE(mkt) << mkt.error().message();
    day.filled = mkt->order_id;
    EXPECT_TRUE(wait_event(rx, order_in(day.filled, "FILLED")));
    auto lmt = broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 5, 1.00, "DAY"));
    EXPECT_TRUE(lmt) << lmt.error().message();
    day.cancelled = lmt->order_id;
    EXPECT_TRUE(wait_event(rx, order_in(day.cancelled, "WORKING")));
    EXPECT_TRUE(broker.cancel_order("", day.cancelled));
    BracketOrder bracket{tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 10, 1.00, "DAY"), 0.50, 2.00};
    auto placed = broker.place_bracket(bracket);
    EXPECT_TRUE(placed) << placed.error().message();
    day.parent = placed->order_id;
    day.target = placed->target_id;
    day.stop = placed->stop_id;
    EXPECT_TRUE(wait_event(rx, order_in(day.stop, "PENDING")));
    day.after_ms = now_ms();
    return day;
}

TEST(IbkrOrderHistory, AnAccountsDayComesBackAfterASwitchAwayAndBack) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    const Day day = trade_a_day(broker, s->rx);
    const std::set<std::string> ids{day.filled, day.cancelled, day.parent, day.target, day.stop};

    // On the other account nothing of the first one shows: not on the channel, not in its list.
    ASSERT_TRUE(broker.switch_account("DU7654321"));
    std::vector<BrokerEvent> queued;
    s->rx.drain(queued);
    for (const BrokerEvent& ev : queued) {
        const auto* orders = std::get_if<event::Orders>(&ev);
        if (orders == nullptr || orders->account_id != "DU7654321") continue;
        for (const Order& o : orders->orders) EXPECT_FALSE(ids.contains(o.orderId.value_or(""))) << *o.orderId;
    }
    auto other = broker.fetch_orders();
    ASSERT_TRUE(other) << other.error().message();
    for (const Order& o : *other) EXPECT_FALSE(ids.contains(o.orderId.value_or(""))) << *o.orderId;

    // Back on the first account its whole day is reported with the switch, before any list is
    // asked for, and the list a refresh asks for holds it too.
    ASSERT_TRUE(broker.switch_account("DU1234567"));
    queued.clear();
    s->rx.drain(queued);
    std::map<std::string, std::string> reported;
    bool switched = false;
    for (const BrokerEvent& ev : queued) {
        if (const auto* sw = std::get_if<event::AccountSwitched>(&ev)) switched = sw->account_id == "DU1234567";
        if (const auto* orders = std::get_if<event::Orders>(&ev); orders && switched)
            for (const auto& [id, status] : statuses(orders->orders)) reported[id] = status;
    }
    ASSERT_TRUE(switched);
    const std::map<std::string, std::string> expected{{day.filled, "FILLED"},
                                                      {day.cancelled, "CANCELLED"},
                                                      {day.parent, "WORKING"},
                                                      {day.target, "PENDING"},
                                                      {day.stop, "PENDING"}};
    for (const auto& [id, status] : expected) EXPECT_EQ(reported[id], status) << "order " << id << " with the switch";
    auto listed = broker.fetch_orders();
    ASSERT_TRUE(listed) << listed.error().message();
    const auto now = statuses(*listed);
    for (const auto& [id, status] : expected) {
        ASSERT_TRUE(now.contains(id)) << "order " << id << " missing from the refreshed list";
        EXPECT_EQ(now.at(id), status) << "order " << id;
    }
    // Each row carries the time it was sent from here.
    for (const Order& o : *listed) {
        if (!ids.contains(o.orderId.value_or(""))) continue;
        ASSERT_TRUE(o.issueTime) << *o.orderId;
        const auto ms = time_text_ms(*o.issueTime);
        ASSERT_TRUE(ms) << *o.issueTime;
        EXPECT_GE(*ms, day.before_ms / 1000 * 1000) << *o.orderId;
        EXPECT_LE(*ms, day.after_ms) << *o.orderId;
        EXPECT_EQ(o.account, "DU1234567");
    }
    broker.disconnect();
}

// A new connection (the terminal restarted) has no rows of its own: the filled orders of the day
// come from TWS's executions, each under its own account, and the working ones from its open
// orders. A gateway that answers late holds up neither the connect nor the open orders.
TEST(IbkrOrderHistory, ARestartBringsBackTheDaysFilledOrdersFromTheExecutions) {
    for (const char* delay : {"0", "800"}) {
        SCOPED_TRACE(std::string("answer delay ") + delay + " ms");
        TwsSim sim({"--tws-answer-delay-ms", delay});
        REQUIRE_SIM(sim);
        Day day;
        std::string elsewhere;
        {
            auto s = open_session(sim);
            ASSERT_TRUE(s);
            const Broker& broker = *s->connection.broker;
            day = trade_a_day(broker, s->rx);
            NewOrder other = tessmoor::testing::order_of("MSFT", "BUY", "MARKET", 2, {}, "DAY");
            other.account = "DU7654321";
            auto placed = broker.place_order(other);
            ASSERT_TRUE(placed) << placed.error().message();
            elsewhere = placed->order_id;
            ASSERT_TRUE(wait_event(s->rx, order_in(elsewhere, "FILLED")));
            broker.disconnect();
        }
        auto s = open_session(sim);
        ASSERT_TRUE(s);
        // The working bracket is on screen from the connect.
        const auto at_connect = statuses(s->connection.state.orders());
        EXPECT_EQ(at_connect.count(day.parent), 1u);
        EXPECT_EQ(at_connect.count(day.stop), 1u);
        EXPECT_EQ(at_connect.count(day.filled), 0u);
        std::map<std::string, Order> reported;
        auto filled = wait_event(
            s->rx,
            [&](const BrokerEvent& ev) {
                const auto* orders = std::get_if<event::Orders>(&ev);
                if (orders == nullptr) return false;
                for (const Order& o : orders->orders) {
                    EXPECT_EQ(orders->account_id, "DU1234567") << "order " << *o.orderId;
                    EXPECT_EQ(o.account, orders->account_id);
                    reported[o.orderId.value_or("")] = o;
                }
                return reported.contains(day.filled);
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(filled) << "the filled order never came back";
        const Order& row = reported[day.filled];
        EXPECT_EQ(row.status, "FILLED");
        EXPECT_EQ(row.instrument, "AAPL");
        EXPECT_EQ(row.side, "BUY");
        EXPECT_EQ(row.filledQuantity, 10.0);
        EXPECT_TRUE(row.averagePrice);
        EXPECT_FALSE(reported.contains(elsewhere)) << "another account's fill shown under DU1234567";
        // TWS's time of the fill, not the time of the restart.
        ASSERT_TRUE(row.issueTime);
        const auto ms = time_text_ms(*row.issueTime);
        ASSERT_TRUE(ms) << *row.issueTime;
        EXPECT_GE(*ms, day.before_ms / 1000 * 1000);
        EXPECT_LE(*ms, day.after_ms);
        // The refresh keeps it, beside the working bracket.
        auto listed = s->connection.broker->fetch_orders();
        ASSERT_TRUE(listed) << listed.error().message();
        const auto now = statuses(*listed);
        EXPECT_EQ(now.count(day.filled), 1u);
        EXPECT_EQ(now.count(day.parent), 1u);
        EXPECT_EQ(now.count(elsewhere), 0u);
        // The other account's fill comes with the switch to it.
        ASSERT_TRUE(s->connection.broker->switch_account("DU7654321"));
        EXPECT_TRUE(wait_event(s->rx, [&](const BrokerEvent& ev) {
            const auto* orders = std::get_if<event::Orders>(&ev);
            return orders && orders->account_id == "DU7654321" && statuses(orders->orders).count(elsewhere) == 1;
        }));
        s->connection.broker->disconnect();
    }
}

// The journal's rows handed over after a restart: the finished ones the connection has no row of
// are taken (and kept across a switch), a working one TWS does not list is not, another account's
// row never lands here, and a row the connection has keeps it but takes the journal's earlier time.
TEST(IbkrOrderHistory, TheJournalsFinishedRowsAreTakenAndItsEarlierTimesKept) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;
    auto lmt = broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 5, 1.00, "DAY"));
    ASSERT_TRUE(lmt) << lmt.error().message();
    const std::string working = lmt->order_id;
    ASSERT_TRUE(wait_event(s->rx, order_in(working, "WORKING")));

    const auto row = [](const char* id, const char* status, const char* account) {
        Order o;
        o.orderId = id;
        o.orderChainId = id;
        o.account = account;
        o.instrument = "MSFT";
        o.type = "LIMIT";
        o.status = status;
        o.issueTime = "2027-01-04T14:30:00Z";
        return o;
    };
    Order earlier = row("0", "WORKING", "DU1234567");
    earlier.orderId = working;
    earlier.orderChainId = working;
    broker.recall_orders("DU1234567", {row("900", "CANCELLED", "DU1234567"), row("901", "WORKING", "DU1234567"),
                                       row("902", "FILLED", "DU7654321"), earlier});
    auto reported = wait_event(s->rx, [](const BrokerEvent& ev) {
        const auto* orders = std::get_if<event::Orders>(&ev);
        return orders && statuses(orders->orders).count("900") == 1;
    });
    ASSERT_TRUE(reported);
    const auto& list = std::get<event::Orders>(*reported);
    EXPECT_EQ(list.account_id, "DU1234567");
    const auto now = statuses(list.orders);
    EXPECT_EQ(now.at("900"), "CANCELLED");
    EXPECT_EQ(now.count("901"), 0u) << "a working row TWS does not list was taken";
    EXPECT_EQ(now.count("902"), 0u) << "another account's row under DU1234567";
    EXPECT_EQ(now.at(working), "WORKING");
    for (const Order& o : list.orders)
        if (o.orderId == working) {
            EXPECT_EQ(o.issueTime, "2027-01-04T14:30:00Z");
            EXPECT_EQ(o.instrument, "AAPL") << "the journal's row replaced what TWS reported";
        }

    ASSERT_TRUE(broker.switch_account("DU7654321"));
    ASSERT_TRUE(broker.switch_account("DU1234567"));
    auto listed = broker.fetch_orders();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(statuses(*listed).count("900"), 1u);
    broker.disconnect();
}

}  // namespace order_history
}  // namespace tessmoor::ibkr
