// Every wait on TWS ends: against a gateway that answers nothing, or stops reading, each operation
// fails within its bound with a time-out that names it, and an order's time-out never reads as a
// refusal.
#include <gtest/gtest.h>

#include <functional>

#include "fake_gateway.hpp"
#include "orders.hpp"
#include "sim_fixture.hpp"
#include "tessmoor/connectors.hpp"

namespace tessmoor::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::config_for;
using testing::FakeGateway;
using testing::fast_timing;

// A gateway that completes the handshake and then answers no request at all.
FakeGateway::Script silence() {
    return [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
}

Timing short_bounds() {
    Timing t = fast_timing();
    t.client.request_timeout = 250ms;
    t.client.send_timeout = 250ms;
    t.cancel_wait = 250ms;
    return t;
}

// A broker on a client connected to `gateway`, as connect would leave it.
std::shared_ptr<IbkrBroker> broker_on(const FakeGateway& gateway, const Timing& timing) {
    auto client = tws::Client::connect(gateway.address(), 1, timing.client);
    EXPECT_TRUE(client) << client.error().text;
    if (!client) return nullptr;
    return std::make_shared<IbkrBroker>(std::move(*client), "DU1", timing);
}

template <typename T>
std::optional<CoreError> error_of(const Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

TEST(IbkrBounds, UnansweredRequestsTimeOutNamingTheOperation) {
    FakeGateway gateway(silence());
    auto broker = broker_on(gateway, short_bounds());
    ASSERT_TRUE(broker);
    struct Case {
        const char* operation;
        std::function<std::optional<CoreError>()> call;
    };
    // A list answered by nothing must not come back as an empty list (a flat account, no orders,
    // no such symbol), and an unconfirmed cancel must not come back as cancelled.
    const Case cases[] = {
        {"fetch_positions", [&] { return error_of(broker->fetch_positions()); }},
        {"fetch_orders", [&] { return error_of(broker->fetch_orders()); }},
        {"cancel_order", [&] { return error_of(broker->cancel_order("DU1", "7")); }},
        {"search_symbols", [&] { return error_of(broker->search_symbols("AAP")); }},
        {"get_instrument", [&] { return error_of(broker->get_instrument("AAPL")); }},
    };
    for (const auto& c : cases) {
        auto e = c.call();
        if (!e) {
            ADD_FAILURE() << c.operation << " succeeded";
            continue;
        }
        EXPECT_TRUE(e->is_timeout()) << c.operation << ": " << e->message();
        EXPECT_EQ(e->message(), std::string(c.operation) + " timed out after 0.25 s");
    }
    broker->disconnect();
}

TEST(IbkrBounds, ConnectToAGatewayThatAnswersNothingTimesOut) {
    FakeGateway gateway(silence());
    auto connection = connect_with(config_for(gateway.address()), short_bounds());
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().is_timeout()) << connection.error().message();
    EXPECT_EQ(connection.error().message(),
              "Failed to get managed accounts: the managed accounts request timed out after 250 ms");
}

// The program's own connect takes its request deadline from `broker.request_timeout_s`.
TEST(IbkrBounds, ConnectGivesUpAtTheConfiguredRequestTimeout) {
    FakeGateway gateway(silence());
    Config config = config_for(gateway.address());
    config.broker.request_timeout_s = 1;
    auto connection = tessmoor::ibkr::connect(config);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              "Failed to get managed accounts: the managed accounts request timed out after 1 s");
    const Timing timing = configured_timing(config);
    EXPECT_EQ(timing.client.request_timeout, 1s);
    EXPECT_EQ(timing.client.send_timeout, 1s);
    EXPECT_EQ(timing.cancel_wait, 1s);
    // A longer deadline does not stretch the shorter inner bounds.
    config.broker.request_timeout_s = 300;
    EXPECT_EQ(configured_timing(config).client.request_timeout, 300s);
    EXPECT_EQ(configured_timing(config).client.send_timeout, Timing{}.client.send_timeout);
}

TEST(IbkrBounds, OrderThatCannotBeWrittenHasAnUnknownOutcome) {
    // The gateway stops reading: orders pile up in the socket buffers until one cannot be handed
    // over within the send bound. Part of it may have gone out, so it is not reported refused.
    FakeGateway gateway(silence(), false);
    auto broker = broker_on(gateway, short_bounds());
    ASSERT_TRUE(broker);
    std::optional<CoreError> failure;
    for (int sent = 0; sent < 1'000'000 && !failure; ++sent)
        failure =
            error_of(broker->place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY", {}, {})));
    ASSERT_TRUE(failure) << "every order was taken";
    EXPECT_TRUE(failure->is_timeout()) << failure->message();
    EXPECT_EQ(failure->message(), "Order outcome unknown after 0.25 s \u2014 check the orders table");
    // The connection cannot be trusted after a frame cut short: it is closed, and says so.
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] {
            auto next = broker->place_order(tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY", {}, {}));
            return !next && next.error().message() == "config error: IBKR client disconnected";
        },
        5s));
    broker->disconnect();
}

}  // namespace
}  // namespace tessmoor::ibkr
