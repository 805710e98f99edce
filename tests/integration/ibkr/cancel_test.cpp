// Cancelling against the simulated gateway: a cancel is reported done only when TWS confirms it
// (orderStatus Cancelled, or notice 202); a notice that refuses it, or the connection ending first,
// is a failure the trader reads, with TWS's own words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::config_for;
using testing::fast_timing;
using testing::TwsSim;

// The id of an order placed far below the market, once TWS lists it as working.
std::string working_order(const Broker& broker) {
    auto placed = broker.place_order("AAPL", "BUY", "LIMIT", 5, 1.00, "GTC", {}, {});
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
    if (!placed) return {};
    std::string id = placed->substr(6, placed->size() - 6 - 10);  // "Order N submitted"
    const bool listed = tessmoor::testing::wait_until(
        [&] {
            auto open = broker.fetch_orders();
            if (!open) return false;
            for (const auto& o : *open)
                if (o.orderId == id && o.status == "WORKING") return true;
            return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    EXPECT_TRUE(listed) << "order " << id << " never worked";
    return id;
}

TEST(IbkrCancel, ReportedDoneOnlyWhenTwsConfirmsIt) {
    struct Case {
        std::string name;
        // The order id to cancel, after whatever the case needs done first.
        std::function<std::string(const Broker&)> order;
        // The success text, or the error text; `{id}` stands for the order id.
        std::string expected;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"a working order is cancelled", working_order, "Order {id} cancelled", true},
        {"an id TWS does not know is refused with 10147", [](const Broker&) { return std::string("999999"); },
         "config error: Failed to cancel order: TWS error 10147: OrderId 999999 that needs to be cancelled is not "
         "found.",
         false},
        {"a filled order is refused with 10148",
         [](const Broker& broker) {
             // The gateway fills a market order before it reads the next request.
             auto placed = broker.place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", {}, {});
             EXPECT_TRUE(placed);
             return placed ? placed->substr(6, placed->size() - 6 - 10) : std::string();
         },
         "config error: Failed to cancel order: TWS error 10148: OrderId {id} that needs to be cancelled cannot be "
         "cancelled, state: Filled.",
         false},
    };
    TwsSim sim({}, true);
    REQUIRE_SIM(sim);
    auto connection = connect_with(config_for(sim.address()), fast_timing());
    ASSERT_TRUE(connection) << connection.error().message();
    const Broker& broker = *connection->broker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.order(broker);
        ASSERT_FALSE(id.empty());
        std::string expected = c.expected;
        for (auto at = expected.find("{id}"); at != std::string::npos; at = expected.find("{id}"))
            expected.replace(at, 4, id);
        auto cancelled = broker.cancel_order("", id);
        if (c.succeeds) {
            ASSERT_TRUE(cancelled) << cancelled.error().message();
            EXPECT_EQ(*cancelled, expected);
        } else {
            ASSERT_FALSE(cancelled) << *cancelled;
            EXPECT_FALSE(cancelled.error().is_timeout()) << "a refusal is an answer, not a time-out";
            EXPECT_EQ(cancelled.error().message(), expected);
        }
        // The connection goes on serving after a refusal.
        EXPECT_TRUE(broker.fetch_orders());
    }
    connection->broker->disconnect();
}

}  // namespace
}  // namespace tessmoor::ibkr
