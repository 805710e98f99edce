// Losing the connection with auto_reconnect on, on each simulated broker: the terminal says so,
// comes back by itself with its quotes and orders, never sends an order twice, and stops trying
// when the platform refuses the login or the trader presses d.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;

// Ends the connection from the broker's side: the dxTrade stream closes, or the gateway hangs up.
bool drop(World& world, const std::string& broker) {
    if (broker == "ibkr") return world.control(json{{"tws_close", true}}.dump());
    return world.control(json{{"stream_close", {{"code", 1001}, {"reason", "going away"}}}}.dump());
}

void comes_back(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    options.broker_config = "auto_reconnect = true\n";
    World world("reconnect-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for_text("Bid ")) << tui.screen();
    ASSERT_TRUE(order_shows(tui, "1.00"));

    ASSERT_TRUE(drop(world, broker));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " RECONNECTING"); })) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text("Connection lost — reconnecting in ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text("Reconnected after ", 30s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " CONNECTED"); })) << tui.screen();
    // The quotes stream again and the working order is still listed.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return s.find("Bid ") != std::string::npos; }))
        << tui.screen();
    ASSERT_TRUE(tui.wait_for_text(" 1.00 ")) << tui.screen();

    if (broker == "dxtrade") {
        // The platform refuses the login now: the retrying stops at once with the refusal.
        const json refused = {{"answers",
                               {{"/api/auth/login", {{"status", 200}, {"body", R"({"loginInfoTO":{"successful":false}})"}}}}}};
        ASSERT_TRUE(world.control(refused.dump()));
        ASSERT_TRUE(drop(world, broker));
        ASSERT_TRUE(tui.wait_for_text("Reconnect stopped: ", 30s)) << tui.screen();
        EXPECT_TRUE(tui.screen().find("Login failed") != std::string::npos) << tui.screen();
    } else {
        ASSERT_TRUE(drop(world, broker));
        ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " RECONNECTING"); })) << tui.screen();
        tui.key("d");
        ASSERT_TRUE(tui.wait_for_text("Reconnect stopped")) << tui.screen();
    }
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " DISCONNECTED"); })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));

    // The far order was sent once: one order id at that price in the journal.
    const auto ids = query(world.journal_path(), "SELECT DISTINCT order_id FROM orders WHERE limit_price = 1.0");
    EXPECT_EQ(ids.size(), 1u);
}

// The gateway is down for a while (restarted, or the machine it runs on): every refused attempt
// is followed by another, and once it listens again the terminal is back with its orders.
TEST(IbkrReconnect, KeepsTryingWhileTheGatewayIsDown) {
    WorldOptions options;
    options.broker = "ibkr";
    options.broker_config = "auto_reconnect = true\n";
    World world("reconnect-down", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));

    world.kill_sim();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " RECONNECTING"); })) << tui.screen();
    // Two refused attempts, and still trying.
    ASSERT_TRUE(tui.wait_for_text("(attempt 3)", 30s)) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "Reconnect stopped")) << tui.screen();

    ASSERT_TRUE(world.restart_sim());
    ASSERT_TRUE(tui.wait_for_text("Reconnected after ", 60s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return header_has(s, " CONNECTED") && count_in_title(s, "Orders") > 0;
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

TEST(DxTradeReconnect, ComesBackAndStopsOnARefusedLogin) { comes_back("dxtrade"); }
TEST(IbkrReconnect, ComesBackAndStopsOnD) { comes_back("ibkr"); }

}  // namespace
}  // namespace tessmoor::e2e
