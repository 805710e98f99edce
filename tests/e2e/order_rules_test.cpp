// Sizes, prices and moves the broker accepts and the trader meant, as a trader meets them:
// close-half sends whole shares on both brokers; on IBKR a price from the bid plus an offset leaves
// on the cent, a minimum tick TWS states that cannot be a step (100) moves a stop by a cent, and
// break-even takes a bracket's stop to its own entry's fill, not to the position's average.
#include <gtest/gtest.h>

#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

constexpr const char* kRulesHotkeys = R"(
[[hotkeys]]
key = "Shift+B"
action = "limit_buy"
risk = 50.0
stop_offset = 0.20
target_offset = 0.40

[[hotkeys]]
key = "Shift+U"
action = "move_stop_up"

[[hotkeys]]
key = "Shift+E"
action = "stop_to_breakeven"

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05
)";

// Connects and makes the first position's symbol active; its symbol, or empty.
std::string connect_and_select(TmuxSession& tui) {
    if (!tui.wait_for_text("press c to connect")) return {};
    tui.key("c");
    if (!tui.wait_for_text(" CONNECTED", 40s)) return {};
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) return {};
    // `jj` selects the second position, `k` the first: the seeded long of 50.
    tui.type("jj");
    if (!tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); })) return {};
    const std::string second = active_symbol(tui.screen());
    tui.key("k");
    if (!tui.wait_for([&](const std::string& s) { return !active_symbol(s).empty() && active_symbol(s) != second; }))
        return {};
    return active_symbol(tui.screen());
}

// Close-half twice on the seeded position of 50: 25, then 12 — never 12.5.
void closes_half_in_whole_shares(TmuxSession& tui, const std::string& symbol) {
    const double held = position_qty(tui.screen(), symbol);
    ASSERT_EQ(held, 50.0) << tui.screen();
    tui.type("C");
    ASSERT_TRUE(tui.wait_for_text("Close ½ " + symbol + " ×25 @ ")) << tui.screen();
    tui.type("C");
    ASSERT_TRUE(tui.wait_for_text("Close ½ " + symbol + " ×12 @ ")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "×12.5")) << tui.screen();
}

TEST(DxTradeOrderRules, CloseHalfSendsWholeShares) {
    World world("dxtrade-order-rules", WorldOptions{});
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    const std::string symbol = connect_and_select(tui);
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    closes_half_in_whole_shares(tui, symbol);
    ASSERT_TRUE(quits_cleanly(tui));
    const auto sizes = query(world.journal_path(), "SELECT quantity FROM sends ORDER BY id");
    EXPECT_EQ(sizes, (std::vector<std::vector<std::string>>{{"25.0"}, {"12.0"}}));
}

TEST(IbkrOrderRules, SizesPricesAndStopMovesTheGatewayAccepts) {
    WorldOptions options;
    options.broker = "ibkr";
    options.tick_ms = 0;
    options.extra_config = kRulesHotkeys;
    // TWS states a minimum tick that cannot be a step: a move by it would jump the stop by 100.
    options.sim_args = {"--tws-stated-min-tick", "100"};
    World world("ibkr-order-rules", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    const std::string symbol = connect_and_select(tui);
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    closes_half_in_whole_shares(tui, symbol);

    // Alt+1 sells one at the bid + 0.05: 414.90 exactly, as the journal keeps what was sent.
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 414.85, "ask": 414.95}})"));
    ASSERT_TRUE(tui.wait_for_text("Ask 414.95")) << tui.screen();
    tui.key("M-1");
    ASSERT_TRUE(tui.wait_for_text("Sell " + symbol + " ×1 @ 414.90 → ")) << tui.screen();

    // A bracket: the entry fills at the ask, 100.02, and the stop works 0.20 below.
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.00, "ask": 100.02}})"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.02")) << tui.screen();
    tui.type("B");
    ASSERT_TRUE(tui.wait_for_text("take profit 100.42 → Bracket ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        for (const auto& line : lines_with(s, "└ " + symbol))
            if (std::regex_search(line, std::regex(R"(SELL +STOP +250\.0 +@99\.82 .*WORKING)"))) return true;
        return false;
    })) << tui.screen();

    // One tick up is one cent: the stated tick of 100 is not a step; the gateway takes the
    // replacement with the stop still in its bracket.
    tui.type("U");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(SELL 250 stop 99\.82 moved to 99\.83)"));
    })) << tui.screen();

    // Break-even is the entry's fill, 100.02, not the average of the whole position (which
    // holds the older shares too); with the bid above it the stop does not trigger at once.
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.10, "ask": 100.12}})"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.12")) << tui.screen();
    tui.type("E");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(SELL 250 stop \d+\.\d\d moved to break-even 100\.02)"));
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        for (const auto& line : lines_with(s, "└ " + symbol))
            if (std::regex_search(line, std::regex(R"(SELL +STOP +250\.0 +@100\.02 .*WORKING)"))) return true;
        return false;
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));

    // What left, exactly: whole shares, prices on the cent with no float noise.
    const auto rows = query(world.journal_path(),
                            "SELECT side, order_type, quantity, price = 414.9, stop_price, kind FROM sends "
                            "WHERE kind <> 'cancel' ORDER BY id");
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0][2], "25.0");
    EXPECT_EQ(rows[1][2], "12.0");
    EXPECT_EQ(rows[2], (std::vector<std::string>{"SELL", "LIMIT", "1.0", "1", "NULL", "new"}));
    const auto stops = query(world.journal_path(),
                             "SELECT stop_price = 99.83, stop_price = 100.02 FROM sends WHERE kind = 'replace' "
                             "ORDER BY id");
    EXPECT_EQ(stops, (std::vector<std::vector<std::string>>{{"1", "0"}, {"0", "1"}}));
}

}  // namespace
}  // namespace tessmoor::e2e
