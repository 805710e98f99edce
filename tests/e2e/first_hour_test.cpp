// Faults a trader met in the first hour, end to end on the simulated platform: the cursor stays
// on the row the trader chose when the rows move under it, and a refresh never empties a table.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// The selected row of the orders table (the focused table's selected row carries x:cancel).
std::string selected_order_row(TmuxSession& tui) {
    for (const auto& row : tui.selected_rows())
        if (contains(row, "x:cancel") || contains(row, "CANCEL") || contains(row, "FILLED")) return row;
    return "";
}

// HH:MM:SS of the clock now, in UTC, as the orders table shows times.
std::string utc_clock() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

// The Time cell of the row holding `price` ("HH:MM:SS"), or "".
std::string time_of(const std::string& screen, const std::string& price) {
    for (const auto& line : lines_with(screen, price)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"((\d\d:\d\d:\d\d))"))) return m[1];
    }
    return "";
}

// The orders table re-sorts when an order changes (newest first): after x cancelled an order it
// moved to the top, and the cursor stayed at its old place — on another working order, which the
// next x would have cancelled. The cursor follows the order.
TEST(DxTradeFirstHour, TheCursorFollowsTheOrderWhenTheTableReSorts) {
    World world("first-hour-cursor");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();

    // Two working orders far from the market, the second newer than the first by a second at least.
    ASSERT_TRUE(send_from_form(tui, {.price = "1.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !time_of(s, " 1.00 ").empty(); })) << tui.screen();
    const std::string first_time = time_of(tui.screen(), " 1.00 ");
    ASSERT_TRUE(testing::wait_until([&] { return utc_clock() != first_time; }, 3s, 20ms));
    ASSERT_TRUE(send_from_form(tui, {.price = "2.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !time_of(s, " 2.00 ").empty(); })) << tui.screen();
    const std::string second_time = time_of(tui.screen(), " 2.00 ");
    ASSERT_TRUE(testing::wait_until([&] { return utc_clock() != second_time; }, 3s, 20ms));

    // Select the older one (below the newer) and cancel it: it changes, so it moves to the top.
    tui.key("Tab");
    ASSERT_TRUE(tui.wait_for([&](const std::string&) { return contains(selected_order_row(tui), "x:cancel"); }))
        << tui.screen();
    for (int i = 0; i < 40 && !contains(selected_order_row(tui), " 1.00 "); ++i) {
        const std::string before = selected_order_row(tui);
        tui.key("Down");
        testing::wait_until([&] { return selected_order_row(tui) != before; }, 2s, 20ms);
    }
    ASSERT_TRUE(contains(selected_order_row(tui), " 1.00 ")) << tui.screen();
    tui.key("x");
    // The cancel's words, or already its end.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Cancelling ") || contains(s, "Cancelled ");
    })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string&) {
        const std::string row = selected_order_row(tui);
        return contains(row, " 1.00 ") && contains(row, "CANCEL");
    })) << tui.screen();

    // x again acts on the order the trader sees selected — the cancelled one — not on the other.
    tui.key("x");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Order already CANCEL"); })) << tui.screen();
    for (const auto& line : lines_with(tui.screen(), " 2.00 ")) EXPECT_FALSE(contains(line, "CANCEL")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// dxTrade delivers positions and orders on its stream; r used to apply the empty lists its REST
// fetches answer with, and the positions table read "Positions (0)" until the next fill.
TEST(DxTradeFirstHour, RefreshLeavesThePositionsAsTheyAre) {
    World world("first-hour-refresh");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    const int positions = count_in_title(tui.screen(), "Positions");
    const int orders = count_in_title(tui.screen(), "Orders");
    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
    EXPECT_EQ(count_in_title(tui.screen(), "Positions"), positions) << tui.screen();
    EXPECT_GE(count_in_title(tui.screen(), "Orders"), orders) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
