// Replacing a working order sends it again as it was placed, with only the moved prices changed:
// a bracket's stop keeps its parent (and so its bracket), and a held-back child is transmitted.
// The simulated gateway refuses a replacement that changes a
// field that must stay, as TWS takes it for another order.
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

// "Bracket 7 submitted: target 8, stop 9" → the id after `word`.
std::optional<Order> listed(const Broker& broker, const std::string& id) {
    auto orders = broker.fetch_orders();
    EXPECT_TRUE(orders) << orders.error().message();
    if (!orders) return std::nullopt;
    for (const Order& o : *orders)
        if (o.orderId == id) return o;
    return std::nullopt;
}

// The stop as the screen's move builds it: prices and size, and no parent named.
NewOrder moved_stop(double stop) {
    NewOrder order = tessmoor::testing::order_of("AAPL", "SELL", "STOP", 10, std::nullopt, "DAY");
    order.stop_price = stop;
    return order;
}

TEST(IbkrReplace, ABracketsStopMovedStaysInItsBracket) {
    {
        TwsSim sim;
        REQUIRE_SIM(sim);
        auto s = open_session(sim);
        ASSERT_TRUE(s);
        // An entry far below the market works, and holds its children.
        BracketOrder bracket{tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 10, 1.00, "DAY"), 0.50, 2.00};
        auto placed = s->connection.broker->place_bracket(bracket);
        ASSERT_TRUE(placed) << placed.error().message();
        const std::string parent = placed->order_id;
        const std::string stop = placed->stop_id;
        const std::string target = placed->target_id;
        ASSERT_FALSE(stop.empty()) << placed->text;
        // The words the trader reads name the same ids.
        EXPECT_EQ(placed->text, "Bracket " + parent + " submitted: target " + target + ", stop " + stop);
        ASSERT_TRUE(listed(*s->connection.broker, stop));
        const Broker& broker = *s->connection.broker;

        auto replaced = broker.replace_order(stop, moved_stop(0.55));
        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(*replaced, (OrderAck{.order_id = stop, .text = "Order " + stop + " replaced"}));
        auto now = listed(broker, stop);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->stopPrice, 0.55);
        EXPECT_EQ(now->parentId, parent);

        // The target was placed held back (only the last child transmits); its replacement is
        // transmitted, or the old price would stay in the market.
        NewOrder target_order = tessmoor::testing::order_of("AAPL", "SELL", "LIMIT", 10, 2.05, "DAY");
        auto target_moved = broker.replace_order(target, target_order);
        ASSERT_TRUE(target_moved) << target_moved.error().message();
        auto target_now = listed(broker, target);
        ASSERT_TRUE(target_now);
        EXPECT_EQ(target_now->limitPrice, 2.05);
        EXPECT_EQ(target_now->parentId, parent);

        // A replacement cannot turn the stop into another kind of order.
        NewOrder other = moved_stop(0.60);
        other.side = OrderSide::Buy;
        auto refused = broker.replace_order(stop, other);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("keeps the order's side and type"), std::string::npos)
            << refused.error().message();
        s->connection.broker->disconnect();
    }
}

// The size step and the minimum tick reach the instrument as TWS states them: close-half keeps
// to the one, and a move judges the other before using it.
TEST(IbkrContractSteps, SizeIncrementAndMinTickComeFromContractDetails) {
    struct Case {
        std::vector<std::string> args;
        double size_step;
        double tick;
    };
    const Case cases[] = {
        {{}, 1, 0.01},
        {{"--tws-size-increment", "5", "--tws-stated-min-tick", "100"}, 5, 100},
        {{"--tws-size-increment", "0.0001", "--tws-stated-min-tick", "1e-300"}, 0.0001, 1e-300},
    };
    for (const Case& c : cases) {
        TwsSim sim(c.args);
        REQUIRE_SIM(sim);
        auto s = open_session(sim);
        ASSERT_TRUE(s);
        auto aapl = s->connection.broker->get_instrument("AAPL");
        ASSERT_TRUE(aapl) << aapl.error().message();
        EXPECT_EQ(aapl->quantityIncrement, c.size_step);
        EXPECT_EQ(aapl->priceIncrement, c.tick);
        s->connection.broker->disconnect();
    }
}

}  // namespace
}  // namespace tessmoor::ibkr
