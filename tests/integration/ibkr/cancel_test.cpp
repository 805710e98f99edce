// Cancelling against the simulated gateway: a cancel is reported done only when TWS confirms it
// (orderStatus Cancelled, or notice 202); a notice that refuses it, or the connection ending first,
// is a failure the trader reads, with TWS's own words; anything else runs into the bounded wait.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders.hpp"
#include "sim_fixture.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::config_for;
using testing::fast_timing;
using testing::TwsSim;

std::string id_of(const Result<OrderAck>& placed) {
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
    if (!placed) return {};
    return placed->order_id;
}

// The id of an order placed far below the market, once TWS lists it as working.
std::string working_order(const Broker& broker) {
    std::string id =
        id_of(broker.place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 5, 1.00, "GTC", {}, {})));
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

// Every `{id}` in `text` replaced by `id`.
std::string with_id(std::string text, const std::string& id) {
    for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at + id.size()))
        text.replace(at, 4, id);
    return text;
}

// Whether the gateway has read a cancelOrder for `id` (its request list was emptied before).
bool cancel_arrived(const TwsSim& sim, const std::string& id) {
    auto body = sim.hook("GET", "/__sim/tws_requests");
    if (!body) return false;
    for (const auto& r : nlohmann::json::parse(*body, nullptr, false))
        if (r.value("message", "") == "cancelOrder" && r.contains("order_id") &&
            std::to_string(r["order_id"].get<long long>()) == id)
            return true;
    return false;
}

enum class Outcome { confirmed, refused, timed_out, failed };

TEST(IbkrCancel, ReportedDoneOnlyWhenTwsConfirmsIt) {
    struct Case {
        std::string name;
        // The order id to cancel, after whatever the case needs done first.
        std::function<std::string(const Broker&)> order;
        // What TWS answers the cancel with: a control object of the simulator (`{id}` stands for
        // the order id) sent once the cancel has reached the gateway, which holds the cancel back
        // meanwhile; empty: the gateway's own answer.
        std::string answer;
        Outcome outcome;
        std::string text;  // the success text, or the error's message
    };
    const auto notice = [](int code, const std::string& text) {
        return R"({"tws_send":[{"fields":["4","2","{id}",")" + std::to_string(code) + R"(",")" + text + R"(",""]}]})";
    };
    const std::vector<Case> cases = {
        {"a working order is cancelled", working_order, "", Outcome::confirmed, "Order {id} cancelled"},
        {"notice 202 alone confirms it", working_order, notice(202, "Order Canceled - reason:"), Outcome::confirmed,
         "Order {id} cancelled"},
        {"an id TWS does not know is refused with 10147", [](const Broker&) { return std::string("999999"); }, "",
         Outcome::refused,
         "config error: Failed to cancel order: TWS error 10147: OrderId 999999 that needs to be cancelled is not "
         "found."},
        // An order entered outside the API has a negative id: TWS's answer naming it is that
        // cancel's, not a notice about the connection.
        {"an order placed elsewhere that TWS does not hold is refused with 10147",
         [](const Broker&) { return std::string("-999999"); }, "", Outcome::refused,
         "config error: Failed to cancel order: TWS error 10147: OrderId -999999 that needs to be cancelled is not "
         "found."},
        {"a filled order is refused with 10148",
         [](const Broker& broker) {
             // The gateway fills a market order before it reads the next request.
             return id_of(broker.place_order(
                 tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", {}, {})));
         },
         "", Outcome::refused,
         "config error: Failed to cancel order: TWS error 10148: OrderId {id} that needs to be cancelled cannot be "
         "cancelled, state: Filled."},
        {"notice 161 refuses it", working_order,
         notice(161, "Cancel attempted when order is not in a cancellable state. Order permId = 1"), Outcome::refused,
         "config error: Failed to cancel order: TWS error 161: Cancel attempted when order is not in a cancellable "
         "state. Order permId = 1"},
        {"a warning about the order neither confirms nor refuses it", working_order,
         notice(399, "Order Message: Warning: your order will not be placed at the exchange until 09:30"),
         Outcome::timed_out, "cancel_order timed out after 2 s"},
        // Last: the connection is gone afterwards.
        {"the connection ending before an answer is no confirmation", working_order, R"({"tws_close":true})",
         Outcome::failed, "config error: Failed to cancel order: no confirmation from TWS (connection reset"},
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
        const std::string expected = with_id(c.text, id);
        Result<std::string> cancelled = fail(CoreError::config("not run"));
        if (c.answer.empty()) {
            cancelled = broker.cancel_order("", id);
        } else {
            // The gateway takes the cancel and acts on it only later: the answer is the case's.
            ASSERT_TRUE(sim.hook("DELETE", "/__sim/tws_requests"));
            ASSERT_TRUE(sim.control(R"({"tws_answer_delay_ms":5000})"));
            auto pending = std::async(std::launch::async, [&] { return broker.cancel_order("", id); });
            ASSERT_TRUE(
                tessmoor::testing::wait_until([&] { return cancel_arrived(sim, id); }, std::chrono::seconds(5)));
            ASSERT_TRUE(sim.control(with_id(c.answer, id)));
            cancelled = pending.get();
            ASSERT_TRUE(sim.control(R"({"tws_answer_delay_ms":0})"));
        }
        // Each case reports on its own: one that fails does not hide the others.
        if (c.outcome == Outcome::confirmed) {
            EXPECT_TRUE(cancelled) << cancelled.error().message();
            if (cancelled) {
                EXPECT_EQ(*cancelled, expected);
            }
        } else {
            EXPECT_FALSE(cancelled) << *cancelled;
            if (!cancelled) {
                EXPECT_EQ(cancelled.error().is_timeout(), c.outcome == Outcome::timed_out);
                if (c.outcome == Outcome::failed) {
                    EXPECT_TRUE(cancelled.error().message().starts_with(expected)) << cancelled.error().message();
                } else {
                    EXPECT_EQ(cancelled.error().message(), expected);
                }
            }
        }
        if (c.outcome == Outcome::failed) continue;
        // The connection goes on serving after a refusal or a time-out.
        EXPECT_TRUE(broker.fetch_orders());
    }
    connection->broker->disconnect();
}

}  // namespace
}  // namespace tessmoor::ibkr
