// The status line of a trader's actions, read off the screen: a cancel, a close and moves of a
// working order are said to their end, naming the order as the table shows it and never the
// broker's id; the newest move is the one said; a slow broker's end comes late, and a broker that
// never confirms is said to at the deadline.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;

// The status: the start of the bottom line, up to the key help after it.
std::string status_of(const std::string& screen) {
    std::istringstream in(screen);
    std::string line;
    std::string last;
    while (std::getline(in, line))
        if (line.find_first_not_of(' ') != std::string::npos && !line.starts_with("__EXITED__")) last = line;
    const auto from = last.find_first_not_of(' ');
    if (from == std::string::npos) return "";
    last = last.substr(from);
    return last.substr(0, last.find("  "));
}

::testing::AssertionResult status_becomes(TmuxSession& tui, const std::string& text,
                                          std::chrono::milliseconds within = 15s) {
    if (tui.wait_for([&](const std::string& s) { return status_of(s) == text; }, within))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the status never read \"" << text << "\":\n" << tui.screen();
}

::testing::AssertionResult status_matches(TmuxSession& tui, const std::string& pattern,
                                          std::chrono::milliseconds within = 15s) {
    const std::regex re(pattern);
    if (tui.wait_for([&](const std::string& s) { return std::regex_match(status_of(s), re); }, within))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the status never matched " << pattern << ":\n" << tui.screen();
}

// Connected with a position selected: its symbol is the active one.
std::string connect_on_a_position(TmuxSession& tui) {
    if (!connect_broker(tui)) return "";
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) return "";
    tui.key("j");
    if (!tui.wait_for([](const std::string& s) { return !active_symbol(s).empty() && contains(s, "Bid "); })) return "";
    return active_symbol(tui.screen());
}

// Focus on `title`'s table, by Tab.
bool focus(TmuxSession& tui, const std::string& title) {
    const std::regex focused_title(" " + title + R"( \(\d+\) — Tab:switch )");
    for (int i = 0; i < 4; ++i) {
        if (tui.wait_for([&](const std::string& s) { return std::regex_search(s, focused_title); }, 1s)) return true;
        tui.key("Tab");
    }
    return false;
}

bool select_working_order(TmuxSession& tui, const std::string& price) {
    return focus(tui, "Orders") && select_row(tui, [&](const std::string& row) {
               return contains(row, " " + price + " ") && contains(row, "x:cancel");
           });
}

bool select_position_of(TmuxSession& tui, const std::string& symbol) {
    return focus(tui, "Positions") &&
           select_row(tui, [&](const std::string& row) { return contains(row, symbol) && contains(row, "x:close"); });
}

// x on a far limit buy cancels it: "Cancelled SYMBOL BUY 1 @ 1.00" once the stream shows it; x on
// the position closes it: "Closed SYMBOL QTY @ PRICE" once it has filled.
void cancel_and_close(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    World world("status-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    const std::string symbol = connect_on_a_position(tui);
    ASSERT_FALSE(symbol.empty()) << tui.screen();

    ASSERT_TRUE(order_shows(tui, "1.00"));
    ASSERT_TRUE(select_working_order(tui, "1.00")) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(status_becomes(tui, "Cancelled " + symbol + " BUY 1 @ 1.00"));

    ASSERT_TRUE(select_position_of(tui, symbol)) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(status_matches(tui, "Closed " + symbol + R"( \d+(\.\d+)? @ \d+\.\d\d)"));
    ASSERT_TRUE(quits_cleanly(tui));
}

TEST(DxTradeStatusFollow, ACancelAndACloseAreSaidToTheirEnd) {
    cancel_and_close("dxtrade");
}
TEST(IbkrStatusFollow, ACancelAndACloseAreSaidToTheirEnd) {
    cancel_and_close("ibkr");
}

// On dxTrade a slow platform answers the cancel late: its words stand until the end comes.
TEST(DxTradeStatusFollow, ASlowCancelIsSaidWhenItsEndComes) {
    World world("status-slow-dx");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    const std::string symbol = connect_on_a_position(tui);
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    ASSERT_TRUE(order_shows(tui, "1.00"));
    ASSERT_TRUE(select_working_order(tui, "1.00")) << tui.screen();
    ASSERT_TRUE(world.control(R"({"answers":{"/api/orders/cancel":{"delay_ms":1500}}})"));
    tui.key("x");
    // The platform cancels at once and answers late, so its stream may show the end before a
    // screen is read with the words of the cancel in flight: either stands first, never an id.
    ASSERT_TRUE(status_matches(tui, "Cancell(ing|ed) " + symbol + R"( BUY 1 @ 1\.00(…)?)"));
    ASSERT_TRUE(status_becomes(tui, "Cancelled " + symbol + " BUY 1 @ 1.00"));
    // The stream may show the end before the platform's answer: the answer still comes.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !header_has(s, " WAITING"); })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// Two moves of one working order and then an edit: each status names the order as it stood, and
// the latest price is the one left standing.
TEST(IbkrStatusFollow, MovesOfOneOrderSayTheLatest) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("status-moves", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    const std::string symbol = connect_on_a_position(tui);
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    ASSERT_TRUE(order_shows(tui, "1.00"));
    ASSERT_TRUE(select_working_order(tui, "1.00")) << tui.screen();

    tui.key("+");
    ASSERT_TRUE(status_becomes(tui, symbol + " BUY 1 @ 1.00 moved to 1.01"));
    ASSERT_TRUE(select_working_order(tui, "1.01")) << tui.screen();
    tui.key("+");
    ASSERT_TRUE(status_becomes(tui, symbol + " BUY 1 @ 1.01 moved to 1.02"));
    ASSERT_TRUE(select_working_order(tui, "1.02")) << tui.screen();

    // Replaced from the edit form: the status under it says the new price, not the older move.
    tui.key("e");
    ASSERT_TRUE(tui.wait_for_text(" Edit order ")) << tui.screen();
    type_price(tui, "1.10");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sent: ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Edit order ")) << tui.screen();
    ASSERT_TRUE(status_becomes(tui, symbol + " BUY 1 @ 1.02 moved to 1.10"));
    ASSERT_TRUE(select_working_order(tui, "1.10")) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(status_becomes(tui, "Cancelled " + symbol + " BUY 1 @ 1.10"));
    ASSERT_TRUE(quits_cleanly(tui));
}

// A cancel waits for TWS to confirm it: a slow gateway's end comes late, one that never confirms is
// said at the deadline. A close is taken when written; a gateway that never fills it is said to at
// the deadline too.
TEST(IbkrStatusFollow, ASlowGatewaysEndComesLateAndASilentOnesDeadlineIsSaid) {
    WorldOptions options;
    options.broker = "ibkr";
    options.broker_config = "request_timeout_s = 2\n";
    World world("status-silent", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    const std::string symbol = connect_on_a_position(tui);
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    ASSERT_TRUE(order_shows(tui, "1.00"));
    ASSERT_TRUE(order_shows(tui, "1.01"));

    ASSERT_TRUE(world.control(R"({"tws_answer_delay_ms":1500})"));
    ASSERT_TRUE(select_working_order(tui, "1.00")) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(status_becomes(tui, "Cancelling " + symbol + " BUY 1 @ 1.00…"));
    ASSERT_TRUE(status_becomes(tui, "Cancelled " + symbol + " BUY 1 @ 1.00"));

    ASSERT_TRUE(world.control(R"({"tws_answer_delay_ms":600000})"));
    ASSERT_TRUE(select_working_order(tui, "1.01")) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(status_becomes(tui, "Cancelling " + symbol + " BUY 1 @ 1.01…"));
    ASSERT_TRUE(status_becomes(tui, "cancel_order timed out after 2 s"));

    ASSERT_TRUE(world.control(R"({"tws_answer_delay_ms":0,"tws_hold_orders":true})"));
    ASSERT_TRUE(select_position_of(tui, symbol)) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(status_becomes(tui, "Closing " + symbol));
    ASSERT_TRUE(status_becomes(tui, "Close of " + symbol + " sent, no fill after 2 s — check the positions table"));
    ASSERT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
