// Protective orders as a trader uses them: on IBKR a bracket hotkey sized by risk fills its entry,
// its stop and target work under it, the stop is moved with a key and confirmed by the gateway, the
// target fills and the gateway cancels the stop, and `e` replaces a working limit; the journal keeps
// the children and the replacement. On dxTrade the same keys send nothing.
#include <gtest/gtest.h>

#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// A line of the orders table for `symbol` that matches `pattern` (after the symbol).
bool order_row(const std::string& screen, const std::string& symbol, const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : lines_with(screen, symbol))
        if (std::regex_search(line, re)) return true;
    return false;
}

constexpr const char* kProtectiveHotkeys = R"(
[[hotkeys]]
key = "Shift+B"
action = "limit_buy"
risk = 50.0
stop_offset = 0.20
target_offset = 0.40

[[hotkeys]]
key = "Shift+U"
action = "move_stop_up"
)";

TEST(IbkrProtective, BracketByRiskMovesItsStopAndTheTargetCancelsTheStop) {
    WorldOptions options;
    options.broker = "ibkr";
    options.tick_ms = 0;
    options.extra_config = kProtectiveHotkeys;
    World world("ibkr-protective", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); })) << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.00, "ask": 100.02}})"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.02")) << tui.screen();

    // Risk 50 with the stop 0.20 below the entry at the ask: 250, the target 0.40 above.
    tui.type("B");
    ASSERT_TRUE(tui.wait_for_text("buy " + symbol +
                                  " ×250 @ 100.02 LIMIT DAY, stop loss 99.82, take profit 100.42 → "
                                  "Bracket "))
        << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return order_row(s, symbol, R"(BUY +LIMIT +250\.0 +100\.02 +100\.02 .*FILLED)") &&
               order_row(s, "└ " + symbol, R"(SELL +LIMIT +250\.0 +100\.42 .*WORKING)") &&
               order_row(s, "└ " + symbol, R"(SELL +STOP +250\.0 +@99\.82 .*WORKING)");
    })) << tui.screen();

    // The stop a tick up: the gateway confirms the replacement, and the table shows its new price.
    tui.type("U");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return std::regex_search(s, std::regex(R"(SELL 250 stop 99\.82 moved to 99\.83)")) &&
               order_row(s, "└ " + symbol, R"(SELL +STOP +250\.0 +@99\.83 .*WORKING)");
    })) << tui.screen();

    // The market reaches the target: it fills, and the gateway cancels the stop.
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.45, "ask": 100.47}})"));
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return order_row(s, "└ " + symbol, R"(SELL +LIMIT +250\.0 +100\.42 +100\.4\d .*FILLED)") &&
               order_row(s, "└ " + symbol, R"(SELL +STOP +250\.0 +@99\.83 .*CANCELLED)");
    })) << tui.screen();

    // `e` on a working limit: the form filled with it, Enter replaces it under the same id.
    ASSERT_TRUE(send_from_form(tui, {.quantity = "3", .price = "90.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return order_row(s, symbol, R"(BUY +LIMIT +3\.0 +90\.00 )");
    })) << tui.screen();
    tui.key("Tab");
    // Both tables highlight their selected row; the order's is the one showing its price.
    ASSERT_TRUE(select_row(tui, [](const std::string& row) { return contains(row, " 90.00 "); })) << tui.screen();
    tui.key("e");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Edit order \d+)"));
    })) << tui.screen();
    type_price(tui, "90.50");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Sent: Order \d+ replaced)"));
    })) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Edit order ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return order_row(s, symbol, R"(BUY +LIMIT +3\.0 +90\.50 )");
    })) << tui.screen();
    // And `x` cancels it: the cancel is journalled as such.
    tui.key("x");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return order_row(s, symbol, R"(BUY +LIMIT +3\.0 +90\.50 .*CANCELLED)");
    })) << tui.screen();

    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();

    // The journal: the entry and both children (with their parent), the stop's replacement, the
    // limit, its replacement and its cancel; the target's fill reached the send that created it.
    const auto rows = query(world.journal_path(),
                            "SELECT side, order_type, quantity, price, stop_price, parent_order_id IS NOT NULL, kind, "
                            "fill_price FROM sends ORDER BY id");
    const std::vector<std::vector<std::string>> want = {
        {"BUY", "LIMIT", "250.0", "100.02", "NULL", "0", "new", "100.02"},
        {"SELL", "LIMIT", "250.0", "100.42", "NULL", "1", "new", "100.42"},
        {"SELL", "STOP", "250.0", "NULL", "99.82", "1", "new", "NULL"},
        {"SELL", "STOP", "250.0", "NULL", "99.83", "1", "replace", "NULL"},
        {"BUY", "LIMIT", "3.0", "90.0", "NULL", "0", "new", "NULL"},
        {"BUY", "LIMIT", "3.0", "90.5", "NULL", "0", "replace", "NULL"},
        {"BUY", "LIMIT", "3.0", "90.5", "NULL", "0", "cancel", "NULL"},
    };
    EXPECT_EQ(rows, want);
}

TEST(DxTradeProtective, TheKeysSayTheyAreNotAvailableAndSendNothing) {
    WorldOptions options;
    options.extra_config = kProtectiveHotkeys;
    World world("dxtrade-protective", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    tui.type("B");
    ASSERT_TRUE(tui.wait_for_text("Not available on dxTrade")) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();
    const std::string log = sim_hook(world.dxtrade_url(), "GET", "/__sim/requests");
    EXPECT_TRUE(contains(log, "HTTP/1.1 200")) << log;
    EXPECT_FALSE(contains(log, "/api/orders/single")) << log;
}

}  // namespace
}  // namespace tessmoor::e2e
