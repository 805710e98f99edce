// The loop takes in every message for the screen as it comes. With refresh_ms at a minute the
// passes between keys come only from messages: the connection's result, the positions, the moving
// quote, an order's answer and its fill all reach the screen without a key pressed.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// The active symbol's quote line, e.g. "  AAPL  Bid 186.98 ×300  Ask 187.01 ×1200 ...".
std::string quote_line_of(const std::string& screen) {
    std::smatch m;
    static const std::regex line(R"(^  \S+  Bid [^\n]*)", std::regex::multiline);
    return std::regex_search(screen, m, line) ? m.str(0) : std::string();
}

void messages_reach_the_screen_without_a_key(const std::string& broker) {
    WorldOptions options;
    options.broker = broker;
    options.refresh_ms = 60'000;
    World world("loop-wake-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();

    tui.key("Down");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !quote_line_of(s).empty(); })) << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    const std::string first_quote = quote_line_of(tui.screen());
    // The market moves every 100 ms: the quote line changes with no key pressed.
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        const std::string now = quote_line_of(s);
        return !now.empty() && now != first_quote;
    })) << tui.screen();

    // Shift+! buys one at the ask: the answer and the fill come as messages.
    const int orders_before = count_in_title(tui.screen(), "Orders");
    tui.type("!");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        if (count_in_title(s, "Orders") <= orders_before) return false;
        for (const auto& line : lines_with(s, symbol))
            if (std::regex_search(line, std::regex(R"(BUY +LIMIT +1\.0 .*FILLED)"))) return true;
        return false;
    })) << tui.screen();
    EXPECT_TRUE(quits_cleanly(tui));
}

TEST(DxTradeLoopWake, MessagesReachTheScreenWithoutAKey) {
    messages_reach_the_screen_without_a_key("dxtrade");
}

TEST(IbkrLoopWake, MessagesReachTheScreenWithoutAKey) {
    messages_reach_the_screen_without_a_key("ibkr");
}

}  // namespace
}  // namespace tessmoor::e2e
