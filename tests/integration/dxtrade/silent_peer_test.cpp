// The dxTrade connector against peers that misbehave below the protocol: a server that accepts and
// never answers (every request and the login are bounded, and an order's outcome is reported as
// unknown, never as rejected), and a stream that sends a frame the WebSocket layer refuses and
// then keeps TCP open (the stream ends at once instead of reading " CONNECTED " until the platform
// hangs up). Runs inside scripts/with-keyring (the login reads the credential store).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/stream.hpp"
#include "orders.hpp"
#include "process.hpp"
#include "tessmoor/connectors.hpp"
#include "tessmoor/credentials.hpp"

namespace tessmoor::dxtrade {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using tessmoor::testing::wait_until;

constexpr auto kDeadline = 300ms;

// Accepts every connection on 127.0.0.1 and then neither reads nor writes until it is destroyed.
class SilentServer {
public:
    SilentServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~SilentServer() {
        asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& s : sockets_) s->close(ignored);
        });
        ioc_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int accepted() const { return accepted_.load(); }

private:
    void accept() {
        auto socket = std::make_shared<tcp::socket>(ioc_);
        acceptor_.async_accept(*socket, [this, socket](boost::system::error_code ec) {
            if (ec) return;
            sockets_.push_back(socket);
            ++accepted_;
            accept();
        });
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

template <typename T>
Result<void> outcome(Result<T> result) {
    if (!result) return fail(result.error());
    return {};
}

DxTradeBroker broker_for(const std::string& url) {
    auto agent = std::make_shared<HttpAgent>(kDeadline);
    return DxTradeBroker(url, "csrf", "tracking", agent, std::make_shared<CookieJar>(), std::string("DEMO1"));
}

TEST(DxHostile, EveryRestOperationEndsAtItsDeadlineAndSaysWhatIsUnknown) {
    SilentServer server;
    const DxTradeBroker broker = broker_for(server.url());
    const std::string unknown = "Order outcome unknown after 0.3 s \u2014 check the orders table";

    // The operations that may have reached the platform: their outcome is unknown, never rejected.
    auto closed = broker.close_position("", "P1", "AAPL");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_timeout());
    EXPECT_EQ(closed.error().message(), unknown);

    // The rest name themselves.
    struct Case {
        const char* operation;
        std::function<Result<void>()> call;
    };
    const std::vector<Case> cases = {
        {"cancel_order", [&] { return outcome(broker.cancel_order("DEMO1", "42")); }},
        {"search_symbols", [&] { return outcome(broker.search_symbols("AA")); }},
        {"get_instrument", [&] { return outcome(broker.get_instrument("AAPL")); }},
        {"switch_account", [&] { return broker.switch_account("DEMO2"); }},
        {"subscribe_quotes", [&] { return broker.subscribe_quotes({"AAPL"}); }},
        {"request_order_history", [&] { return broker.request_order_history(0, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const auto started = std::chrono::steady_clock::now();
        auto result = c.call();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_timeout());
        EXPECT_EQ(result.error().message(), std::string(c.operation) + " timed out after 0.3 s");
        // One deadline, not one per request the operation makes.
        EXPECT_LT(took, 5 * kDeadline);
    }
    // A refused switch must not look like a switch.
    EXPECT_EQ(broker.account_id(), std::optional<std::string>("DEMO1"));
}

// The pre-check never changes the outcome: one that gets no answer counts as failed at its
// deadline (here the shorter request deadline) and the order goes on, its outcome then unknown.
TEST(DxHostile, AnOrderWhosePreCheckGetsNoAnswerGoesOnWithoutIt) {
    SilentServer server;
    const DxTradeBroker broker = broker_for(server.url());
    ::testing::internal::CaptureStderr();
    auto placed = broker.place_order(
        tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 1, 100.0, "DAY", std::nullopt, std::nullopt));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().is_timeout());
    EXPECT_EQ(placed.error().message(), "Order outcome unknown after 0.3 s \u2014 check the orders table");
    EXPECT_NE(err.find("[order] pre-check failed (continuing): HTTP request timed out after 0.3 s"), std::string::npos)
        << err;
    // The pre-check's connection, then the order's.
    EXPECT_EQ(server.accepted(), 2);
}

TEST(DxHostile, LoginAgainstAServerThatNeverAnswersFailsAtTheDeadline) {
    ASSERT_TRUE(save_credentials("demo", "hostile-secret"));
    SilentServer server;
    Config config;
    config.broker.base_url = server.url();
    LoginTimings timings;
    timings.request_deadline = kDeadline;
    auto connection = login_with(config, timings);
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().is_timeout());
    EXPECT_EQ(connection.error().message(), "Login (start page) timed out after 0.3 s");
}

// The program's own login takes its deadline from `broker.request_timeout_s`, and says so.
TEST(DxHostile, LoginGivesUpAtTheConfiguredRequestTimeout) {
    ASSERT_TRUE(save_credentials("demo", "hostile-secret"));
    SilentServer server;
    Config config;
    config.broker.base_url = server.url();
    config.broker.request_timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    auto connection = login(config);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "Login (start page) timed out after 1 s");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
}

// A WebSocket server that upgrades one connection, waits for the test's word, sends one text frame
// whose bytes are not UTF-8, and then keeps the connection open without reading.
class BadFrameServer {
public:
    BadFrameServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            try {
                tcp::socket socket(ioc_);
                acceptor_.accept(socket);
                ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
                ws_->accept();
                wait_until([this] { return send_.load(); }, 10s);
                ws_->text(true);
                const std::string bytes = "\xff\xfe not text";
                ws_->write(asio::buffer(bytes));
            } catch (const std::exception&) {
            }
            wait_until([this] { return done_.load(); }, 20s);
        });
    }
    ~BadFrameServer() {
        done_ = true;
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    void send_bad_frame() { send_ = true; }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::unique_ptr<websocket::stream<tcp::socket>> ws_;
    std::atomic<bool> send_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(DxHostile, AFrameTheWebSocketLayerRefusesEndsTheStreamAtOnce) {
    BadFrameServer server;
    StreamTimings timings;
    timings.first_window = 50ms;
    timings.second_window = 10ms;
    timings.window_read = 50ms;
    timings.idle_read = 20s;  // the stream must not wait for its idle tick to notice
    timings.close = 100ms;
    auto opened = connect_stream(server.url(), "", timings);
    ASSERT_TRUE(opened) << opened.error().message();

    auto [sender, receiver] = make_channel<BrokerEvent>();
    std::thread(run_stream, std::move(opened->socket), std::move(sender), timings.idle_read, timings.close).detach();
    server.send_bad_frame();

    std::vector<BrokerEvent> events;
    EXPECT_TRUE(wait_until([&] { return receiver.drain(events) == RecvStatus::Closed; }, 5s))
        << "the stream thread still holds the channel after the refused frame";
}

}  // namespace
}  // namespace tessmoor::dxtrade
