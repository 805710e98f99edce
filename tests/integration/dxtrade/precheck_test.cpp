// Orders against tessmoor-sim when the platform is slow to answer the order pre-check, when the
// trader disconnects while an order waits on it, and many orders in one session: an order never
// reaches the platform long after its key, never after a disconnect, and never under a request id
// it has already seen. Runs inside scripts/with-keyring (the login reads the credential store).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"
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

constexpr const char* kPrecheckPath = "/api/prospectiveMetrics/orders/single";
constexpr const char* kOrderPath = "/api/orders/single";

// One simulated platform on a free port, logged in to, with its record of the requests it got.
class CheckedPlatform {
public:
    CheckedPlatform() {
        process_ = std::make_unique<testing::ChildProcess>(
            TESSMOOR_SIM_PATH, std::vector<std::string>{"--dxtrade-port", "0", "--seed", "7", "--tick-ms", "20"});
        auto listeners = testing::read_sim_listeners(*process_, true, false);
        if (listeners.dxtrade_url) url_ = *listeners.dxtrade_url;
    }
    bool ready() const { return !url_.empty(); }

    Result<BrokerConnection> log_in() const {
        Config config;
        config.broker.base_url = url_;
        LoginTimings timings;
        timings.stream.first_window = 3s;
        timings.stream.second_window = 300ms;
        timings.stream.idle_read = 200ms;
        timings.switch_wait = 20ms;
        return login_with(config, timings);
    }

    void control(const Json& knobs) const {
        auto r = agent_.send("POST", url_ + "/__sim/control", {{"Content-Type", "application/json"}}, knobs.dump());
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    }
    // The pre-check answered `delay_ms` after it arrived.
    void slow_precheck(int delay_ms) const { control({{"answers", {{kPrecheckPath, {{"delay_ms", delay_ms}}}}}}); }
    void clear_requests() const { (void)agent_.send("DELETE", url_ + "/__sim/requests", {}); }

    // The recorded requests to exactly `path` (its query aside), in arrival order.
    std::vector<Json> requests_to(const std::string& path) const {
        std::vector<Json> out;
        auto r = agent_.send("GET", url_ + "/__sim/requests", {});
        if (!r || r->status != 200) return out;
        for (const Json& request : Json::parse(r->body)) {
            const std::string target = request.value("target", "");
            if (target.substr(0, target.find('?')) == path) out.push_back(request);
        }
        return out;
    }

private:
    std::unique_ptr<testing::ChildProcess> process_;
    std::string url_;
    HttpAgent agent_;
};

class DxPreCheck : public ::testing::Test {
protected:
    void SetUp() override {
        auto saved = save_credentials("demo", "demo");
        ASSERT_TRUE(saved) << saved.error().message() << " (run inside scripts/with-keyring)";
        ASSERT_TRUE(platform_.ready());
        auto connection = platform_.log_in();
        ASSERT_TRUE(connection) << connection.error().message();
        connection_ = std::make_unique<BrokerConnection>(std::move(*connection));
        platform_.clear_requests();
    }
    const DxTradeBroker& broker() const { return dynamic_cast<const DxTradeBroker&>(*connection_->broker); }

    CheckedPlatform platform_;
    std::unique_ptr<BrokerConnection> connection_;
};

NewOrder market_buy() {
    return testing::order_of("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY");
}

std::chrono::nanoseconds arrival(const Json& request) {
    return std::chrono::nanoseconds(request.at("arrival_steady_ns").get<std::int64_t>());
}

// A platform that takes 20 s over the check gets the order at the check's own deadline, not 20 s
// after the key at a price long gone.
TEST_F(DxPreCheck, ASlowCheckHoldsTheOrderOnlyUntilItsDeadline) {
    platform_.slow_precheck(20'000);
    ::testing::internal::CaptureStderr();
    auto placed = broker().place_order(market_buy());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << placed.error().message();

    const auto checks = platform_.requests_to(kPrecheckPath);
    const auto orders = platform_.requests_to(kOrderPath);
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].at("body"), checks[0].at("body"));
    const auto held = arrival(orders[0]) - arrival(checks[0]);
    EXPECT_GE(held, kPrecheckDeadline - 100ms) << "the check was not given its time";
    EXPECT_LT(held, 5s) << "the order waited " << held.count() / 1'000'000 << " ms for the check";
    EXPECT_NE(err.find("[order] pre-check failed (continuing): HTTP request timed out after 1 s"), std::string::npos)
        << err;
}

// The trader disconnects while the order waits on its check: the order thread gives up instead of
// posting the order once the check is over.
TEST_F(DxPreCheck, ADisconnectWhileTheCheckWaitsKeepsTheOrderBack) {
    platform_.slow_precheck(5'000);
    ::testing::internal::CaptureStderr();
    auto placing = std::async(std::launch::async, [this] { return broker().place_order(market_buy()); });
    const bool checking = testing::wait_until([&] { return platform_.requests_to(kPrecheckPath).size() == 1; }, 10s);
    broker().disconnect();
    auto placed = placing.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(checking) << "the pre-check never arrived";

    ASSERT_FALSE(placed) << placed->text;
    // Known not sent: neither a time-out (an unknown outcome) nor the platform's refusal.
    EXPECT_FALSE(placed.error().is_timeout());
    EXPECT_EQ(placed.error().message(), "IO error: Order not sent: the connection to the platform was closed");
    EXPECT_NE(err.find("[order] not sent: the connection to the platform was closed"), std::string::npos) << err;
    // place_order has returned: nothing of it can still leave.
    EXPECT_TRUE(platform_.requests_to(kOrderPath).empty());
}

// After the disconnect nothing at all leaves, whichever operation asks.
TEST_F(DxPreCheck, NothingLeavesAfterTheDisconnect) {
    broker().disconnect();
    const std::string closed = "the connection to the platform was closed";
    struct Case {
        const char* operation;
        std::function<std::optional<CoreError>()> call;
        std::string says;
    };
    const auto error_of = [](const auto& result) -> std::optional<CoreError> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases = {
        {"place_order", [&] { return error_of(broker().place_order(market_buy())); },
         "IO error: Order not sent: " + closed},
        {"close_position", [&] { return error_of(broker().close_position("", "AAPL", "AAPL")); },
         "IO error: Not sent: " + closed},
        {"cancel_order", [&] { return error_of(broker().cancel_order("default:DEMO1", "1")); },
         "IO error: Not sent: " + closed},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        auto error = c.call();
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->is_timeout());
        EXPECT_EQ(error->message(), c.says);
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(platform_.requests_to(kPrecheckPath).empty());
    EXPECT_TRUE(platform_.requests_to(kOrderPath).empty());
    EXPECT_TRUE(platform_.requests_to("/api/positions/close").empty());
    EXPECT_TRUE(platform_.requests_to("/api/orders/cancel").empty());
}

// More orders in one session than are safe with four random digits (two of 400 would share one
// almost surely), from several threads at once, and closes beside them: every request id the
// platform sees is its own, in the shape the platform's front end uses.
TEST_F(DxPreCheck, EveryOrderOfASessionCarriesItsOwnRequestId) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    constexpr int kCloses = 20;
    ::testing::internal::CaptureStderr();
    std::vector<std::future<int>> placing;
    for (int t = 0; t < kThreads; ++t)
        placing.push_back(std::async(std::launch::async, [this] {
            int placed = 0;
            for (int i = 0; i < kEach; ++i)
                if (broker().place_order(testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY"))) ++placed;
            return placed;
        }));
    for (int i = 0; i < kCloses; ++i) (void)broker().close_position("", "MSFT", "MSFT");
    int placed = 0;
    for (auto& p : placing) placed += p.get();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(placed, kThreads * kEach);

    const std::regex order_id("gwt-uid-[1-9][0-9]{3,}-" + broker().tracking_id());
    const std::regex close_id(
        "gwt-uid-[1-9][0-9]{3,}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids, numbers;
    std::size_t seen = 0;
    const auto take = [&](const std::string& path, const std::regex& shape) {
        for (const Json& request : platform_.requests_to(path)) {
            const std::string id = Json::parse(request.at("body").get<std::string>()).at("requestId");
            ++seen;
            EXPECT_TRUE(std::regex_match(id, shape)) << id;
            EXPECT_TRUE(ids.insert(id).second) << "repeated request id " << id;
            // The number alone is never reused either, whatever follows it.
            numbers.insert(id.substr(0, id.find('-', 8)));
        }
    };
    take(kOrderPath, order_id);
    take("/api/positions/close", close_id);
    EXPECT_EQ(seen, static_cast<std::size_t>(kThreads * kEach + kCloses));
    EXPECT_EQ(ids.size(), seen);
    EXPECT_EQ(numbers.size(), seen);
}

}  // namespace
}  // namespace tessmoor::dxtrade
