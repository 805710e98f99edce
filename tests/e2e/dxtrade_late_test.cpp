// dxTrade orders and a platform slow to answer the order pre-check, as the trader meets them: the
// order reaches the platform about a second after its key, not when the check is finally answered,
// and an order still waiting on its check when the trader disconnects (d d) or the stream is lost
// never reaches the platform afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The arrival times (the steady clock both processes share) of the requests to `path` the
// platform has received.
std::vector<Clock::time_point> arrivals(const World& world, const std::string& path) {
    const std::string response = sim_hook(world.dxtrade_url(), "GET", "/__sim/requests");
    const auto body_at = response.find("\r\n\r\n");
    std::vector<Clock::time_point> out;
    if (body_at == std::string::npos) return out;
    const auto log = json::parse(response.substr(body_at + 4), nullptr, false);
    if (!log.is_array()) return out;
    for (const auto& entry : log)
        if (entry.value("method", "") == "POST" && entry.value("target", "") == path)
            out.emplace_back(std::chrono::nanoseconds(entry.value("arrival_steady_ns", std::int64_t{0})));
    return out;
}

std::vector<Clock::time_point> orders(const World& world) {
    return arrivals(world, "/api/orders/single");
}
std::vector<Clock::time_point> checks(const World& world) {
    return arrivals(world, "/api/prospectiveMetrics/orders/single");
}

bool slow_precheck(World& world, int delay_ms) {
    return world.control(
        json{{"answers", {{"/api/prospectiveMetrics/orders/single", {{"delay_ms", delay_ms}}}}}}.dump());
}

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Connected, a position's symbol active and quoted: the hotkeys have a symbol to trade.
::testing::AssertionResult ready_to_trade(TmuxSession& tui) {
    if (auto connected = connect_broker(tui); !connected) return connected;
    tui.type("jj");
    if (!tui.wait_for_text("Bid ")) return ::testing::AssertionFailure() << "no quote:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

TEST(DxTradeLateOrders, ASlowPreCheckHoldsTheOrderAboutASecond) {
    World world("late-precheck");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(ready_to_trade(tui));
    ASSERT_TRUE(slow_precheck(world, 20'000));

    const auto pressed = Clock::now();
    tui.type("!");
    ASSERT_TRUE(testing::wait_until([&] { return orders(world).size() == 1; }, 30s))
        << "the order never reached the platform:\n"
        << tui.screen();
    const auto late = orders(world)[0] - pressed;
    // The check's own deadline is 1 s; its answer would have come 20 s after the key.
    EXPECT_LT(late, 5s) << "the order reached the platform " << ms(late) << " ms after its key";
    ASSERT_EQ(checks(world).size(), 1u);
    EXPECT_GE(orders(world)[0] - checks(world)[0], 900ms) << "the check was not given its time";
    // The platform's answer reaches the screen: nothing is left waiting.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !header_has(s, " WAITING"); }, 10s)) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_EQ(query(world.journal_path(), "SELECT source, outcome FROM sends ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"Shift+!", "ok"}}));
}

struct LeaveCase {
    const char* name;
    bool auto_reconnect;
    // Takes the connection away while the order waits on its check; true when it did.
    bool (*leave)(World&, TmuxSession&);

    friend void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }
};

const LeaveCase kLeaveCases[] = {
    // The trader's d, and the second d that gives up the order still waiting.
    {"disconnect", false,
     [](World&, TmuxSession& tui) {
         tui.type("dd");
         return tui.wait_for([](const std::string& s) { return header_has(s, " DISCONNECTED"); });
     }},
    // The platform ends the stream: the terminal drops the connection and logs in afresh.
    {"lost_stream", true,
     [](World& world, TmuxSession& tui) {
         if (!world.control(json{{"stream_close", {{"code", 1001}, {"reason", "going away"}}}}.dump())) return false;
         return tui.wait_for([](const std::string& s) { return header_has(s, " RECONNECTING"); });
     }},
    // The same without auto_reconnect: the screen says the stream is closed and waits for the
    // trader's d; nothing waiting to leave may leave meanwhile, and no new order goes.
    {"lost_stream_stays", false,
     [](World& world, TmuxSession& tui) {
         if (!world.control(json{{"stream_close", {{"code", 1001}, {"reason", "going away"}}}}.dump())) return false;
         if (!tui.wait_for([](const std::string& s) { return header_has(s, " STREAM CLOSED"); })) return false;
         tui.type("@");
         return tui.wait_for_text("Stream closed — nothing sent; press d, then c to reconnect");
     }},
};

class DxTradeLateOrdersLeaving : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(DxTradeLateOrdersLeaving, AnOrderWaitingOnItsCheckNeverLeavesAfterwards) {
    const LeaveCase& c = GetParam();
    WorldOptions options;
    if (c.auto_reconnect) options.broker_config = "auto_reconnect = true\n";
    World world(std::string("late-") + c.name, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(ready_to_trade(tui));
    // Answered after 3 s: past the check's own deadline, well inside the wait below.
    ASSERT_TRUE(slow_precheck(world, 3'000));

    tui.type("!");
    ASSERT_TRUE(testing::wait_until([&] { return checks(world).size() == 1; }, 10s)) << tui.screen();
    ASSERT_TRUE(c.leave(world, tui)) << tui.screen();
    // Waited past the moment the platform answers the check, and a good while after.
    EXPECT_FALSE(testing::wait_until([&] { return !orders(world).empty(); }, 6s, 50ms))
        << "the order reached the platform after the connection was gone";

    if (c.auto_reconnect) {
        ASSERT_TRUE(tui.wait_for_text("Reconnected after ", 40s)) << tui.screen();
        ASSERT_TRUE(quits_cleanly(tui));
        // The lost connection's requests were given up when it was lost: the send row says its
        // outcome is unknown, and the platform's record shows it never arrived.
        EXPECT_EQ(query(world.journal_path(), "SELECT source, outcome, answer FROM sends ORDER BY id"),
                  (std::vector<std::vector<std::string>>{
                      {"Shift+!", "unknown", "no answer before the connection was lost"}}));
    } else {
        ASSERT_TRUE(quits_cleanly(tui));
    }
    EXPECT_TRUE(orders(world).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, DxTradeLateOrdersLeaving, ::testing::ValuesIn(kLeaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessmoor::e2e
