// Orders placed in one account and reported by the platform only after the session switched to
// another: the connector follows the account it left, on a login of its own, and its reports come
// out of the session's stream under their own account until nothing placed there is open. Runs
// inside scripts/with-keyring (the login reads the credential store).
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/follow.hpp"
#include "dxtrade/http.hpp"
#include "orders.hpp"
#include "process.hpp"
#include "tessmoor/credentials.hpp"

#ifndef TESSMOOR_SIM_PATH
#error "the dxTrade integration tests need tessmoor-sim"
#endif

namespace tessmoor::dxtrade {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDemo1 = "default:DEMO1";
constexpr const char* kDemo2 = "default:DEMO2";

class DxFollow : public ::testing::Test {
protected:
    void SetUp() override {
        auto saved = save_credentials("demo", "demo");
        ASSERT_TRUE(saved) << saved.error().message() << " (run inside scripts/with-keyring)";
        process_ = std::make_unique<testing::ChildProcess>(
            TESSMOOR_SIM_PATH, std::vector<std::string>{"--dxtrade-port", "0", "--seed", "7", "--tick-ms", "20"});
        auto listeners = testing::read_sim_listeners(*process_, true, false);
        ASSERT_TRUE(listeners.dxtrade_url);
        url_ = *listeners.dxtrade_url;
        Config config;
        config.broker.base_url = url_;
        config.account.id = kDemo1;
        LoginTimings timings;
        timings.stream.first_window = 3s;
        timings.stream.second_window = 300ms;
        timings.stream.idle_read = 200ms;
        timings.switch_wait = 20ms;
        auto connection = login_with(config, timings);
        ASSERT_TRUE(connection) << connection.error().message();
        connection_ = std::make_unique<BrokerConnection>(std::move(*connection));
        auto events = connection_->stream_starter->start();
        ASSERT_TRUE(events) << events.error().message();
        events_.emplace(std::move(*events));
        (void)agent_.send("DELETE", url_ + "/__sim/requests", {});
    }
    void TearDown() override {
        if (connection_) connection_->broker->disconnect();
    }

    const DxTradeBroker& broker() const { return dynamic_cast<const DxTradeBroker&>(*connection_->broker); }
    OrderFollowing& following() const { return *broker().following(); }

    void control(const Json& knobs) const {
        auto r = agent_.send("POST", url_ + "/__sim/control", {{"Content-Type", "application/json"}}, knobs.dump());
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    }
    std::size_t requests_to(const std::string& path) const {
        auto r = agent_.send("GET", url_ + "/__sim/requests", {});
        std::size_t n = 0;
        if (r && r->status == 200)
            for (const Json& request : Json::parse(r->body))
                if (request.value("target", "").starts_with(path)) ++n;
        return n;
    }

    // Reads the session's events until one reports order `id` of `account` in `status`.
    bool reported(const std::string& account, const std::string& id, const std::string& status,
                  std::chrono::milliseconds within = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            BrokerEvent event;
            if (events_->recv_for(event, 100ms) != RecvStatus::Value) continue;
            const auto* orders = std::get_if<event::Orders>(&event);
            if (orders == nullptr || orders->account_id != account) continue;
            for (const Order& order : orders->orders)
                if (order.orderId == id && order.status == status) return true;
        }
        return false;
    }

    std::string url_;
    std::unique_ptr<testing::ChildProcess> process_;
    std::unique_ptr<BrokerConnection> connection_;
    std::optional<Receiver<BrokerEvent>> events_;
    HttpAgent agent_;
};

// The id the connector acknowledges the order by: the platform's "orderId".
std::string order_id(const OrderAck& ack) {
    EXPECT_EQ(ack.order_id, Json::parse(ack.text).at("orderId").dump());
    return ack.order_id;
}

// The order waits on its pre-check while the session switches: the platform takes and fills it
// in the account it names, which the session's stream no longer reports.
TEST_F(DxFollow, AnOrderOnItsWayAcrossASwitchIsReportedFilledInItsAccount) {
    control({{"answers", {{"/api/prospectiveMetrics/orders/single", {{"delay_ms", 600}}}}}});
    NewOrder buy = testing::order_of("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY");
    buy.account = kDemo1;
    auto placing = std::async(std::launch::async, [&] { return broker().place_order(buy); });
    ASSERT_TRUE(testing::wait_until([&] { return requests_to("/api/prospectiveMetrics/") == 1; }, 10s));
    ASSERT_TRUE(broker().switch_account(kDemo2));
    EXPECT_TRUE(following().following(kDemo1));
    auto placed = placing.get();
    ASSERT_TRUE(placed) << placed.error().message();

    EXPECT_TRUE(reported(kDemo1, order_id(*placed), "FILLED"));
    // Nothing placed there is open any more: the follower lets go.
    EXPECT_TRUE(testing::wait_until([&] { return !following().following(kDemo1); }, 20s));
    EXPECT_EQ(requests_to("/api/auth/login"), 1u);
}

// A working order left behind: the follower stays while it is open, and reports its end.
TEST_F(DxFollow, AWorkingOrderLeftBehindIsFollowedUntilItEnds) {
    NewOrder far = testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY");
    far.account = kDemo1;
    auto placed = broker().place_order(far);
    ASSERT_TRUE(placed) << placed.error().message();
    const std::string id = order_id(*placed);
    ASSERT_TRUE(reported(kDemo1, id, "WORKING"));
    ASSERT_TRUE(broker().switch_account(kDemo2));
    ASSERT_TRUE(following().following(kDemo1));
    // The follower is logged in on the account it follows before the order ends.
    ASSERT_TRUE(
        testing::wait_until([&] { return requests_to("/api/accounts/switch?accountId=default:DEMO1") == 1; }, 20s));
    ASSERT_TRUE(testing::wait_until([&] { return requests_to("/client/connector") >= 1; }, 20s));

    const std::string chain = Json::parse(placed->text).at("orderChainId").dump();
    auto cancelled = broker().cancel_order(kDemo1, chain);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_TRUE(reported(kDemo1, id, "CANCELED"));
    EXPECT_TRUE(testing::wait_until([&] { return !following().following(kDemo1); }, 20s));
}

// Nothing of this connector open in the account left: no second login.
TEST_F(DxFollow, ASwitchWithNothingOpenFollowsNothing) {
    NewOrder buy = testing::order_of("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY");
    buy.account = kDemo1;
    auto placed = broker().place_order(buy);
    ASSERT_TRUE(placed) << placed.error().message();
    ASSERT_TRUE(reported(kDemo1, order_id(*placed), "FILLED"));
    ASSERT_TRUE(broker().switch_account(kDemo2));
    EXPECT_FALSE(following().following(kDemo1));
    EXPECT_EQ(requests_to("/api/auth/login"), 0u);
}

// A disconnect ends the follower too.
TEST_F(DxFollow, ADisconnectEndsTheFollower) {
    NewOrder far = testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY");
    far.account = kDemo1;
    ASSERT_TRUE(broker().place_order(far));
    ASSERT_TRUE(broker().switch_account(kDemo2));
    ASSERT_TRUE(following().following(kDemo1));
    broker().disconnect();
    EXPECT_TRUE(testing::wait_until([&] { return !following().following(kDemo1); }, 30s));
}

}  // namespace
}  // namespace tessmoor::dxtrade
