// The row a key acts on is the row the trader sees highlighted: after connecting nothing is, the
// first ↓ highlights the first row, Tab onto the orders table its first row, and x cancels that
// order. The order form's Tab
// follows its fields as drawn, and an edit cannot change the order's side.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

std::vector<std::string> screen_lines(const std::string& screen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        lines.push_back(screen.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The first row of the orders table as drawn (the line under its header), or "".
std::string first_order_row(const std::string& screen) {
    const auto lines = screen_lines(screen);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find(" Orders (") == std::string::npos) continue;
        for (std::size_t j = i + 1; j + 1 < lines.size(); ++j)
            if (contains(lines[j], "Symbol") && contains(lines[j], "Status")) return lines[j + 1];
    }
    return "";
}

// The text of a table row without its box and padding, to compare a highlighted row (read from the
// styled screen) with a plain one.
std::string cells(const std::string& row) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row.compare(i, 3, "│") == 0) {
            i += 2;
            space = true;
            continue;
        }
        if (row[i] == ' ') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += row[i];
    }
    return out;
}

// The first row of the positions table as drawn, or "".
std::string first_position_row(const std::string& screen) {
    const auto lines = screen_lines(screen);
    for (std::size_t i = 0; i + 2 < lines.size(); ++i)
        if (lines[i].find(" Positions (") != std::string::npos) return lines[i + 2];
    return "";
}

// The limit price and symbol of an orders-table row ("AAPL BUY LIMIT 1.0 1.22 ..." → "AAPL", "1.22").
std::pair<std::string, std::string> symbol_and_limit(const std::string& row) {
    std::smatch m;
    static const std::regex re(R"(^(\S+) (BUY|SELL) \S+ \S+ (\S+) )");
    const std::string text = cells(row);
    if (std::regex_search(text, m, re)) return {m[1], m[3]};
    return {"", ""};
}

void first_down_cancels_the_first_order(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    World world("select-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 50);
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    // Nothing is highlighted after connecting, so nothing is selected.
    EXPECT_TRUE(tui.selected_rows().empty()) << tui.styled_screen();

    // The first ↓ highlights the first position; then two working orders far below the market.
    tui.key("Down");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); })) << tui.screen();
    ASSERT_EQ(tui.selected_rows().size(), 1u) << tui.styled_screen();
    EXPECT_EQ(cells(tui.selected_rows()[0]), cells(first_position_row(tui.screen()))) << tui.styled_screen();
    ASSERT_TRUE(order_shows(tui, "1.11"));
    ASSERT_TRUE(order_shows(tui, "1.22"));

    // Tab onto the orders table selects its first row, and highlights it.
    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Orders")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string&) {
        for (const auto& row : tui.selected_rows())
            if (contains(row, "x:cancel")) return true;
        return false;
    })) << tui.styled_screen();
    const std::string first = first_order_row(tui.screen());
    std::string highlighted;
    for (const auto& row : tui.selected_rows())
        if (contains(row, "x:cancel")) highlighted = row;
    EXPECT_EQ(cells(highlighted), cells(first)) << tui.screen();
    const auto [symbol, limit] = symbol_and_limit(first);
    ASSERT_FALSE(limit.empty()) << first;

    tui.key("x");
    // The cancel's words, or already its end when the broker was quick.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Cancelling ") || contains(s, "Cancelled ");
    })) << tui.screen();
    const std::regex cancelled(symbol + R"( +BUY +LIMIT +\S+ +)" +
                               std::regex_replace(limit, std::regex(R"(\.)"), "\\.") + R"( .*CANCEL)");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return std::regex_search(s, cancelled); })) << tui.screen();
    // The other order of the two is still working.
    const std::string other = limit == "1.22" ? " 1.11 " : " 1.22 ";
    if (limit == "1.22" || limit == "1.11") {
        for (const auto& line : lines_with(tui.screen(), other)) EXPECT_FALSE(contains(line, "CANCEL")) << line;
    }
    ASSERT_TRUE(quits_cleanly(tui));
}

TEST(DxTradeSelection, TheFirstDownSelectsTheFirstRowAndXCancelsIt) {
    first_down_cancels_the_first_order("dxtrade");
}

TEST(IbkrSelection, TheFirstDownSelectsTheFirstRowAndXCancelsIt) {
    first_down_cancels_the_first_order("ibkr");
}

// The line of the order form that holds `label`, or "".
std::string form_line(const std::string& screen, const std::string& label) {
    for (const auto& line : screen_lines(screen))
        if (contains(line, label)) return line;
    return "";
}

// Digits typed after a Tab from the price go to the field drawn next: the stop loss.
TEST(IbkrSelection, DigitsAfterTheFormsPriceLandInTheStopLoss) {
    WorldOptions options;
    options.broker = "ibkr";
    options.tick_ms = 0;
    World world("select-form", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 50);
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.key("Down");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); })) << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.00, "ask": 100.02}})"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.02")) << tui.screen();

    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(form_line(s, "Price "), "100.02"); }))
        << tui.screen();
    tui.type("1");
    tui.key("Tab");  // Price, filled from the ask
    tui.key("Tab");
    tui.type("99.5");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(form_line(s, "Stop loss "), "99.5"); }))
        << tui.screen();
    EXPECT_TRUE(contains(form_line(tui.screen(), "Price "), "100.02")) << tui.screen();
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sent: Bracket ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return std::regex_search(s, std::regex(R"(SELL +STOP +1\.0 +@99\.50 )"));
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// An edit shows the order's side as fixed: the key that would toggle it changes nothing, and the
// replacement goes through instead of being refused for a changed side.
TEST(IbkrSelection, AnEditCannotToggleTheSide) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("select-edit", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 50);
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.key("Down");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); })) << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_TRUE(order_shows(tui, "1.00"));

    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Orders")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) {
        return contains(row, " 1.00 ") && contains(row, "x:cancel");
    })) << tui.screen();
    tui.key("e");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Edit order \d+)"));
    })) << tui.screen();
    EXPECT_FALSE(contains(form_line(tui.screen(), "Side "), "SELL")) << tui.screen();
    type_price(tui, "1.01");
    tui.key("Tab");    // the field after the price
    tui.key("Space");  // toggles what it can, never the side
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Sent: Order \d+ replaced)")) || contains(s, "Not sent");
    })) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "Not sent")) << tui.screen();
    EXPECT_FALSE(contains(form_line(tui.screen(), "Side "), "SELL")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Edit order ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        for (const auto& line : lines_with(s, symbol))
            if (std::regex_search(line, std::regex(R"(BUY +LIMIT +1\.0 +1\.01 )"))) return true;
        return false;
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
