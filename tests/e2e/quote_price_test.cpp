// The price the order form fills in is the price a hotkey sends: with the ask withdrawn (TWS's
// "no price now"), a buy has no price to fill in, not the last trade; a sell still takes the bid.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace quote_price {

using nlohmann::json;

// Sends TWS price ticks for `symbol`, then a last price of `marker`, and waits until the screen
// shows the marker: every tick before it has been read.
::testing::AssertionResult ticks_read(World& world, TmuxSession& tui, const std::string& symbol,
                                      const std::vector<std::pair<int, std::string>>& ticks,
                                      const std::string& marker) {
    json items = json::array();
    for (const auto& [field, price] : ticks)
        items.push_back({{"tick", {{"symbol", symbol}, {"field", field}, {"price", price}}}});
    items.push_back({{"tick", {{"symbol", symbol}, {"field", 4}, {"price", marker}}}});
    if (!world.control(json{{"tws_send", items}}.dump())) return ::testing::AssertionFailure() << "control refused";
    if (!tui.wait_for_text("Last " + marker)) return ::testing::AssertionFailure() << "never read:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// The order form's Price field on its line of fields; nothing while no form shows.
std::optional<std::string> form_price(const std::string& screen) {
    std::smatch m;
    static const std::regex price(R"(Symbol \S+ +Qty \S* +Price ([0-9.]*))");
    if (!std::regex_search(screen, m, price)) return std::nullopt;
    return m[1].str();
}

TEST(IbkrQuotePrice, TheFormFillsInWhatAHotkeyWouldSend) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("qprice", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    ASSERT_TRUE(world.control(R"({"tws_quotes_frozen": true})"));

    ASSERT_TRUE(ticks_read(world, tui, symbol, {{1, "41.20"}, {2, "-1"}}, "41.55"));
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("No quote for " + symbol + " — press r")) << tui.screen();

    tui.key("b");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return form_price(s).has_value(); })) << tui.screen();
    EXPECT_EQ(form_price(tui.screen()), "") << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();

    tui.key("s");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return form_price(s).has_value(); })) << tui.screen();
    EXPECT_EQ(form_price(tui.screen()), "41.20") << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();

    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(query(world.journal_path(), "SELECT price FROM sends").empty());
}

// A hotkey's order held for the trader's y goes at the quote of its key: once that quote has grown
// older than max_quote_age_ms by the y, the order is refused and nothing reaches the broker.
TEST(IbkrQuotePrice, AQuoteGrownOldBeforeTheYIsNotTradedOn) {
    WorldOptions options;
    options.broker = "ibkr";
    options.extra_config = "[risk]\nmax_quote_age_ms = 3000\nconfirm_above_value = 1\n";
    World world("qage", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    ASSERT_TRUE(world.control(R"({"tws_quotes_frozen": true})"));
    ASSERT_TRUE(ticks_read(world, tui, symbol, {{1, "41.20"}, {2, "41.30"}}, "41.25"));

    // A sell adds to the short this account holds: an order that needs the trader's y.
    tui.key("M-1");
    ASSERT_TRUE(tui.wait_for_text("Send sell " + symbol)) << tui.screen();
    // The quote line says when the quote stopped moving for more than a few seconds: by then it
    // is past the 3 s the configuration allows.
    ASSERT_TRUE(tui.wait_for_text("s old", std::chrono::seconds(30))) << tui.screen();
    tui.type("y");
    ASSERT_TRUE(tui.wait_for_text("Risk: the quote for " + symbol + " is ")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), "max_quote_age_ms is 3000")) << tui.screen();

    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(query(world.journal_path(), "SELECT price FROM sends").empty());
}

}  // namespace quote_price
}  // namespace tessmoor::e2e
