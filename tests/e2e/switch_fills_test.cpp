// Orders the terminal sent on one account, still on their way or working when the trader switches
// to another: their reports and fills reach the journal rows of their own account, and never the
// table of the account on screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool header_names(const std::string& screen, const std::string& account) {
    return header_has(screen, "  " + account + "  PAPER");
}

::testing::AssertionResult first_position_quoted(TmuxSession& tui) {
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; }))
        return ::testing::AssertionFailure() << "no positions:\n" << tui.screen();
    tui.key("j");
    if (!tui.wait_for([](const std::string& s) { return !active_symbol(s).empty() && contains(s, "Bid "); }))
        return ::testing::AssertionFailure() << "no quote:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// Every send that created an order, with the order's latest journalled status in the send's own
// account and the send's fill price ("NULL" for none).
std::vector<std::vector<std::string>> sends_and_orders(const World& world) {
    return query(world.journal_path(),
                 "SELECT s.account, s.broker_order_id, s.outcome, "
                 "(SELECT o.status FROM orders o WHERE o.account_id IS s.account AND "
                 " (o.order_id = s.broker_order_id OR o.order_chain_id = s.broker_order_id) "
                 " ORDER BY o.id DESC LIMIT 1), s.fill_price "
                 "FROM sends s WHERE s.kind = 'new' ORDER BY s.id");
}

std::string rows_text(const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (const auto& cell : row) out += cell + " ";
        out += "\n";
    }
    return out;
}

// Every send answered ok, its order journalled FILLED in its account, and the fill on its row.
bool all_filled(const std::vector<std::vector<std::string>>& rows, std::size_t sends) {
    if (rows.size() != sends) return false;
    for (const auto& row : rows)
        if (row[2] != "ok" || row[3] != "FILLED" || row[4] == "NULL") return false;
    return true;
}

// dxTrade on a slow platform: two buys at the ask on DEMO1 are still in their pre-check when the
// trader switches to DEMO2, so the platform takes (and fills) them on DEMO1 while its stream is
// already on DEMO2.
TEST(DxTradeSwitchFills, OrdersInFlightAcrossASwitchReachTheirJournalRows) {
    World world("switch-fills-dx");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO1"); })) << tui.screen();
    ASSERT_TRUE(first_position_quoted(tui));
    ASSERT_TRUE(world.control(R"({"answers":{"/api/prospectiveMetrics/orders/single":{"delay_ms":900}}})"));

    tui.type("!");
    tui.type("!");
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Switched to default:DEMO2", 20s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO2"); })) << tui.screen();
    // Both sends answered (the platform has them), on the account they went to.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto rows = sends_and_orders(world);
            return rows.size() == 2 && rows[0][2] != "pending" && rows[1][2] != "pending";
        },
        20s))
        << rows_text(sends_and_orders(world));
    for (const auto& row : sends_and_orders(world)) EXPECT_EQ(row[0], "default:DEMO1") << rows_text({row});
    const int shown = count_in_title(tui.screen(), "Orders");

    EXPECT_TRUE(testing::wait_until([&] { return all_filled(sends_and_orders(world), 2); }, 30s))
        << rows_text(sends_and_orders(world));
    // The screen stays on DEMO2, its table without DEMO1's orders.
    EXPECT_TRUE(header_names(tui.screen(), "DEMO2")) << tui.screen();
    EXPECT_EQ(count_in_title(tui.screen(), "Orders"), shown) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// dxTrade: a limit buy on DEMO1 still working when the trader switches to DEMO2; the market then
// comes down through it and the platform fills it on DEMO1.
TEST(DxTradeSwitchFills, AWorkingOrderFilledAfterASwitchReachesItsJournalRow) {
    WorldOptions options;
    options.tick_ms = 0;
    World world("switch-fills-dx-working", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO1"); })) << tui.screen();
    ASSERT_TRUE(first_position_quoted(tui));
    const std::string symbol = active_symbol(tui.screen());
    const auto quote = [&](const char* bid, const char* ask) {
        return world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": )" + bid + R"(, "ask": )" +
                             ask + "}}");
    };
    ASSERT_TRUE(quote("100.00", "100.02"));
    ASSERT_TRUE(order_shows(tui, "99.00"));
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto rows = sends_and_orders(world);
            return rows.size() == 1 && rows[0][3] == "WORKING";
        },
        20s))
        << rows_text(sends_and_orders(world));

    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return header_names(s, "DEMO2") && contains(s, "Switched to default:DEMO2");
    })) << tui.screen();
    const int shown = count_in_title(tui.screen(), "Orders");
    ASSERT_TRUE(quote("98.50", "98.60"));

    EXPECT_TRUE(testing::wait_until([&] { return all_filled(sends_and_orders(world), 1); }, 30s))
        << rows_text(sends_and_orders(world));
    EXPECT_EQ(sends_and_orders(world)[0][0], "default:DEMO1");
    EXPECT_TRUE(header_names(tui.screen(), "DEMO2")) << tui.screen();
    EXPECT_EQ(count_in_title(tui.screen(), "Orders"), shown) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// IBKR: TWS holds the two buys sent on DU1234567 until the trader has switched to DU7654321, then
// takes and fills them: their reports still reach the journal rows of DU1234567.
TEST(IbkrSwitchFills, OrdersHeldAcrossASwitchReachTheirJournalRows) {
    WorldOptions options;
    options.broker = "ibkr";
    options.sim_args = {"--tws-hold-orders"};
    World world("switch-fills-ib", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DU1234567"); })) << tui.screen();
    ASSERT_TRUE(first_position_quoted(tui));

    tui.type("!");
    tui.type("!");
    ASSERT_TRUE(testing::wait_until([&] { return sends_and_orders(world).size() == 2; }, 20s))
        << rows_text(sends_and_orders(world));
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return header_names(s, "DU7654321") && contains(s, "Switched to DU7654321");
    })) << tui.screen();
    const int shown = count_in_title(tui.screen(), "Orders");
    ASSERT_TRUE(world.control(R"({"tws_hold_orders":false})"));

    EXPECT_TRUE(testing::wait_until([&] { return all_filled(sends_and_orders(world), 2); }, 30s))
        << rows_text(sends_and_orders(world));
    for (const auto& row : sends_and_orders(world)) EXPECT_EQ(row[0], "DU1234567") << rows_text({row});
    EXPECT_TRUE(header_names(tui.screen(), "DU7654321")) << tui.screen();
    EXPECT_EQ(count_in_title(tui.screen(), "Orders"), shown) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
