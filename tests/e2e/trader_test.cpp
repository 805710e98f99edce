// A trader's session end to end: the real tessmoor-tui in tmux against tessmoor-sim, one scenario
// per broker, then the journal on disk. The screen is read as the trader reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// The text of one metric ("Equity", "Margin", ...) in the metrics box, or "".
std::string metric(const std::string& screen, const std::string& label) {
    std::smatch m;
    if (std::regex_search(screen, m, std::regex(label + R"( (\S+))"))) return m[1];
    return "";
}

TEST(DxTradeTrader, TradesFromTheKeyboardAndJournalsEveryOrder) {
    World world("dx");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.started());
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();

    // Connect: the header shows the paper account and the badge; metrics, positions and orders appear.
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "DEMO1") && contains(s, "PAPER") && count_in_title(s, "Positions") > 0 &&
               count_in_title(s, "Orders") > 0 && std::regex_search(s, std::regex(R"(Equity \d)"));
    })) << tui.screen();

    // Select a position: its symbol becomes active and the quote line shows bid and ask.
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();

    // The default hotkey Shift+! buys one at the ask; the order shows in the orders table and
    // fills, and the position grows by one.
    const std::string before = tui.screen();
    const int orders_before = count_in_title(before, "Orders");
    const double qty_before = position_qty(before, symbol);
    ASSERT_FALSE(std::isnan(qty_before)) << before;
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Buy " + symbol + " ×1 @ ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        if (count_in_title(s, "Orders") <= orders_before) return false;
        for (const auto& line : lines_with(s, symbol))
            if (std::regex_search(line, std::regex(R"(BUY +LIMIT +1\.0 .*FILLED)"))) return true;
        return false;
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return position_qty(s, symbol) == qty_before + 1; }))
        << tui.screen();
    EXPECT_TRUE(tui.wait_for([&](const std::string& s) { return metric(s, "Margin") != metric(before, "Margin"); }))
        << tui.screen();

    // The order form: a limit order and a market order.
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry "));
    EXPECT_TRUE(contains(tui.screen(), symbol));
    tui.type("2");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sent: ")) << tui.screen();
    // The broker's answer in words, never its raw JSON.
    EXPECT_TRUE(contains(tui.screen(), "Sent: Order ")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "Sent: {")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(send_from_form(tui, {.side_key = "s", .market = true})) << tui.screen();

    // A working order far from the market, cancelled with x from the orders table.
    ASSERT_TRUE(place_far_limit_buy(tui)) << tui.screen();
    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Orders") && tui.wait_for_text("1.00")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) {
        return contains(row, " 1.00") && contains(row, "x:cancel");
    })) << tui.screen();
    tui.key("x");
    // The cancel's words, or already its end.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Cancelling ") || contains(s, "Cancelled ");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        for (const auto& line : lines_with(s, " 1.00 "))
            if (contains(line, "CANCEL")) return true;
        return false;
    })) << tui.screen();

    // Close the active position with x on the positions table: the closing fill shows realised P&L.
    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Positions")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [&](const std::string& row) {
        return contains(row, symbol) && contains(row, "x:close");
    })) << tui.screen();
    tui.key("x");
    // The close's words, or already its end once it filled.
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return contains(s, "Closing " + symbol) || contains(s, "Closed " + symbol + " ");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        for (const auto& line : lines_with(s, symbol))
            if (contains(line, "FILLED") && std::regex_search(line, std::regex(R"([+-]\d+\.\d\d)"))) return true;
        return false;
    })) << tui.screen();

    // The account switcher: the other paper account, then the live one is refused.
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
    tui.key("Down");
    tui.key("Enter");
    // The platform's confirmation may come on the stream before the switch's own answer is taken in.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Switching to default:DEMO2") || contains(s, "Switched to default:DEMO2");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "  DEMO2  PAPER"); })) << tui.screen();
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account "));
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Blocked: default:LIVE1 is a live account (enable allow_live to trade live)"))
        << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Switch Account ")) << tui.screen();

    // Refresh, disconnect, quit: the terminal is given back.
    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
    const int shown = count_in_title(tui.screen(), "Orders");
    ASSERT_GT(shown, 0) << tui.screen();
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();

    // Once the program has exited, the journal holds the orders the screen showed (nothing still
    // queued is cut off by the exit), one row per (order id, version).
    const auto db = world.journal_path();
    const auto journalled = query(db, "SELECT COUNT(DISTINCT order_id) FROM orders WHERE account_id = 'default:DEMO2'");
    ASSERT_EQ(journalled.size(), 1u);
    EXPECT_GE(std::stoi(journalled[0][0]), shown);
    EXPECT_TRUE(query(db,
                      "SELECT order_id, version, COUNT(*) FROM orders WHERE order_id IS NOT NULL AND version IS "
                      "NOT NULL GROUP BY order_id, version HAVING COUNT(*) > 1")
                    .empty());
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE limit_price = 1.0 AND status LIKE 'CANCEL%'").empty());
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE instrument = '" + symbol + "' AND status = 'FILLED'").empty());
    const auto columns = query(db, "SELECT name FROM pragma_table_info('orders') ORDER BY cid");
    ASSERT_EQ(columns.size(), 19u);
    EXPECT_EQ(columns.front()[0], "id");
    EXPECT_EQ(columns.back()[0], "raw_json");
    EXPECT_TRUE(contains(world.stderr_text(), "[order] POST ")) << "order lines go to standard error";
}

TEST(IbkrTrader, TradesThroughTheGatewayAndJournalsEveryOrder) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("ibkr", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();

    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "DU1234567") && contains(s, "PAPER") && count_in_title(s, "Positions") > 0 &&
               std::regex_search(s, std::regex(R"(Equity \d)"));
    })) << tui.screen();

    // Select a position: its symbol becomes active and the gateway's ticks (live by default) show
    // as bid and ask on the quote line.
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), " delayed")) << tui.screen();

    // The default hotkey Shift+! buys one at the ask; the order fills and the position grows.
    const std::string before_hotkey = tui.screen();
    const int orders_at_start = count_in_title(before_hotkey, "Orders");
    const double qty_before = position_qty(before_hotkey, symbol);
    ASSERT_FALSE(std::isnan(qty_before)) << before_hotkey;
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Buy " + symbol + " ×1 @ ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        if (count_in_title(s, "Orders") <= orders_at_start) return false;
        for (const auto& line : lines_with(s, symbol))
            if (std::regex_search(line, std::regex(R"(BUY +LIMIT +1\.0 .*FILLED)"))) return true;
        return false;
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return position_qty(s, symbol) == qty_before + 1; }))
        << tui.screen();

    // The order form opens on the active symbol with its price prefilled from the quote.
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Price \d+\.\d\d)"));
    })) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();

    // `x` closes the selected position: an opposite market order for all of it, which fills and
    // leaves the position flat.
    const double to_close = position_qty(tui.screen(), symbol);
    ASSERT_FALSE(std::isnan(to_close) || to_close == 0.0) << tui.screen();
    tui.key("x");
    // The close's words, or already its end once it filled.
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return contains(s, "Closing " + symbol) || contains(s, "Closed " + symbol + " ");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return std::isnan(position_qty(s, symbol)); }))
        << tui.screen();

    // The order form: a marketable limit order fills, a market order fills, a far one is cancelled.
    const int orders_before = count_in_title(tui.screen(), "Orders");
    // A limit that far through the market asks first; y sends it.
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("1");
    tui.key("Tab");
    type_price(tui, "9999.00");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("above the ask")) << tui.screen();
    tui.key("y");
    ASSERT_TRUE(tui.wait_for_text("Sent: ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(send_from_form(tui, {.side_key = "s", .market = true})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return count_in_title(s, "Orders") >= orders_before + 2 && contains(s, "FILLED");
    })) << tui.screen();

    ASSERT_TRUE(place_far_limit_buy(tui)) << tui.screen();
    tui.key("Tab");
    ASSERT_TRUE(tui.wait_for_text(" 1.00 ")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) {
        return contains(row, " 1.00") && contains(row, "x:cancel");
    })) << tui.screen();
    tui.key("x");
    // The cancel's words, or already its end.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Cancelling ") || contains(s, "Cancelled ");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        for (const auto& line : lines_with(s, " 1.00 "))
            if (contains(line, "CANCELLED")) return true;
        return false;
    })) << tui.screen();

    // Switcher: the other paper account is taken, and the whole screen follows it: header,
    // figures, positions and orders are DU7654321's (its seeded SPY and QQQ, its MSFT order).
    const std::string equity_before = metric(tui.screen(), "Equity");
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Switched to DU7654321")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return header_has(s, "DU7654321") && !header_has(s, "DU1234567") && !std::isnan(position_qty(s, "SPY")) &&
               !std::isnan(position_qty(s, "QQQ")) && std::isnan(position_qty(s, "NVDA")) &&
               !lines_with(s, "MSFT").empty() && !metric(s, "Equity").empty() && metric(s, "Equity") != equity_before;
    })) << tui.screen();

    // Positions follow fills at once, not at the next poll (every 10 s, restarted by the switch):
    // a market buy of one, then a sell of one, each shows within two seconds.
    tui.key("Tab");  // back to the positions table
    ASSERT_TRUE(select_row(tui, [](const std::string& row) {
        return contains(row, "QQQ") && contains(row, "x:close");
    })) << tui.screen();
    const double qqq = position_qty(tui.screen(), "QQQ");
    for (const auto& [side_key, change] : {std::pair{"b", 1.0}, std::pair{"s", -1.0}}) {
        const double before = position_qty(tui.screen(), "QQQ");
        ASSERT_TRUE(send_from_form(tui, {.side_key = side_key, .market = true})) << tui.screen();
        EXPECT_TRUE(tui.wait_for([&](const std::string& s) { return position_qty(s, "QQQ") == before + change; }, 2s))
            << "the fill's position did not show within 2 s:\n"
            << tui.screen();
    }
    EXPECT_EQ(position_qty(tui.screen(), "QQQ"), qqq) << tui.screen();
    // An order after the switch goes to DU7654321, and the journal says so (checked below).
    ASSERT_TRUE(send_from_form(tui, {.price = "2.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text(" 2.00 ")) << tui.screen();

    // The popup opens on the current account, DU7654321: one row down is the live account.
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account "));
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Blocked: U1234567 is a live account (enable allow_live to trade live)"))
        << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Switch Account ")) << tui.screen();

    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();

    const auto db = world.journal_path();
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE limit_price = 1.0 AND status = 'CANCELLED'").empty());
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE status = 'FILLED'").empty());
    EXPECT_TRUE(contains(world.stderr_text(), "[ibkr] connecting to ")) << world.stderr_text();
    // The close went through the journal like any order: a market order against the whole position.
    const auto closes = query(db,
                              "SELECT side, quantity, outcome, account FROM sends WHERE source = 'close' AND "
                              "order_type = 'MARKET' AND symbol = '" +
                                  symbol + "'");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0][0], to_close > 0 ? "SELL" : "BUY");
    EXPECT_EQ(std::stod(closes[0][1]), std::abs(to_close));
    EXPECT_EQ(closes[0][2], "ok");
    EXPECT_EQ(closes[0][3], "DU1234567");
    // Every order names the account it went to, on both sides of the switch.
    EXPECT_EQ(query(db, "SELECT DISTINCT account FROM sends WHERE price = 2.0"),
              (std::vector<std::vector<std::string>>{{"DU7654321"}}));
    EXPECT_EQ(query(db, "SELECT DISTINCT account_id FROM orders WHERE limit_price = 2.0"),
              (std::vector<std::vector<std::string>>{{"DU7654321"}}));
    EXPECT_EQ(query(db, "SELECT DISTINCT account FROM sends WHERE symbol = 'QQQ'"),
              (std::vector<std::vector<std::string>>{{"DU7654321"}}));
}

}  // namespace
}  // namespace tessmoor::e2e
