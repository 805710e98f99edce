// The trader's guards end to end, on each simulated broker: disarmed hotkeys send nothing, the
// risk gate stops an order over its limit before the broker hears of it, and flatten (after its
// y/n) cancels every working order and closes every position, the closing orders in the journal.
#include <gtest/gtest.h>

#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

void guards_hold(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    // Quantity 2 (the default Shift+@) is over the limit; 1 is not.
    options.extra_config = "start_disarmed = true\n[risk]\nmax_order_quantity = 1\n";
    World world("safety-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " SAFE"); })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !position_quantities(s).empty(); })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();

    // Disarmed: the hotkey shows its order and sends nothing.
    const int orders_at_start = count_in_title(tui.screen(), "Orders");
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("SAFE: would buy ")) << tui.screen();
    EXPECT_FALSE(contains(world.debug_log(), "hotkey limit_buy")) << world.debug_log();

    // Armed, an order over the limit is refused before the broker hears of it.
    tui.key("F2");
    ASSERT_TRUE(tui.wait_for_text("Hotkeys armed")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !header_has(s, " SAFE"); })) << tui.screen();
    // Two more in the direction of the position (exits pass the limit): Shift+@ buys 2 on a long or
    // flat position, Alt+2 sells 2 on a short one.
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    if (position_qty(tui.screen(), symbol) < 0)
        tui.key("M-2");
    else
        tui.type("@");
    ASSERT_TRUE(tui.wait_for_text("Risk: quantity 2 is above max_order_quantity 1")) << tui.screen();
    EXPECT_EQ(count_in_title(tui.screen(), "Orders"), orders_at_start) << tui.screen();
    EXPECT_TRUE(contains(world.debug_log(), "risk refused ")) << world.debug_log();

    // A working order to cancel, then flatten: y/n first, then nothing left open.
    ASSERT_TRUE(order_shows(tui, "1.00"));
    std::size_t open_positions = 0;
    for (double q : position_quantities(tui.screen())) open_positions += q != 0.0;
    ASSERT_GT(open_positions, 0u) << tui.screen();
    tui.key("F12");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s,
                                 std::regex(R"(Flatten: cancel [1-9]\d* orders? and close [1-9]\d* positions?\? y/n)"));
    })) << tui.screen();
    tui.key("y");
    ASSERT_TRUE(tui.wait_for_text("Flatten: cancelling ")) << tui.screen();
    EXPECT_FALSE(std::regex_search(tui.screen(), std::regex(R"([1-9]\d* failed)"))) << tui.screen();
    // Pressed again before the broker has reported the closes (IBKR polls its positions): the
    // positions being closed are not closed a second time, which would reverse the book.
    tui.key("F12");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Nothing to flatten") || contains(s, "? y/n");
    })) << tui.screen();
    if (contains(tui.screen(), "? y/n")) {
        tui.key("y");
        ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !contains(s, "? y/n"); }, 60s)) << tui.screen();
    }
    ASSERT_TRUE(tui.wait_for(
        [](const std::string& s) {
            for (const auto& line : lines_with(s, " 1.00 "))
                if (!contains(line, "CANCELLED") && !contains(line, "CANCELED")) return false;
            return all_flat(s);
        },
        20s))
        << tui.screen();
    // The second press closed nothing (its cancels of orders still being cancelled may fail).
    EXPECT_FALSE(contains(tui.screen(), "closing 1 position")) << tui.screen();
    // Every request answered (a cancel of an order already cancelled is refused), so that q quits
    // at once with nothing given up.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !contains(s, " WAITING"); }, 30s)) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();

    const auto db = world.journal_path();
    EXPECT_FALSE(
        query(db, "SELECT 1 FROM orders WHERE limit_price = 1.0 AND status IN ('CANCELLED', 'CANCELED')").empty());
    // The refused limit order of two never reached the broker.
    EXPECT_TRUE(query(db, "SELECT 1 FROM orders WHERE order_type = 'LIMIT' AND abs(quantity) = 2").empty());
    // What the terminal sent, from its own record: nothing from the disarmed or the refused key,
    // one close per open position from flatten pressed twice, every one answered (its cancels are
    // rows of their own).
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM sends WHERE source IN ('Shift+!', 'Shift+@', 'Alt+2')"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM sends WHERE source = 'flatten' AND kind = 'new' AND outcome = 'ok'"),
              (std::vector<std::vector<std::string>>{{std::to_string(open_positions)}}));
    // The closing orders are in the journal as the broker reported them: filled market orders.
    EXPECT_GE(
        query(db, "SELECT DISTINCT order_id FROM orders WHERE order_type = 'MARKET' AND status = 'FILLED'").size(),
        open_positions);
}

TEST(DxTradeSafety, GuardsHoldAndFlattenLeavesNothingOpen) {
    guards_hold("dxtrade");
}
TEST(IbkrSafety, GuardsHoldAndFlattenLeavesNothingOpen) {
    guards_hold("ibkr");
}

}  // namespace
}  // namespace tessmoor::e2e
