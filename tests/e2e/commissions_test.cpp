// Executions and commissions on IBKR end to end, against the simulated gateway: a round trip (buy,
// then sell) shows its realised P&L in the orders table and leaves both fills with their
// commissions in the journal's executions table; a fill made while the terminal was disconnected
// reaches the journal once the terminal is back, once; the journal subcommands read it all.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace commissions {

using namespace std::chrono_literals;

// Runs `tessmoor-tui journal …`; its standard output, and its exit status after "rc=".
struct CommandRun {
    std::string out;
    int status = -1;
};
CommandRun journal_command(const std::string& words) {
    const std::string text = testing::run_capture(testing::shell_quote(TESSMOOR_TUI_PATH) + " journal " + words +
                                                  " 2>/dev/null; echo \"rc=$?\"");
    CommandRun run;
    const auto at = text.rfind("rc=");
    if (at == std::string::npos) return run;
    run.out = text.substr(0, at);
    run.status = std::stoi(text.substr(at + 3));
    return run;
}

bool row_shows(const std::string& screen, const std::string& symbol, const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : lines_with(screen, symbol))
        if (std::regex_search(line, re)) return true;
    return false;
}

// Adds QQQ to the watchlist by search, which makes it the active symbol: the account holds
// nothing of it (the seeded positions of DU1234567 are NVDA and SPY), so that the round trip opens
// and closes a position of its own.
::testing::AssertionResult watch_unheld_symbol(TmuxSession& tui, std::string& symbol) {
    tui.key("/");
    if (!tui.wait_for_text(" Add to watchlist ")) return ::testing::AssertionFailure() << tui.screen();
    tui.type("QQ");
    tui.key("Enter");
    if (!tui.wait_for_text("Enter:add")) return ::testing::AssertionFailure() << tui.screen();
    tui.key("Enter");
    if (!tui.wait_for([](const std::string& s) { return active_symbol(s) == "QQQ"; }))
        return ::testing::AssertionFailure() << "QQQ is not active:\n" << tui.screen();
    symbol = "QQQ";
    return ::testing::AssertionSuccess();
}

bool set_quote(World& world, const std::string& symbol, const std::string& bid, const std::string& ask) {
    return world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": )" + bid + R"(, "ask": )" + ask +
                         "}}");
}

// The executions table's rows of `symbol`: exec_id, side, quantity, price, commission, its
// currency, realized_pnl.
std::vector<std::vector<std::string>> executions_of(const fs::path& db, const std::string& symbol) {
    return query(db,
                 "SELECT exec_id, side, quantity, price, commission, commission_currency, realized_pnl FROM "
                 "executions WHERE symbol = '" +
                     symbol + "' ORDER BY time, exec_id");
}

TEST(IbkrCommissions, RoundTripShowsRealisedPnlAndAFillWhileAwayIsJournalledOnce) {
    WorldOptions options;
    options.broker = "ibkr";
    options.tick_ms = 0;
    World world("ibkr-commissions", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    std::string symbol;
    ASSERT_TRUE(watch_unheld_symbol(tui, symbol));
    ASSERT_TRUE(set_quote(world, symbol, "100.00", "100.02"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.02")) << tui.screen();

    // Buy 100 at the ask, the market moves up, sell 100 at the bid: 100 x 0.48 realised.
    ASSERT_TRUE(send_from_form(tui, {.quantity = "100", .market = true})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return row_shows(s, symbol, R"(BUY +MARKET +100\.0 +-- +100\.02 .*FILLED)");
    })) << tui.screen();
    ASSERT_TRUE(set_quote(world, symbol, "100.50", "100.52"));
    ASSERT_TRUE(tui.wait_for_text("Ask 100.52")) << tui.screen();
    ASSERT_TRUE(send_from_form(tui, {.side_key = "s", .quantity = "100", .market = true})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return row_shows(s, symbol, R"(SELL +MARKET +100\.0 +-- +100\.50 +\+48\.00 +FILLED)");
    })) << "the closing sell shows no realised P&L:\n"
        << tui.screen();
    // The opening buy realised nothing: its P&L cell is blank.
    EXPECT_TRUE(row_shows(tui.screen(), symbol, R"(BUY +MARKET +100\.0 +-- +100\.02 +FILLED)")) << tui.screen();

    // Both fills reach the journal with the tiered commission (0.0035 x 100 = 0.35); TWS's
    // realised P&L on the sell, "not available" (blank) on the buy.
    const fs::path db = world.journal_path();
    const auto both_commissioned = [&] {
        const auto rows = executions_of(db, symbol);
        return rows.size() == 2 && rows[0][4] != "NULL" && rows[1][4] != "NULL" && rows[1][6] != "NULL";
    };
    ASSERT_TRUE(testing::wait_until(both_commissioned, 10s, 50ms)) << "the round trip's fills are not in the journal";
    auto rows = executions_of(db, symbol);
    EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].end()),
              (std::vector<std::string>{"BUY", "100.0", "100.02", "0.35", "USD", "NULL"}));
    EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 1, rows[1].end() - 1),
              (std::vector<std::string>{"SELL", "100.0", "100.5", "0.35", "USD"}));
    // The orders table's figure agrees with TWS's within a cent a share.
    EXPECT_NEAR(std::stod(rows[1][6]), 48.0, 100 * 0.01);

    // A buy below the market waits; the connection drops; the market comes down to it and it
    // fills while the terminal is away.
    ASSERT_TRUE(send_from_form(tui, {.quantity = "10", .price = "99.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return row_shows(s, symbol, R"(BUY +LIMIT +10\.0 +99\.00 .*WORKING)");
    })) << tui.screen();
    ASSERT_TRUE(world.control(R"({"tws_close": true})"));
    ASSERT_TRUE(tui.wait_for_text("Stream closed — press d, then c to reconnect", 20s)) << tui.screen();
    ASSERT_TRUE(set_quote(world, symbol, "98.90", "98.95"));
    // The gateway answers the day's executions late after the reconnect: the fill still comes.
    ASSERT_TRUE(world.control(R"({"tws_answer_delay_ms": 1500})"));
    tui.key("d");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " DISCONNECTED"); })) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " CONNECTED"); }, 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        // Known from TWS's executions alone after the reconnect: no type, no limit on the row.
        return row_shows(s, symbol, R"(BUY +\S+ +10\.0 .*99\.00 +FILLED)");
    })) << tui.screen();
    const auto three = [&] {
        const auto all = executions_of(db, symbol);
        return all.size() == 3 && all[2][4] != "NULL";
    };
    ASSERT_TRUE(testing::wait_until(three, 15s, 50ms)) << "the fill made while away is not in the journal";
    rows = executions_of(db, symbol);
    EXPECT_EQ(std::vector<std::string>(rows[2].begin() + 1, rows[2].end()),
              (std::vector<std::string>{"BUY", "10.0", "99.0", "0.35", "USD", "NULL"}));
    // Asked for again at the connect, the first two fills did not come in twice.
    EXPECT_EQ(query(db, "SELECT COUNT(*), COUNT(DISTINCT exec_id) FROM executions WHERE symbol = '" + symbol + "'"),
              (std::vector<std::vector<std::string>>{{"3", "3"}}));
    ASSERT_TRUE(quits_cleanly(tui));

    // The subcommands: the executions export, and the day's summary with its commissions.
    const std::string journal = "--journal " + testing::shell_quote(db.string());
    const CommandRun exported = journal_command("export --what executions --format json " + journal);
    ASSERT_EQ(exported.status, 0) << exported.out;
    const auto fills = nlohmann::json::parse(exported.out, nullptr, false);
    ASSERT_TRUE(fills.is_array()) << exported.out;
    int ours = 0;
    for (const auto& fill : fills) {
        if (fill["symbol"] != symbol) continue;
        ++ours;
        EXPECT_EQ(fill["commission"], 0.35) << fill.dump();
        EXPECT_EQ(fill["account"], "DU1234567") << fill.dump();
    }
    EXPECT_EQ(ours, 3) << exported.out;

    const std::time_t now = std::time(nullptr);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&now));
    const CommandRun summary = journal_command("summary --format csv --day " + std::string(day) + " " + journal);
    ASSERT_EQ(summary.status, 0) << summary.out;
    // symbol,sent,filled,rejected,errors,volume,realised_pnl,commission,net_pnl,...
    EXPECT_TRUE(std::regex_search(summary.out, std::regex("\r\n" + symbol + R"(,3,3,0,0,210\.0,48\.00,1\.05,46\.95,)")))
        << summary.out;
}

}  // namespace commissions
}  // namespace tessmoor::e2e
