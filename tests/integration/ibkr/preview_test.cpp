// A what-if against the simulated gateway: its figures come back, and the order it describes is
// never placed: the order stream reports no row of it and the open orders never list it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orders.hpp"
#include "sim_fixture.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::open_session;
using testing::TwsSim;
using testing::wait_event;

TEST(IbkrPreview, FiguresComeBackAndNoOrderIsPlaced) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const Broker& broker = *s->connection.broker;

    // 37 at 1.00: a quarter of the value as margin, IB's tiered minimum of 0.35 and the fees on top.
    auto preview = broker.preview_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 37, 1.00, "DAY"));
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->init_margin_change, 9.25);
    EXPECT_EQ(preview->maint_margin_change, 9.25);
    EXPECT_TRUE(preview->equity_with_loan_after);
    EXPECT_EQ(preview->commission, std::nullopt);
    EXPECT_EQ(preview->commission_min, 0.35);
    EXPECT_EQ(preview->commission_max, 0.46);
    EXPECT_EQ(preview->commission_currency, "USD");

    // A real order after it: its row comes, and no row of the preview came before or with it.
    auto placed = broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 5, 1.00, "DAY"));
    ASSERT_TRUE(placed) << placed.error().message();
    std::vector<Order> reported;
    const auto row = wait_event(s->rx, [&](const BrokerEvent& ev) {
        const auto* orders = std::get_if<event::Orders>(&ev);
        if (orders == nullptr) return false;
        reported.insert(reported.end(), orders->orders.begin(), orders->orders.end());
        for (const Order& o : orders->orders)
            if (o.orderId == placed->order_id) return true;
        return false;
    });
    ASSERT_TRUE(row);
    for (const Order& o : reported) EXPECT_NE(o.quantity, 37.0) << o.orderId.value_or("");
    auto listed = broker.fetch_orders();
    ASSERT_TRUE(listed) << listed.error().message();
    for (const Order& o : *listed) EXPECT_NE(o.quantity, 37.0) << o.orderId.value_or("");

    // A what-if TWS refuses is answered by the refusal, in TWS's words.
    auto off_tick = broker.preview_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.001, "DAY"));
    ASSERT_FALSE(off_tick);
    EXPECT_NE(off_tick.error().detail().find("minimum price variation"), std::string::npos)
        << off_tick.error().detail();
}

TEST(IbkrPreview, AReadOnlyApiRefusesIt) {
    TwsSim sim({"--tws-read-only"});
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    auto preview = s->connection.broker->preview_order(
        tessmoor::testing::order_of("AAPL", "SELL", "MARKET", 5, std::nullopt, "DAY"));
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().detail(),
              "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode.");
}

}  // namespace
}  // namespace tessmoor::ibkr
