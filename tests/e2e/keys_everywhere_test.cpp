// Keys that act in every view: the panic keys over the order form and the configuration, and
// Ctrl+C, which quits rather than connecting.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;

// F9 cancels every working order while the order form is open, and F12 flattens from the
// configuration screen after its y/n; each view is still there afterwards.
TEST(KeysEverywhere, PanicKeysActOverTheOrderFormAndTheConfiguration) {
    World world("keys-everywhere-panic");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    ASSERT_TRUE(order_shows(tui, "1.00"));

    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.key("F9");
    // The form stays open over the table; the cancels go out behind it.
    ASSERT_TRUE(tui.wait_for_text("Cancelling ")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), " Order Entry ")) << tui.screen();
    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        if (!std::regex_search(s, std::regex(R"(Cancelling ([1-9]\d*) orders: \1 done, 0 failed, 0 waiting)")))
            return false;
        for (const auto& line : lines_with(s, " 1.00 "))
            if (contains(line, "CANCELLED") || contains(line, "CANCELED")) return true;
        return false;
    })) << tui.screen();

    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for_text(" Configuration ")) << tui.screen();
    tui.key("F12");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Flatten: cancel 0 orders and close [1-9]\d* positions?\? y/n)"));
    })) << tui.screen();
    tui.key("y");
    ASSERT_TRUE(tui.wait_for_text(" Configuration ")) << tui.screen();
    // Closed and gone before the next key: a key right behind Esc would arrive as Alt+key.
    ASSERT_TRUE(close_popup(tui, " Configuration ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(
            s, std::regex(
                   R"(Flatten: cancelling 0 orders, closing [1-9]\d* positions?: [1-9]\d* done, 0 failed, 0 waiting)"));
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// Ctrl+C quits as q does, also before connecting; it never starts a connection.
TEST(KeysEverywhere, CtrlCQuits) {
    World world("keys-everywhere-ctrl-c");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("C-c");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "CONNECTED")) << tui.screen();
}

// The rows the positions table shows: lines of its box after its column titles.
int position_rows_shown(const std::string& screen) {
    const auto start = screen.find(" Positions (");
    const auto end = screen.find(" Orders (");
    if (start == std::string::npos || end == std::string::npos || end < start) return -1;
    int rows = 0;
    for (const auto& line : lines_with(screen.substr(start, end - start), "│"))
        if (!contains(line, "Symbol") && std::regex_search(line, std::regex(R"(│(?: |›)\S)"))) ++rows;
    return rows;
}

// On the smallest screen, 80x24, the watchlist below the tables leaves the positions table three
// rows (it used to show one), and the panel still shows its first symbols.
TEST(KeysEverywhere, AWatchlistAtEightyByTwentyFourLeavesThePositionsThreeRows) {
    WorldOptions options;
    options.extra_config = "[watchlist]\nsymbols = [\"AAPL\", \"MSFT\", \"NVDA\", \"TSLA\", \"SPY\"]\n";
    World world("keys-everywhere-watchlist", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(80, 24);
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return count_in_title(s, "Positions") > 0 && contains(s, " Watchlist (5)");
    })) << tui.screen();
    const std::string screen = tui.screen();
    EXPECT_EQ(position_rows_shown(screen), std::min(count_in_title(screen, "Positions"), 3)) << screen;
    EXPECT_FALSE(lines_with(screen.substr(screen.find(" Watchlist (5)")), "AAPL").empty()) << screen;
    ASSERT_TRUE(quits_cleanly(tui));
}

// A stop-limit the gateway reports reads whole on the smallest screen: its type and both its trigger
// and its limit (the row showed "STOP_L" and "@180.00", no limit).
TEST(KeysEverywhere, AStopLimitRowShowsItsTypeAndBothPricesAtEightyColumns) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("keys-everywhere-stop-limit", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(80, 24);
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(world.control(json{{"tws_send", json::array({{{"open_order",
                                                               {{"order_id", 990002},
                                                                {"symbol", "AAPL"},
                                                                {"action", "SELL"},
                                                                {"quantity", 10},
                                                                {"order_type", "STP LMT"},
                                                                {"stop", 180.0},
                                                                {"limit", 179.9}}}}})}}
                                  .dump()));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        for (const auto& line : lines_with(s, "STOP_LIMIT"))
            if (contains(line, " @180.00 179.90 ") && contains(line, " 10.0 ")) return true;
        return false;
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// While the terminal reconnects to a gateway that is down, a hotkey says it sent nothing (it
// used to do nothing without a word).
TEST(KeysEverywhere, AHotkeyWhileReconnectingSaysNothingWasSent) {
    WorldOptions options;
    options.broker = "ibkr";
    options.broker_config = "auto_reconnect = true\n";
    World world("keys-everywhere-reconnecting", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    world.kill_sim();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " RECONNECTING"); })) << tui.screen();
    tui.key("F9");
    ASSERT_TRUE(tui.wait_for_text("Reconnecting — nothing sent")) << tui.screen();
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Reconnecting — nothing sent")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
