// Switching accounts as a trader does it, on each simulated broker: an order or a close pressed
// while the switch is under way is refused with nothing sent, afterwards each goes to the account
// the header names and is journalled under it; and a lost connection comes back on the account the
// trader was on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json body_json(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    if (at == std::string::npos) return json();
    return json::parse(response.substr(at + 4), nullptr, false);
}

// The account each order, close and cancel the platform received names, in arrival order:
// "order default:DEMO2", "close default:DEMO2", "cancel default:DEMO2".
std::vector<std::string> accounts_received(const World& world) {
    std::vector<std::string> out;
    const json log = body_json(sim_hook(world.dxtrade_url(), "GET", "/__sim/requests"));
    if (!log.is_array()) return out;
    for (const json& entry : log) {
        const std::string target = entry.value("target", "");
        if (target == "/api/orders/single" || target == "/api/positions/close") {
            const json body = json::parse(entry.value("body", ""), nullptr, false);
            const json& named = body.contains("positionKey") ? body["positionKey"] : body;
            out.push_back((target == "/api/orders/single" ? "order " : "close ") + named.value("accountId", ""));
        } else if (target.starts_with("/api/orders/cancel?accountId=")) {
            const auto from = std::string("/api/orders/cancel?accountId=").size();
            out.push_back("cancel " + target.substr(from, target.find('&') - from));
        }
    }
    return out;
}

// The header names `account` as the current one ("  DEMO2  PAPER").
bool header_names(const std::string& screen, const std::string& account) {
    return header_has(screen, "  " + account + "  PAPER");
}

// a, Down, Enter: the switch to the account below the current one.
::testing::AssertionResult switch_down(TmuxSession& tui) {
    tui.key("a");
    if (!tui.wait_for_text(" Switch Account ")) return ::testing::AssertionFailure() << tui.screen();
    tui.key("Down");
    tui.key("Enter");
    if (!tui.wait_for([](const std::string& s) { return s.find(" Switch Account ") == std::string::npos; }))
        return ::testing::AssertionFailure() << "the switcher stayed open:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// The first position selected and its symbol quoted: the hotkeys have an active symbol.
::testing::AssertionResult first_position_quoted(TmuxSession& tui) {
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; }))
        return ::testing::AssertionFailure() << "no positions:\n" << tui.screen();
    tui.type("jj");
    if (!tui.wait_for([](const std::string& s) { return !active_symbol(s).empty() && contains(s, "Bid "); }))
        return ::testing::AssertionFailure() << "no quote:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// How many placeOrder messages the simulated gateway has received.
std::size_t place_orders(const World& world) {
    const json log = body_json(sim_hook(world.dxtrade_url(), "GET", "/__sim/tws_requests"));
    std::size_t n = 0;
    if (log.is_array())
        for (const json& entry : log)
            if (entry.value("message", "") == "placeOrder") ++n;
    return n;
}

std::vector<std::string> journalled_accounts(const World& world) {
    std::vector<std::string> out;
    for (const auto& row : query(world.journal_path(), "SELECT account FROM sends ORDER BY id")) out.push_back(row[0]);
    return out;
}

// The platform's stream says the switch at once, its answer to the switch comes 4 s later: the
// header names the new account while the connector is still on the old one.
TEST(DxTradeAccountSwitch, OrderKeysWaitForASlowSwitchThenGoToTheAccountTheHeaderNames) {
    WorldOptions options;
    World world("acct-slow-switch", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO1"); })) << tui.screen();
    ASSERT_TRUE(world.control(R"({"answers":{"/api/accounts/switch":{"delay_ms":6000}}})"));
    sim_hook(world.dxtrade_url(), "DELETE", "/__sim/requests");

    ASSERT_TRUE(switch_down(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO2"); })) << tui.screen();
    ASSERT_TRUE(first_position_quoted(tui));
    ASSERT_FALSE(contains(tui.screen(), "Switched to ")) << "the switch answered early:\n" << tui.screen();
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Switching to DEMO2 — nothing sent")) << tui.screen();
    tui.type("X");
    tui.key("x");
    ASSERT_TRUE(tui.wait_for_text("Switching to DEMO2 — nothing sent")) << tui.screen();

    ASSERT_TRUE(tui.wait_for_text("Switched to default:DEMO2", 20s)) << tui.screen();
    EXPECT_TRUE(accounts_received(world).empty()) << "sent while switching";
    tui.type("!");
    ASSERT_TRUE(testing::wait_until([&] { return accounts_received(world).size() == 1; }, 20s)) << tui.screen();
    tui.type("X");
    ASSERT_TRUE(testing::wait_until([&] { return accounts_received(world).size() == 2; }, 20s)) << tui.screen();
    EXPECT_EQ(accounts_received(world), (std::vector<std::string>{"order default:DEMO2", "close default:DEMO2"}));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Closing ") || contains(s, "Closed "); }))
        << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_EQ(journalled_accounts(world), (std::vector<std::string>{"default:DEMO2", "default:DEMO2"}));
}

// After a switch, the stream is lost: the terminal comes back on the account it was on, and a cancel
// of one of its orders goes to that account.
TEST(DxTradeAccountSwitch, AReconnectComesBackOnTheAccountTheTraderWasOn) {
    WorldOptions options;
    options.broker_config = "auto_reconnect = true\n";
    World world("acct-reconnect", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(switch_down(tui));
    ASSERT_TRUE(tui.wait_for_text("Switched to default:DEMO2")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Orders") > 0; })) << tui.screen();

    ASSERT_TRUE(world.control(json{{"stream_close", {{"code", 1001}, {"reason", "going away"}}}}.dump()));
    ASSERT_TRUE(tui.wait_for_text("Connection lost — reconnecting in ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text("Reconnected after ", 30s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO2"); })) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "did not return")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Orders") > 0; })) << tui.screen();

    // A working order of the table, cancelled: the platform knows it in the account on screen.
    sim_hook(world.dxtrade_url(), "DELETE", "/__sim/requests");
    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Orders"));
    ASSERT_TRUE(select_row(tui, [](const std::string& row) { return contains(row, "x:cancel"); })) << tui.screen();
    tui.key("x");
    ASSERT_TRUE(testing::wait_until([&] { return !accounts_received(world).empty(); }, 20s)) << tui.screen();
    EXPECT_EQ(accounts_received(world), (std::vector<std::string>{"cancel default:DEMO2"}));
    ASSERT_TRUE(quits_cleanly(tui));
}

// The platform's requests whose target starts with `prefix`, in arrival order.
std::vector<json> requests_to(const World& world, const std::string& prefix) {
    std::vector<json> out;
    const json log = body_json(sim_hook(world.dxtrade_url(), "GET", "/__sim/requests"));
    if (log.is_array())
        for (const json& entry : log)
            if (entry.value("target", "").starts_with(prefix)) out.push_back(entry);
    return out;
}

// The switch is answered only after the connection was lost and came back (the stream never said
// it): its answer belongs to the lost connection and changes nothing on the screen of the new one.
TEST(DxTradeAccountSwitch, ASwitchAnsweredAfterTheReconnectChangesNothing) {
    WorldOptions options;
    options.broker_config = "auto_reconnect = true\n";
    World world("acct-late-switch", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    const int orders = count_in_title(tui.screen(), "Orders");
    constexpr std::int64_t kLate = 15000;
    ASSERT_TRUE(world.control(
        json{{"switch_unannounced", true}, {"answers", {{"/api/accounts/switch", {{"delay_ms", kLate}}}}}}.dump()));
    ASSERT_TRUE(switch_down(tui));
    ASSERT_TRUE(tui.wait_for_text("Switching to default:DEMO2…")) << tui.screen();
    ASSERT_TRUE(testing::wait_until(
        [&] { return requests_to(world, "/api/accounts/switch?accountId=default:DEMO2").size() == 1; }, 10s));
    const std::int64_t asked_at =
        requests_to(world, "/api/accounts/switch?accountId=default:DEMO2")[0].value("arrival_steady_ns", 0LL);
    ASSERT_TRUE(world.control(R"({"switch_unannounced":false,"answers":null})"));
    ASSERT_TRUE(world.control(json{{"stream_close", {{"code", 1001}, {"reason", "going away"}}}}.dump()));

    ASSERT_TRUE(tui.wait_for_text("Reconnected after ", 30s)) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), "the switch to DEMO2 did not finish; press a to switch again")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_names(s, "DEMO1"); })) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return count_in_title(s, "Orders") == orders; }))
        << tui.screen();
    ASSERT_LT(std::chrono::steady_clock::now().time_since_epoch().count(), asked_at + kLate * 1'000'000)
        << "the reconnect took longer than the switch's answer";

    // The platform answers the lost connection's switch at this moment; the lost connection, closed,
    // sends nothing after it (not even the order history the switch used to ask for).
    ASSERT_TRUE(testing::wait_until(
        [&] { return std::chrono::steady_clock::now().time_since_epoch().count() >= asked_at + kLate * 1'000'000; },
        20s));
    EXPECT_FALSE(tui.wait_for(
        [&](const std::string& s) {
            return contains(s, "Switching to default:DEMO2") || count_in_title(s, "Orders") != orders ||
                   !header_names(s, "DEMO1");
        },
        2s))
        << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
}

// IBKR: Enter in the switcher and an order key right behind it, as fast as tmux types them. The
// order is refused while the switch is under way, or goes after it; either way the account the
// journal files it under is the account TWS reports it in.
TEST(IbkrAccountSwitch, AnOrderRightAfterEnterIsJournalledUnderTheAccountItWentTo) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("acct-ibkr-storm", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(first_position_quoted(tui));
    const char* accounts[] = {"DU7654321", "DU1234567"};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string target = accounts[round % 2];
        tui.key("a");
        ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
        tui.key(round % 2 == 0 ? "Down" : "Up");
        tui.key("Enter");
        tui.type("!");
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
            return header_names(s, target) && !contains(s, "Switching to ") && !contains(s, "Sending: ");
        })) << tui.screen();
        const std::size_t before = place_orders(world);
        tui.type("!");
        ASSERT_TRUE(testing::wait_until([&] { return place_orders(world) == before + 1; }, 20s)) << tui.screen();
    }
    // Every order's report is in the journal before the program ends.
    const std::size_t sent = place_orders(world);
    const std::string counts =
        "SELECT count(*), count(*) FILTER (WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE "
        "o.order_id = s.broker_order_id)) FROM sends s WHERE s.broker_order_id IS NOT NULL";
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto rows = query(world.journal_path(), counts);
            return !rows.empty() && rows[0][0] == std::to_string(sent) && rows[0][1] == "0";
        },
        20s));
    ASSERT_TRUE(quits_cleanly(tui));

    // Every send's account against the account TWS reported its order in.
    const auto rows = query(world.journal_path(),
                            "SELECT s.broker_order_id, s.account, (SELECT o.account_id FROM orders o WHERE "
                            "o.order_id = s.broker_order_id ORDER BY o.rowid DESC LIMIT 1) FROM sends s "
                            "WHERE s.broker_order_id IS NOT NULL ORDER BY s.id");
    ASSERT_GE(rows.size(), 4u);
    for (const auto& row : rows) EXPECT_EQ(row[1], row[2]) << "order " << row[0];
}

}  // namespace
}  // namespace tessmoor::e2e
