// The execution journal end to end, per broker: a hotkey order sent from the real terminal against
// the simulator leaves a sends row holding the quote the trader saw, the answer time and the
// fill; then the journal subcommands read that very file.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// Runs `tessmoor-tui journal …`; its standard output, and its exit status after "rc=".
struct Run {
    std::string out;
    int status = -1;
};
Run journal_command(const std::string& words) {
    const std::string text = testing::run_capture(testing::shell_quote(TESSMOOR_TUI_PATH) + " journal " + words +
                                                  " 2>/dev/null; echo \"rc=$?\"");
    Run run;
    const auto at = text.rfind("rc=");
    if (at == std::string::npos) return run;
    run.out = text.substr(0, at);
    run.status = std::stoi(text.substr(at + 3));
    return run;
}

// One session: connect, pick the first position, fire Shift+! (buy one at the ask), wait for its
// fill, quit; then the journal on disk and the subcommands over it.
void hotkey_order_is_journalled_with_quote_and_fill(const std::string& broker, const std::string& account) {
    WorldOptions options;
    options.broker = broker;
    World world("exec-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    // Both keys taken in: a quote may show after the first, whose symbol is not the one bought.
    tui.wait_idle();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();

    tui.type("!");
    // The status line confirms the price sent: the ask on screen (this binding has no offset).
    // The price is copied out while the screen it was found in still exists.
    std::string sent_price;
    const std::regex confirmed("Buy " + symbol + R"( ×1 @ (\d+\.\d\d) → )");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        std::smatch sent;
        if (!std::regex_search(s, sent, confirmed)) return false;
        sent_price = sent[1];
        return true;
    })) << tui.screen();
    const double price = std::stod(sent_price);
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        for (const auto& line : lines_with(s, symbol))
            if (std::regex_search(line, std::regex(R"(BUY +LIMIT +1\.0 .*FILLED)"))) return true;
        return false;
    })) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();

    const auto db = world.journal_path();
    EXPECT_EQ(query(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"3"}}));
    const auto rows = query(db,
                            "SELECT source, broker, account, symbol, side, order_type, tif, quantity, price, "
                            "bid, ask, outcome, broker_order_id, answered_at - sent_at, fill_price, "
                            "slippage, slippage_money, sent_at FROM sends");
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 8),
              (std::vector<std::string>{"Shift+!", broker, account, symbol, "BUY", "LIMIT", "DAY", "1.0"}));
    // The quote on screen at the send: the ask is the price sent, the bid below it.
    const double ask = std::stod(row[10]);
    EXPECT_DOUBLE_EQ(std::stod(row[8]), ask);
    EXPECT_NEAR(ask, price, 0.005);
    EXPECT_LE(std::stod(row[9]), ask);
    EXPECT_EQ(row[11], "ok");
    EXPECT_NE(row[12], "NULL");
    EXPECT_GE(std::stoll(row[13]), 0);
    // The fill reached the send: slippage is the fill against the ask, in price and in money.
    ASSERT_NE(row[14], "NULL") << "no fill on the send row";
    const double fill = std::stod(row[14]);
    EXPECT_NEAR(std::stod(row[15]), fill - ask, 1e-9);
    EXPECT_NEAR(std::stod(row[16]), fill - ask, 1e-9);
    // The order the send created is the one the journal's orders table holds as filled.
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE order_id = '" + row[12] + "' AND status = 'FILLED'").empty());

    // The subcommands read the same file: no broker, no keyring, no configuration needed.
    const std::string journal = "--journal " + testing::shell_quote(db.string());
    const Run json = journal_command("export --what sends --format json " + journal);
    ASSERT_EQ(json.status, 0) << json.out;
    const auto sends = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(sends.is_array() && sends.size() == 1u) << json.out;
    EXPECT_EQ(sends[0]["source"], "Shift+!");
    EXPECT_EQ(sends[0]["fill_price"], fill);

    const Run csv = journal_command("export " + journal);
    ASSERT_EQ(csv.status, 0);
    EXPECT_TRUE(csv.out.starts_with("id,logged_at,account_id,order_id,")) << csv.out;
    EXPECT_TRUE(contains(csv.out, "," + row[12] + ",")) << csv.out;

    // The summary of the session's day (local) counts the send, its fill and its ack time.
    const std::time_t sent_s = static_cast<std::time_t>(std::stoll(row[17]) / 1000);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&sent_s));
    const Run summary = journal_command("summary --format csv --day " + std::string(day) + " " + journal);
    ASSERT_EQ(summary.status, 0) << summary.out;
    EXPECT_TRUE(std::regex_search(summary.out, std::regex("\r\n" + symbol + R"(,1,[1-9]\d*,\d+,0,)"))) << summary.out;
    EXPECT_TRUE(std::regex_search(summary.out, std::regex(R"(\r\nTOTAL,1,)"))) << summary.out;
}

TEST(ExecutionJournal, DxTradeHotkeyOrderKeepsQuoteAckAndFill) {
    hotkey_order_is_journalled_with_quote_and_fill("dxtrade", "default:DEMO1");
}

TEST(ExecutionJournal, IbkrHotkeyOrderKeepsQuoteAckAndFill) {
    hotkey_order_is_journalled_with_quote_and_fill("ibkr", "DU1234567");
}

}  // namespace
}  // namespace tessmoor::e2e
