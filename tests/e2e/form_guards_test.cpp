// Keys that must not trade on what the trader cannot see or did not mean: a screen too small to
// show the view, a form price left over from another symbol, a limit far through the market, and a
// second Enter on the form that stays open after a send.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// The order requests the simulated platform has received: new orders and closes.
int order_requests(const World& world) {
    const std::string response = sim_hook(world.dxtrade_url(), "GET", "/__sim/requests");
    const auto body_at = response.find("\r\n\r\n");
    if (body_at == std::string::npos) return -1;
    const auto log = nlohmann::json::parse(response.substr(body_at + 4), nullptr, false);
    if (!log.is_array()) return -1;
    int count = 0;
    for (const auto& entry : log) {
        const std::string target = entry.value("target", "");
        if (entry.value("method", "") == "POST" && (target == "/api/orders/single" || target == "/api/positions/close"))
            ++count;
    }
    return count;
}

// The order form's Price field as the screen shows it.
std::string form_price(const std::string& screen) {
    std::smatch m;
    static const std::regex price(R"(Price ([0-9.]*))");
    return std::regex_search(screen, m, price) ? m[1].str() : std::string();
}

// The bid the form's quote row shows for `symbol`.
std::string form_bid(const std::string& screen, const std::string& symbol) {
    std::smatch m;
    const std::regex bid("  " + symbol + "  Bid ([0-9.]+)");
    return std::regex_search(screen, m, bid) ? m[1].str() : std::string();
}

TEST(SmallScreen, KeysAreOffUntilTheViewFits) {
    World world("small");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for_text("Bid ")) << tui.screen();

    tui.resize(60, 20);
    ASSERT_TRUE(tui.wait_for_text("Terminal too small: 60×20, needs 80×24")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), "Keys are off — q quits")) << tui.screen();
    // A buy hotkey, close-half, close, x and the form's Enter: none may reach the platform.
    for (const char* k : {"!", "C", "X", "x", "b", "Enter"}) tui.key(k);

    tui.resize(140, 45);
    ASSERT_TRUE(tui.wait_for_text("Terminal too small — keys are off")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), " Order Entry ")) << tui.screen();
    EXPECT_EQ(order_requests(world), 0);

    // q still quits on the small screen.
    tui.resize(60, 20);
    ASSERT_TRUE(tui.wait_for_text("Terminal too small: 60×20")) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();
    EXPECT_EQ(order_requests(world), 0);
}

TEST(DxTradeFormGuards, PriceFollowsTheSymbolAndNothingGoesTwiceOrThroughTheMarketUnasked) {
    WorldOptions options;
    options.tick_ms = 0;  // the quotes stay where they are, so the form's price can be compared
    World world("form", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for_text("Bid ")) << tui.screen();
    const std::string first = active_symbol(tui.screen());
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, "QQQ");

    // The form opens with the active symbol's bid; the symbol replaced, the price follows it.
    tui.key("s");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return !form_price(s).empty(); })) << tui.screen();
    const std::string first_price = form_price(tui.screen());
    tui.key("BTab");  // back to Symbol
    for (int i = 0; i < 8; ++i) tui.key("BSpace");
    tui.type("QQQ");
    tui.key("Tab");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !form_bid(s, "QQQ").empty(); })) << tui.screen();
    tui.type("1");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return !form_price(s).empty() && form_price(s) == form_bid(s, "QQQ");
    })) << "the price stayed "
        << first_price << " of " << first << ":\n"
        << tui.screen();
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sent: ")) << tui.screen();
    ASSERT_TRUE(testing::wait_until([&] { return order_requests(world) == 1; }, 10s));

    // Enter again on the same ticket asks; n sends nothing.
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for(
        [](const std::string& s) {
            return std::regex_search(s, std::regex("Same order sent [0-9]+ s ago — send again\\? y/n"));
        },
        5s))
        << tui.screen();
    tui.key("n");
    ASSERT_TRUE(tui.wait_for_text("Not sent")) << tui.screen();

    // A sell limit far below the bid asks too.
    tui.key("Tab");  // Price
    type_price(tui, "185.21");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("below the bid")) << tui.screen();
    tui.key("n");
    ASSERT_TRUE(tui.wait_for_text("Not sent")) << tui.screen();
    EXPECT_EQ(order_requests(world), 1);
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
