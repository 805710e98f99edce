// The risk gate and flatten against a slow broker, end to end: rapid keys never pass a position
// limit while the broker is still taking the orders before them, and flatten closes every position
// of a large book however long each close takes to be answered.
#include <gtest/gtest.h>

#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

std::string single(const std::vector<std::vector<std::string>>& rows) {
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
}

// TWS takes 150 ms over each order. The account holds 50 NVDA; max_position is 55, so five buys
// of one pass and the rest are refused at their keys, however fast they come: an order counts
// from its key until the broker's position shows it, through "sent", "working" and "filled".
TEST(IbkrRiskGate, RapidKeysNeverPassThePositionLimitWhileTheBrokerIsSlow) {
    WorldOptions options;
    options.broker = "ibkr";
    options.sim_args = {"--tws-answer-delay-ms", "150"};
    options.extra_config = "[risk]\nmax_position = 55\n";
    World world("risk-ibkr", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(focused(tui, "Positions")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return position_qty(s, "NVDA") == 50; })) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) {
        return contains(row, "NVDA") && contains(row, "x:close");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return active_symbol(s) == "NVDA" && contains(s, "Bid ") && contains(s, "Ask ");
    })) << tui.screen();

    tui.type("!!!!!!!!!!!!");  // Shift+! twelve times, as fast as the terminal reads them
    ASSERT_TRUE(tui.wait_for_text("Risk: position in NVDA would be 56, max_position is 55")) << tui.screen();
    // Every order answered and filled, and the position reported: it stops at the limit.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !contains(s, " WAITING"); }, 30s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return position_qty(s, "NVDA") == 55; }, 30s)) << tui.screen();
    const auto db = world.journal_path();
    EXPECT_EQ(single(query(db, "SELECT COUNT(*) FROM sends WHERE source = 'Shift+!' AND kind = 'new'")), "5");
    ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();
}

// A buy stop far above the market trades at its trigger once the market gets there: 30 at 800 is
// worth 24,000 against max_order_value 15,000, whatever the ask is now.
TEST(IbkrRiskGate, AStopIsValuedAtTheMarketItTriggersAt) {
    WorldOptions options;
    options.broker = "ibkr";
    options.extra_config = "[risk]\nmax_order_value = 15000\n";
    World world("risk-stop", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(focused(tui, "Positions")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) {
        return contains(row, "NVDA") && contains(row, "x:close");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return active_symbol(s) == "NVDA" && contains(s, "Ask "); }))
        << tui.screen();
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("30");
    tui.key("Tab");    // Price
    tui.key("Tab");    // Stop loss
    tui.key("Tab");    // Take profit
    tui.key("Tab");    // Side
    tui.key("Tab");    // Type
    tui.key("Space");  // MARKET
    tui.key("Space");  // STOP
    ASSERT_TRUE(tui.wait_for_text("Stop")) << tui.screen();
    tui.key("Tab");  // Tif
    tui.key("Tab");  // Symbol
    tui.key("Tab");  // Qty
    tui.key("Tab");  // Stop (a stop order has no limit price)
    tui.type("800");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Risk: value 24000.00 is above max_order_value 15000")) << tui.screen();
    EXPECT_EQ(single(query(world.journal_path(), "SELECT COUNT(*) FROM sends WHERE source = 'form'")), "0");
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();
}

// Twelve open positions (two of the account's own, ten more in generated symbols) and a working
// order; each close is answered 1.5 s after it arrives. Flatten sends all thirteen, a bounded
// number at once, and counts them to the end.
TEST(DxTradeFlatten, ClosesEveryPositionOfALargeBookWithSlowAnswers) {
    WorldOptions options;
    options.sim_args = {
        "--extra-symbols", "10", "--extra-positions", "10", "--answer", R"(/api/positions/close={"delay_ms":1500})"};
    World world("risk-flatten", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(140, 50);
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") == 12; }))
        << tui.screen();
    tui.key("F12");
    ASSERT_TRUE(tui.wait_for_text("Flatten: cancel 1 order and close 12 positions? y/n")) << tui.screen();
    tui.key("y");
    ASSERT_TRUE(tui.wait_for_text("Flatten: cancelling 1 order, closing 12 positions: ")) << tui.screen();
    ASSERT_TRUE(
        tui.wait_for_text("Flatten: cancelling 1 order, closing 12 positions: 13 done, 0 failed, 0 waiting", 30s))
        << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "not sent")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") == 0; }, 20s))
        << tui.screen();
    const auto db = world.journal_path();
    EXPECT_EQ(
        single(query(db, "SELECT COUNT(*) FROM sends WHERE source = 'flatten' AND kind = 'new' AND outcome = 'ok'")),
        "12");
    ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();
}

}  // namespace
}  // namespace tessmoor::e2e
