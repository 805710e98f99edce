// A broker that stops answering order requests, as a trader meets it on a bad day: the screen goes
// on (the quote moves, keys act), a second order reaches the broker at once while the first hangs,
// q q ends the program at once with both sends journalled as unknown, and twenty cancels against a
// slow broker take about one round trip.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t steady_ns(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The order requests the simulated broker has received, with their arrival times (the steady
// clock, which on this machine both processes share): dxTrade's order POSTs, or TWS placeOrder
// messages.
std::vector<std::int64_t> order_arrivals(const World& world, const std::string& broker) {
    const bool ibkr = broker == "ibkr";
    const std::string response = sim_hook(world.dxtrade_url(), "GET", ibkr ? "/__sim/tws_requests" : "/__sim/requests");
    const auto body_at = response.find("\r\n\r\n");
    if (body_at == std::string::npos) return {};
    const auto log = nlohmann::json::parse(response.substr(body_at + 4), nullptr, false);
    std::vector<std::int64_t> arrivals;
    if (!log.is_array()) return arrivals;
    for (const auto& entry : log) {
        const bool order = ibkr ? entry.value("message", "") == "placeOrder"
                                : entry.value("method", "") == "POST" && entry.value("target", "") == "/api/orders/single";
        if (order) arrivals.push_back(entry.value("arrival_steady_ns", std::int64_t{0}));
    }
    return arrivals;
}

// The quote line's prices ("Bid 414.71  Ask 414.72  Last 414.71").
std::string quote_prices(const std::string& screen) {
    std::smatch m;
    static const std::regex prices(R"(Bid \S+  Ask \S+)");
    return std::regex_search(screen, m, prices) ? m.str() : std::string();
}

// Connected, a position selected and its symbol quoted: the hotkeys have an active symbol.
::testing::AssertionResult quoting_a_position(TmuxSession& tui) {
    if (auto connected = connect_broker(tui); !connected) return connected;
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; }))
        return ::testing::AssertionFailure() << "no positions:\n" << tui.screen();
    tui.type("jj");
    if (!tui.wait_for([](const std::string& s) { return !quote_prices(s).empty(); }))
        return ::testing::AssertionFailure() << "no quote:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

void keys_act_while_orders_hang(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    World world("silent-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(quoting_a_position(tui));

    ASSERT_TRUE(world.control(broker == "ibkr" ? R"({"tws_hold_orders":true})"
                                               : R"({"answers":{"/api/orders/single":{"hang":true}}})"));
    // TWS takes an order without answering the request (its reports come on the order stream), so
    // on IBKR the send is done once written and its "Sending: …" may stand for one frame only; a
    // dxTrade order waits for the platform's answer.
    const bool answered_when_written = broker == "ibkr";
    tui.type("!");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return s.find("Sending: BUY ") != std::string::npos ||
               (answered_when_written && s.find(" submitted") != std::string::npos);
    })) << tui.screen();
    ASSERT_TRUE(testing::wait_until([&] { return order_arrivals(world, broker).size() == 1; }, 10s));

    // The screen goes on while the order hangs: the quote moves, the waiting count shows.
    const std::string quote = quote_prices(tui.screen());
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return (answered_when_written || header_has(s, " 1 WAITING")) && !quote_prices(s).empty() &&
               quote_prices(s) != quote;
    })) << tui.screen();

    // The second key reaches the broker at once, the first still unanswered.
    const auto pressed = Clock::now();
    tui.type("!");
    ASSERT_TRUE(testing::wait_until([&] { return order_arrivals(world, broker).size() == 2; }, 10s));
    const auto waited = std::chrono::nanoseconds(order_arrivals(world, broker)[1] - steady_ns(pressed));
    EXPECT_LT(waited, 1s) << "the second order reached the broker " << waited.count() / 1'000'000 << " ms after its key";
    if (answered_when_written) {
        ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();
        EXPECT_EQ(query(world.journal_path(), "SELECT source, outcome FROM sends ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"Shift+!", "ok"}, {"Shift+!", "ok"}}));
        return;
    }
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " 2 WAITING"); })) << tui.screen();

    // q asks once, the second q leaves at once.
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("2 requests still waiting for the broker — q again to quit now")) << tui.screen();
    const auto quit = Clock::now();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 10s)) << tui.screen();
    const auto took = Clock::now() - quit;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // Both sends are journalled, their outcome unknown: only the broker knows what became of them.
    EXPECT_EQ(query(world.journal_path(), "SELECT source, outcome FROM sends ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"Shift+!", "unknown"}, {"Shift+!", "unknown"}}));
}

void cancels_go_out_together(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    // Far below the market, so that nothing fills; F9 cancels them all.
    options.extra_config = "[[hotkeys]]\nkey = \"!\"\naction = \"limit_buy\"\nquantity = 1.0\nprice_offset = -100.0\n"
                           "[[hotkeys]]\nkey = \"F9\"\naction = \"cancel_all\"\n";
    World world("cancels-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(quoting_a_position(tui));
    const int before = count_in_title(tui.screen(), "Orders");
    for (int i = 0; i < 20; ++i) {
        tui.type("!");
        // The cap of orders in flight is not what is tested here.
        ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !header_has(s, " WAITING"); })) << tui.screen();
    }
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return count_in_title(s, "Orders") >= before + 20; }, 30s))
        << tui.screen();

    ASSERT_TRUE(world.control(broker == "ibkr" ? R"({"tws_answer_delay_ms":200})" : R"({"rest_delay_ms":200})"));
    const auto pressed = Clock::now();
    tui.key("F9");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Cancelling \d+ orders: \d+ done, 0 failed, 0 waiting)"));
    }, 30s)) << tui.screen();
    const auto took = Clock::now() - pressed;
    // One after another they would take 20 × 200 ms at least.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(quits_cleanly(tui));
}

TEST(DxTradeSilentBroker, KeysActWhileOrdersHangAndQQuitsAtOnce) { keys_act_while_orders_hang("dxtrade"); }
TEST(IbkrSilentBroker, KeysActWhileOrdersHangAndQQuitsAtOnce) { keys_act_while_orders_hang("ibkr"); }
TEST(DxTradeSilentBroker, TwentyCancelsTakeAboutOneRoundTrip) { cancels_go_out_together("dxtrade"); }
TEST(IbkrSilentBroker, TwentyCancelsTakeAboutOneRoundTrip) { cancels_go_out_together("ibkr"); }

}  // namespace
}  // namespace tessmoor::e2e
