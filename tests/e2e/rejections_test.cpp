// Rejections and notices as a trader meets them. On IBKR: an order TWS refuses with an error
// notice alone ends rejected on screen and in the journal, also when the gateway answers late; a
// bracket whose stop is refused says loudly that the position is not protected; TWS losing its
// link to IB shows in the header and refuses orders until the link is back; a rate notice shows;
// an order placed elsewhere follows the gateway once cancelled, and a cancel the gateway cannot
// find says so at once. On dxTrade a place answer carrying a rejection reason is a rejection.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;

const std::string kOffTick = "The price does not conform to the minimum price variation for this contract.";

bool row_of(const std::string& screen, const std::string& symbol, const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : lines_with(screen, symbol))
        if (std::regex_search(line, re)) return true;
    return false;
}

bool matches(const std::string& screen, const std::string& pattern) {
    return std::regex_search(screen, std::regex(pattern));
}

// Connected to the simulated gateway, with a position's symbol active.
::testing::AssertionResult ibkr_ready(TmuxSession& tui) {
    if (auto connected = connect_broker(tui); !connected) return connected;
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; }))
        return ::testing::AssertionFailure() << "no positions:\n" << tui.screen();
    tui.type("jj");
    if (!tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); }))
        return ::testing::AssertionFailure() << "no active symbol:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// The order form filled and sent, left open: its answer stays readable in it.
void send_form(TmuxSession& tui, const std::string& quantity, const std::string& price) {
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type(quantity);
    tui.key("Tab");
    type_price(tui, price);
    tui.key("Enter");
}

TEST(IbkrRejections, AnOrderRefusedByANoticeAloneEndsRejectedEvenWhenTheAnswerIsLate) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("ibkr-reject-notice", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(ibkr_ready(tui));
    const std::string symbol = active_symbol(tui.screen());

    // The gateway is slow: the notice comes after the terminal has said the order went out.
    ASSERT_TRUE(world.control(
        json{{"tws_answer_delay_ms", 400}, {"tws_reject", {{"order_type", "LMT"}, {"code", 110}, {"text", kOffTick}}}}
            .dump()));
    ASSERT_TRUE(send_from_form(tui, {.price = "1.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return matches(s, R"(Order \d+ rejected — TWS error 110: The price does not conform)") &&
               row_of(s, symbol, R"(BUY +LIMIT +1\.0 +1\.00 .*REJECTED)");
    })) << tui.screen();
    // A later key keeps the rejection as the status; nothing says the order is working.
    tui.key("Tab");
    ASSERT_TRUE(tui.wait_for_text("rejected — TWS error 110")) << tui.screen();
    EXPECT_FALSE(row_of(tui.screen(), symbol, R"(BUY +LIMIT +1\.0 +1\.00 .*WORKING)")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));

    const auto sends =
        query(world.journal_path(), "SELECT outcome, answer, broker_order_id FROM sends WHERE kind = 'new'");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0][0], "rejected");
    EXPECT_TRUE(contains(sends[0][1], "TWS error 110: " + kOffTick)) << sends[0][1];
    const auto orders = query(world.journal_path(), "SELECT status FROM orders WHERE order_id = '" + sends[0][2] +
                                                        "' ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0][0], "REJECTED");
}

constexpr const char* kBracketHotkey = R"(
[[hotkeys]]
key = "Shift+B"
action = "limit_buy"
risk = 50.0
stop_offset = 0.20
target_offset = 0.40
)";

TEST(IbkrRejections, ABracketWhoseStopIsRefusedSaysThePositionIsNotProtected) {
    WorldOptions options;
    options.broker = "ibkr";
    options.tick_ms = 0;
    options.extra_config = kBracketHotkey;
    World world("ibkr-reject-stop", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(200, 45);  // the whole warning in one status line
    ASSERT_TRUE(ibkr_ready(tui));
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_TRUE(world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.00, "ask": 100.02}})"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.02")) << tui.screen();
    ASSERT_TRUE(world.control(json{{"tws_reject", {{"order_type", "STP"}, {"code", 110}, {"text", kOffTick}}}}.dump()));

    tui.type("B");
    const std::regex loud(R"(Bracket (\d+): stop (\d+) rejected — TWS error 110: The price does not conform to the )"
                          R"(minimum price variation for this contract\. — position NOT protected)");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return std::regex_search(s, loud) && row_of(s, symbol, R"(BUY +LIMIT +250\.0 +100\.02 .*FILLED)") &&
               row_of(s, "└ " + symbol, R"(SELL +STOP +250\.0 +@99\.82 .*REJECTED)") &&
               row_of(s, "└ " + symbol, R"(SELL +LIMIT +250\.0 +100\.42 .*WORKING)") && !contains(s, " WAITING ");
    })) << tui.screen();
    // The place answer ("Bracket … submitted") has come meanwhile: it does not hide the warning.
    EXPECT_TRUE(std::regex_search(tui.screen(), loud)) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));

    const auto rows =
        query(world.journal_path(), "SELECT order_type, outcome, answer LIKE '%TWS error 110%' FROM sends ORDER BY id");
    const std::vector<std::vector<std::string>> want = {
        {"LIMIT", "ok", "0"}, {"LIMIT", "ok", "0"}, {"STOP", "rejected", "1"}};
    EXPECT_EQ(rows, want);
}

TEST(IbkrRejections, TwsLosingItsLinkToIbShowsAndRefusesOrdersUntilItIsBack) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("ibkr-link-lost", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(200, 45);  // TWS's texts are long
    ASSERT_TRUE(ibkr_ready(tui));
    const auto notice = [&](int code, const std::string& text) {
        return world.control(json{{"tws_notice", {{"id", -1}, {"code", code}, {"text", text}}}}.dump());
    };

    for (const auto& [lost, back] : {std::pair{1100, 1102}, std::pair{2110, 1101}}) {
        SCOPED_TRACE(lost);
        ASSERT_TRUE(notice(lost, "Connectivity between IB and Trader Workstation has been lost."));
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
            return header_has(s, " TWS LOST IB") && !header_has(s, " CONNECTED") &&
                   contains(s, "TWS has lost its connection to IB (TWS error " + std::to_string(lost));
        })) << tui.screen();
        ASSERT_TRUE(sim_hook(world.dxtrade_url(), "DELETE", "/__sim/tws_requests").starts_with("HTTP/1.1 2"));
        send_form(tui, "1", "1.00");
        ASSERT_TRUE(tui.wait_for_text("Not sent: TWS has lost its connection to IB (TWS error " + std::to_string(lost)))
            << tui.screen();
        ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
        if (lost == 2110) {
            // Nor is a working order moved: a replacement is an order TWS must pass on too.
            tui.key("Tab");
            ASSERT_TRUE(focused(tui, "Orders")) << tui.screen();
            ASSERT_TRUE(select_row(tui, [](const std::string& row) { return contains(row, " 1.01 "); }))
                << tui.screen();
            tui.key("+");
            ASSERT_TRUE(tui.wait_for_text("Not moved: ")) << tui.screen();
            EXPECT_TRUE(contains(tui.screen(), "TWS has lost its connection to IB")) << tui.screen();
            tui.key("Tab");  // back to the positions
        }
        const std::string log = sim_hook(world.dxtrade_url(), "GET", "/__sim/tws_requests");
        EXPECT_FALSE(contains(log, "placeOrder")) << log;

        ASSERT_TRUE(notice(back, "Connectivity between IB and Trader Workstation has been restored."));
        ASSERT_TRUE(tui.wait_for([](const std::string& s) {
            return header_has(s, " CONNECTED") && contains(s, "TWS is connected to IB again");
        })) << tui.screen();
        ASSERT_TRUE(order_shows(tui, lost == 1100 ? "1.01" : "1.02"));
    }

    ASSERT_TRUE(notice(100, "Max rate of messages per second has been exceeded:max=50 rec=51"));
    ASSERT_TRUE(tui.wait_for_text("TWS refused messages sent too fast (TWS error 100: Max rate of messages"))
        << tui.screen();
    EXPECT_TRUE(header_has(tui.screen(), " CONNECTED")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

TEST(IbkrRejections, AnOrderPlacedElsewhereFollowsTheGatewayAndAnUnknownCancelSaysSoAtOnce) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("ibkr-foreign-cancel", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    // The account's AAPL order was entered outside this terminal.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return row_of(s, "AAPL", "LIMIT .*WORKING"); }))
        << tui.screen();
    tui.key("F9");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Cancelling 1 order: 1 done, 0 failed, 0 waiting") &&
               row_of(s, "AAPL", "LIMIT .*CANCELLED");
    })) << tui.screen();

    // An order TWS lists but no longer holds: its cancel is answered "not found" at once.
    ASSERT_TRUE(world.control(json{
        {"tws_send", json::array({{{"open_order", {{"order_id", -990001}, {"symbol", "MSFT"}, {"limit", 3.33}}}}})}}
                                  .dump()));
    ASSERT_TRUE(tui.wait_for_text(" 3.33 ")) << tui.screen();
    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Orders")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) { return contains(row, " 3.33 "); })) << tui.screen();
    const auto start = std::chrono::steady_clock::now();
    tui.key("x");
    const auto took =
        time_until(tui, "TWS error 10147: OrderId -990001 that needs to be cancelled is not found.", start, 30s);
    ASSERT_TRUE(took) << tui.screen();
    EXPECT_LT(took->count(), 5000) << "the gateway's answer showed only after " << took->count() << " ms";
    EXPECT_FALSE(contains(tui.screen(), "timed out")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
    const auto cancels = query(world.journal_path(), "SELECT outcome FROM sends WHERE kind = 'cancel' ORDER BY id");
    const std::vector<std::vector<std::string>> want = {{"ok"}, {"error"}};
    EXPECT_EQ(cancels, want);
}

TEST(DxTradeRejections, APlaceAnswerWithARejectReasonIsARejection) {
    World world("dxtrade-reject");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("100000");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Rejected: Insufficient buying power")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "Sent: ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
    const auto sends = query(world.journal_path(), "SELECT outcome, answer FROM sends");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0][0], "rejected");
    EXPECT_TRUE(sends[0][1].starts_with("Rejected: Insufficient buying power")) << sends[0][1];
}

}  // namespace
}  // namespace tessmoor::e2e
